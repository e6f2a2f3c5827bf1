#include "rebuildfold.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "topics.h"

namespace fruexport {

std::int64_t parseStreamTime(const std::string& text) {
  // Exactly "YYYY-MM-DDTHH:MM:SS" then optionally '.' and 1..9 digits, then 'Z'.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z')
    return -1;
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
      !digits(14, 2, minute) || !digits(17, 2, second))
    return -1;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return -1;
  std::int64_t micros = 0;
  if (text.size() > 20) {
    if (text[19] != '.' || text.size() < 22 || text.size() > 30) return -1;
    std::int64_t scale = 1000000;
    for (std::size_t i = 20; i + 1 < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      scale /= 10;
      micros += (text[i] - '0') * scale;  // digits past the microsecond add 0
    }
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t t = ::timegm(&tm);
  return static_cast<std::int64_t>(t) * 1000000 + micros;
}

void RebuildFold::begin(const vexad::StreamElement& e) {
  discard();
  open_ = true;
  boot_ = e.at.boot;
  beginSeq_ = e.at.seq;
  beginTime_ = e.time;
  reason_ = e.reason;
}

bool RebuildFold::absorb(const vexad::StreamElement& e) {
  if (!open_ || e.kind != vexad::StreamElement::Kind::Unit || e.at.boot != boot_ ||
      e.causeType != "rebuild")
    return false;
  ++folded_;
  if (e.change == "build-failed") {
    ++failedCount_;
    if (failed_.size() < MAX_FAILED_NAMED) failed_.emplace_back(e.unit, e.unitKind);
  }
  return true;
}

std::string RebuildFold::end(const vexad::StreamElement& e, const std::string& machine) {
  const bool began = open_ && e.at.boot == boot_ && reason_ == e.reason;
  nlohmann::json failed = nlohmann::json::array();
  if (began)
    for (const auto& [unit, kind] : failed_) failed.push_back({{"unit", unit}, {"kind", kind}});
  nlohmann::json j = {{"schema", SCHEMA_VERSION}, {"machine", machine}, {"record", "rebuild"},
                      {"boot", e.at.boot},        {"seq", e.at.seq},    {"time", e.time},
                      {"reason", e.reason},       {"units", e.units},   {"modules", e.modules}};
  if (began) {
    j["first_seq"] = beginSeq_;
    j["started"] = beginTime_;
    const std::int64_t from = parseStreamTime(beginTime_), to = parseStreamTime(e.time);
    if (from >= 0 && to >= from) j["duration_ms"] = (to - from) / 1000;
    j["records"] = folded_;
    j["failed_builds"] = failedCount_;
    j["failed"] = std::move(failed);
  }
  discard();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fruexport
