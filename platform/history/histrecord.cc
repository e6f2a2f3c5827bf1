#include "histrecord.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tmv::history {
namespace {

std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool digits(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int num(const std::string& s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

bool validBoot(const std::string& boot) {
  if (boot.size() != 32) return false;
  for (char c : boot)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> parseStreamTime(const std::string& t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2) ||
      t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
    return std::nullopt;
  std::tm tm = {};
  tm.tm_year = num(t, 0, 4) - 1900;
  tm.tm_mon = num(t, 5, 2) - 1;
  tm.tm_mday = num(t, 8, 2);
  tm.tm_hour = num(t, 11, 2);
  tm.tm_min = num(t, 14, 2);
  tm.tm_sec = num(t, 17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (n < 6) frac = frac * 10 + (t[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) frac *= 10;
  }
  std::int64_t offsetS = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-') && digits(t, i + 1, 2) &&
             i + 3 < t.size() && t[i + 3] == ':' && digits(t, i + 4, 2)) {
    offsetS = (num(t, i + 1, 2) * 3600 + num(t, i + 4, 2) * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::int64_t s = static_cast<std::int64_t>(timegm(&tm)) - offsetS;
  return s * 1000000 + frac;
}

std::string formatStreamTime(std::int64_t us) {
  std::int64_t s = us / 1000000, f = us % 1000000;
  if (f < 0) {
    f += 1000000;
    --s;
  }
  const std::time_t tt = static_cast<std::time_t>(s);
  std::tm tm = {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(f));
  return buf;
}

std::optional<Row> rowOf(const nlohmann::json& e, std::int64_t now, std::string& why) {
  if (!e.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  auto seq = e.find("seq");
  // Non-negative integers: a parsed stream has them unsigned, a built element may not.
  if (seq == e.end() || !seq->is_number_integer() || seq->get<std::int64_t>() < 0) {
    why = "no unsigned \"seq\"";
    return std::nullopt;
  }
  Row r;
  r.boot = str(e, "boot");
  if (!validBoot(r.boot)) {
    why = "no \"boot\" of 32 hex digits";
    return std::nullopt;
  }
  r.seq = seq->get<std::uint64_t>();
  r.timeUs = parseStreamTime(str(e, "time")).value_or(now);
  auto rec = e.find("record");
  if (rec == e.end()) {
    r.record = RECORD_EVENT;
    r.name = str(e, "name");
    auto attrs = e.find("attrs");
    if (attrs != e.end() && attrs->is_array()) {
      for (const auto& a : *attrs) {
        if (!a.is_object()) continue;
        auto node = a.find("node");
        if (node == a.end() || !node->is_object()) continue;
        const std::string path = str(*node, "path");
        if (path.empty()) continue;
        if (str(a, "name") == "vexa-parent-handle") {
          if (r.location.empty()) r.location = path;
        } else if (r.path.empty()) {
          r.path = path;
        }
      }
    }
  } else {
    r.record = rec->is_string() ? rec->get<std::string>() : rec->dump();
    if (r.record == RECORD_GAP) r.record = "stream-gap";  // the history's own kind is reserved
    r.unit = str(e, "unit");
    r.path = str(e, "path");
    r.location = str(e, "location");
    r.kind = str(e, "kind");
    r.change = str(e, "change");
    auto cause = e.find("cause");
    if (cause != e.end() && cause->is_object()) r.cause = str(*cause, "type");
    if (r.cause.empty() && (r.record == "rebuild-begin" || r.record == "rebuild-end"))
      r.cause = "rebuild";
  }
  r.json = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Row gapRow(const std::string& boot, std::uint64_t fromSeq, std::optional<std::uint64_t> toSeq,
           const std::string& reason, std::int64_t now) {
  Row r;
  r.boot = boot;
  r.timeUs = now;
  r.record = RECORD_GAP;
  r.gapTo = toSeq;
  nlohmann::json j = {{"record", RECORD_GAP},
                      {"boot", boot},
                      {"time", formatStreamTime(now)},
                      {"from_seq", fromSeq},
                      {"to_seq", toSeq ? nlohmann::json(*toSeq) : nlohmann::json(nullptr)},
                      {"reason", reason}};
  r.json = j.dump();
  return r;
}

}  // namespace tmv::history
