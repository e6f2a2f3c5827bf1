// The one form of a timestamp that this system writes: RFC 3339 in UTC with six fraction
// digits and "Z", e.g. "2026-12-22T09:20:11.123456Z". vexad's stream, the history, fruweb,
// fruexport and the message log all write it through formatRfc3339, and every reader reads
// it through parseRfc3339, so that a stream element's "time" means the same instant
// everywhere and compares as text in time order.
//
// Times are microseconds since the Unix epoch (UTC, leap seconds not counted, as the system
// clock counts). The calendar arithmetic is std::chrono's proleptic Gregorian calendar, not
// gmtime/timegm, so no time zone setting or time_t width can change a result.
//
// Functions without state: thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tmv {

// Microseconds since the epoch, now, by the system (wall) clock.
inline std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `us` (microseconds since the epoch; before it too) as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
// Years outside 0000-9999 have no four-digit form; they are written with as many digits as
// they need (a sign before a negative year), which no reader of this form accepts back.
inline std::string formatRfc3339(std::int64_t us) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds(us)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<long long>(tod.subseconds().count()));
  return buf;
}

// A system clock time point in the same form (microseconds, the fraction truncated).
inline std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  return formatRfc3339(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()));
}

// Now, in the same form.
inline std::string nowRfc3339() {
  return formatRfc3339(nowMicros());
}

// Reads an RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", as microseconds
// since the epoch. Also read: "t" or a space for "T", "z" for "Z" (the RFC allows both),
// any number of fraction digits (past six they are cut, not rounded), and a leap second
// ":60", which counts as the first second of the next minute, as the system clock does.
// nullopt for anything else: a missing zone, a day the month does not have (February 29
// only in leap years), an hour, minute or offset out of range, trailing text.
inline std::optional<std::int64_t> parseRfc3339(std::string_view t) {
  using namespace std::chrono;
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
      !digits(8, 2) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2) ||
      t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2))
    return std::nullopt;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int n = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++n)
      if (n < 6) frac = frac * 10 + (t[i] - '0');
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) frac *= 10;
  }
  std::int64_t offsetS = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-') && digits(i + 1, 2) && i + 3 < t.size() &&
             t[i + 3] == ':' && digits(i + 4, 2)) {
    const int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offsetS = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::int64_t s =
      static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 +
      minute * 60 + second - offsetS;
  return s * 1000000 + frac;
}

}  // namespace tmv
