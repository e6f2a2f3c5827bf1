/*
 * Converts between the text an operator types or reads and the history's numbers: microseconds
 * since the epoch, durations and byte counts. parseTimeSpec() tries the forms in a fixed order,
 * from the plain words through the relative and RFC 3339 forms to clock times and dates, and the
 * last two go through calendar(), which rejects dates that do not exist. Signed and "ago" or
 * "left" forms share duration() with parseDuration(). Malformed input gives nullopt.
 */
#include "histtime.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "histrecord.h"

namespace tmv::history {
namespace {

constexpr std::int64_t SEC = 1000000;

std::string trimmed(const std::string& s) {
  // Text that is all white space gives an empty string. The casts matter because isspace is
  // undefined for negative char values.
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Seconds of local (or UTC) calendar time; nullopt when the fields name no real time
// (the 30th of February, 25:00).
std::optional<std::int64_t> calendar(int y, int mo, int d, int h, int mi, int s, bool utc) {
  std::tm tm = {};
  // std::tm counts years from 1900 and months from 0. The -1 in tm_isdst below leaves it to mktime
  // to find out whether summer time applies on that date.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  // mktime and timegm normalize the fields in place, so this copy shows what was asked for: 30
  // February 2026 comes back as 2 March, the month differs, and the date is rejected.
  std::tm in = tm;
  const std::time_t t = utc ? timegm(&tm) : std::mktime(&tm);
  // -1 is the error value but also the last second before the epoch, which falls in 1969 or 1970
  // depending on the zone, so for those years it is let through.
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 || y == 1970)) return std::nullopt;
  // mktime moves the hour in a spring-forward gap; any other change means invalid fields.
  if (tm.tm_year != in.tm_year || tm.tm_mon != in.tm_mon || tm.tm_mday != in.tm_mday ||
      tm.tm_min != in.tm_min || tm.tm_sec != in.tm_sec || h > 23)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The local date of `us` and its midnight, `days` later.
std::int64_t midnight(std::int64_t us, int days) {
  const std::time_t t = static_cast<std::time_t>(us / SEC);
  std::tm tm = {};
  localtime_r(&t, &tm);
  // Stepping the day field rather than adding 24 hours stays right on days of 23 or 25 hours.
  // mktime carries over month ends: on 1 March, -1 day gives mday 0, the last day of February.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * SEC;
}

// "1h 30min", "2d", "90s": the sum, in microseconds.
std::optional<std::int64_t> duration(const std::string& text) {
  struct Unit {
    const char* name;
    std::int64_t us;
  };
  // Names match whole and by case, so "M" is a month and "m" a minute. A year is 365.25 days and a
  // month a twelfth of that, 2629800 seconds.
  static const Unit units[] = {
      {"usec", 1},
      {"us", 1},
      {"msec", 1000},
      {"ms", 1000},
      {"seconds", SEC},
      {"second", SEC},
      {"sec", SEC},
      {"s", SEC},
      {"minutes", 60 * SEC},
      {"minute", 60 * SEC},
      {"min", 60 * SEC},
      {"months", 2629800 * SEC},
      {"month", 2629800 * SEC},
      {"M", 2629800 * SEC},
      {"m", 60 * SEC},
      {"hours", 3600 * SEC},
      {"hour", 3600 * SEC},
      {"hr", 3600 * SEC},
      {"h", 3600 * SEC},
      {"days", 86400 * SEC},
      {"day", 86400 * SEC},
      {"d", 86400 * SEC},
      {"weeks", 604800 * SEC},
      {"week", 604800 * SEC},
      {"w", 604800 * SEC},
      {"years", 31557600 * SEC},
      {"year", 31557600 * SEC},
      {"y", 31557600 * SEC},
  };
  std::size_t i = 0;
  std::int64_t total = 0;
  bool any = false;
  // Each round takes one number and its unit: "1h 30min" adds 3600 and 1800 seconds. The space is
  // optional, since a unit ends at the first character that is not a letter.
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    std::int64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + (text[i] - '0');
      if (n > 1000000000) return std::nullopt;  // beyond any history's reach
      ++i;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    const std::string word = text.substr(i, j - i);
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (word == u.name) unit = &u;
    if (unit == nullptr) return std::nullopt;  // a bare number is not a duration here
    total += n * unit->us;
    any = true;
    i = j;
  }
  // Blank text is an error, not a duration of zero.
  if (!any) return std::nullopt;
  return total;
}

// False when the range runs past the end, so callers can test a position without checking the
// length first.
bool allDigits(const std::string& s, std::size_t a, std::size_t n) {
  if (a + n > s.size()) return false;
  for (std::size_t i = a; i < a + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The characters must have passed allDigits() before.
int num(const std::string& s, std::size_t a, std::size_t n) {
  int v = 0;
  for (std::size_t i = a; i < a + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "HH:MM" or "HH:MM:SS" at `at`, to the end of `s`.
bool clock(const std::string& s, std::size_t at, int& h, int& m, int& sec) {
  // `at` must not lie past the end of `s`. The length test comes first and leaves h, m and sec
  // untouched when it fails, which parseTimeSpec() relies on for a date without a time.
  const std::size_t n = s.size() - at;
  if ((n != 5 && n != 8) || !allDigits(s, at, 2) || s[at + 2] != ':' || !allDigits(s, at + 3, 2))
    return false;
  h = num(s, at, 2);
  m = num(s, at + 3, 2);
  sec = 0;
  if (n == 8) {
    if (s[at + 5] != ':' || !allDigits(s, at + 6, 2)) return false;
    sec = num(s, at + 6, 2);
  }
  return h <= 23 && m <= 59 && sec <= 59;
}

}  // namespace

std::optional<std::int64_t> parseTimeSpec(const std::string& raw, std::int64_t now,
                                          std::string& why) {
  std::string t = trimmed(raw);
  // Set in advance so that each plain nullopt below carries it; it means nothing when a time is
  // returned.
  why = "'" + raw +
        "' is not a time: use \"2026-12-31 10:00[:00]\", \"10:00\", \"today\", "
        "\"yesterday\", \"now\", \"-1h\", \"2d ago\", an RFC 3339 time or @SECONDS";
  if (t.empty()) return std::nullopt;
  if (t == "now") return now;
  if (t == "today") return midnight(now, 0);
  if (t == "yesterday") return midnight(now, -1);
  if (t == "tomorrow") return midnight(now, 1);
  if (t[0] == '@') {
    // At most 12 digits, so that the product with SEC stays below 10^18 and fits in 64 bits.
    if (t.size() < 2 || t.size() > 13 || !allDigits(t, 1, t.size() - 1)) return std::nullopt;
    return static_cast<std::int64_t>(std::stoll(t.substr(1))) * SEC;
  }
  if (t[0] == '-' || t[0] == '+') {
    // The sign covers the whole sum: "-1h 30min" is 90 minutes back.
    auto d = duration(t.substr(1));
    if (!d) return std::nullopt;
    return t[0] == '-' ? now - *d : now + *d;
  }
  if (endsWith(t, " ago") || endsWith(t, " left")) {
    const bool past = endsWith(t, " ago");
    // 4 and 5 are the lengths of " ago" and " left": "2d ago" leaves "2d".
    auto d = duration(t.substr(0, t.size() - (past ? 4 : 5)));
    if (!d) return std::nullopt;
    return past ? now - *d : now + *d;
  }
  if (auto rfc = parseRfc3339(t)) return rfc;
  bool utc = false;
  // Comes after the word and relative forms, so only a clock time or a date can carry the suffix;
  // "today UTC" is refused.
  if (endsWith(t, " UTC")) {
    utc = true;
    t = trimmed(t.substr(0, t.size() - 4));
  }
  int h = 0, mi = 0, s = 0;
  // "10:00[:00]": today.
  if (clock(t, 0, h, mi, s)) {
    // Today is taken in the same zone as the clock time. At 00:30 on 1 January in a zone one hour
    // ahead of UTC, "10:00 UTC" means 31 December.
    const std::time_t nowS = static_cast<std::time_t>(now / SEC);
    std::tm tm = {};
    if (utc)
      gmtime_r(&nowS, &tm);
    else
      localtime_r(&nowS, &tm);
    auto v = calendar(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, h, mi, s, utc);
    if (!v) return std::nullopt;
    return *v * SEC;
  }
  // "YYYY-MM-DD[ HH:MM[:SS]]"
  if (t.size() < 10 || !allDigits(t, 0, 4) || t[4] != '-' || !allDigits(t, 5, 2) || t[7] != '-' ||
      !allDigits(t, 8, 2))
    return std::nullopt;
  // A date alone keeps h, mi and s at 0, its midnight.
  if (t.size() > 10 && !(t[10] == ' ' && clock(t, 11, h, mi, s))) return std::nullopt;
  auto v = calendar(num(t, 0, 4), num(t, 5, 2), num(t, 8, 2), h, mi, s, utc);
  if (!v) {
    why = "'" + raw + "' names no such date or time";
    return std::nullopt;
  }
  return *v * SEC;
}

std::optional<std::int64_t> parseDuration(const std::string& text) {
  return duration(trimmed(text));
}

std::optional<std::uint64_t> parseSize(const std::string& raw) {
  const std::string t = trimmed(raw);
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    n = n * 10 + static_cast<std::uint64_t>(t[i] - '0');
    if (n > (1ULL << 40)) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string unit = t.substr(i);
  // "MB" and "Mb" count as "M"; a lone "B" has one character and is handled below.
  if (unit.size() == 2 && (unit[1] == 'B' || unit[1] == 'b')) unit.pop_back();
  if (unit.empty() || unit == "B") return n;
  if (unit == "K" || unit == "k") return n << 10;
  if (unit == "M" || unit == "m") return n << 20;
  if (unit == "G" || unit == "g") return n << 30;
  return std::nullopt;
}

std::string formatLocalTime(std::int64_t us) {
  // Division truncates toward zero, so a time before the epoch is moved to the second below: -1
  // becomes second -1 with 999999 microseconds. The milliseconds are cut off, not rounded.
  std::int64_t s = us / SEC, f = us % SEC;
  if (f < 0) {
    f += SEC;
    --s;
  }
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm = {};
  localtime_r(&t, &tm);
  char date[64], zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%Z", &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%03lld %s", date, static_cast<long long>(f / 1000), zone);
  return buf;
}

}  // namespace tmv::history
