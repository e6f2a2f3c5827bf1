/*
 * Collects the unit records between a rebuild's begin and end into counts and a list of failures,
 * then writes them as one JSON message. The caller offers records to absorb() and publishes
 * separately those it returns false for. Both begin() and end() reset the fold, so nothing carries
 * over between rebuilds.
 */
#include "rebuildfold.h"

#include <nlohmann/json.hpp>

#include "Rfc3339.h"
#include "topics.h"

namespace fruexport {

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
    // Only the names are capped; failedCount_ goes on counting.
    if (failed_.size() < MAX_FAILED_NAMED) failed_.emplace_back(e.unit, e.unitKind);
  }
  return true;
}

std::string RebuildFold::end(const vexad::StreamElement& e, const std::string& machine) {
  // An end with another boot or reason belongs to a different rebuild, so its message omits the
  // fields gathered here.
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
    const std::optional<std::int64_t> from = tmv::parseRfc3339(beginTime_),
                                      to = tmv::parseRfc3339(e.time);
    // Omitted when a time does not parse or the clock stepped back. A difference of 2500000 gives
    // 2500 ms.
    if (from && to && *to >= *from) j["duration_ms"] = (*to - *from) / 1000;
    j["records"] = folded_;
    j["failed_builds"] = failedCount_;
    j["failed"] = std::move(failed);
  }
  discard();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fruexport
