/*
 * Turns one JSON element of the event stream into a StreamElement, or refuses it with a message.
 * The small readers each fetch one typed member and return false when it is missing or of another
 * type; fail() sets the message and returns false in one expression. decodeStreamElement tells the
 * kinds apart by "notice" first, then by "record", and fills a local element that reaches the
 * caller only once its checks have passed.
 */
#include "streamelement.h"

namespace vexad {
namespace {

bool str(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Takes only a non-negative integer: the JSON parser stores 5 as unsigned, but -1 as signed and
// 5.0 as floating point, so both of those are refused.
bool u64(const nlohmann::json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// is_number_integer() holds for signed and unsigned numbers alike, so 1 and -1 both pass here,
// where u64 refuses -1.
bool i64(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool fail(std::string& error, std::string what) {
  error = std::move(what);
  return false;
}

}  // namespace

bool decodeStreamElement(const nlohmann::json& j, StreamElement& out, std::string& error) {
  if (!j.is_object()) return fail(error, "a stream element is not a JSON object");
  StreamElement e;
  std::string notice;
  // A notice is settled before the common fields are required, because it need not carry a time.
  if (str(j, "notice", notice)) {
    if (notice != "resync") return fail(error, "unknown notice \"" + notice + "\"");
    e.kind = StreamElement::Kind::Resync;
    if (!str(j, "boot", e.at.boot) || !u64(j, "seq", e.at.seq) || !str(j, "reason", e.reason))
      return fail(error, "a resync notice without boot, seq or reason");
    out = std::move(e);
    return true;
  }
  if (!u64(j, "seq", e.at.seq) || !str(j, "boot", e.at.boot) || !str(j, "time", e.time))
    return fail(error, "a stream element without seq, boot or time");
  if (!isBootId(e.at.boot)) return fail(error, "a stream element with a malformed boot id");
  std::string record;
  if (!str(j, "record", record)) {
    e.kind = StreamElement::Kind::TreeEvent;
    if (!str(j, "name", e.name)) return fail(error, "a tree event without a name");
    // Attributes are optional: without an array, attrs stays the empty array it starts as. An
    // entry with no node path is still kept in attrs and merely adds nothing to paths.
    if (auto a = j.find("attrs"); a != j.end() && a->is_array()) {
      e.attrs = *a;
      for (const auto& attr : *a) {
        if (!attr.is_object()) continue;
        auto n = attr.find("node");
        std::string p;
        if (n != attr.end() && n->is_object() && str(*n, "path", p) && !p.empty())
          e.paths.push_back(std::move(p));
      }
    }
    out = std::move(e);
    return true;
  }
  if (record == "rebuild-begin" || record == "rebuild-end") {
    e.kind = record == "rebuild-begin" ? StreamElement::Kind::RebuildBegin
                                       : StreamElement::Kind::RebuildEnd;
    if (!str(j, "reason", e.reason)) return fail(error, "a rebuild record without a reason");
    if (e.kind == StreamElement::Kind::RebuildEnd &&
        (!u64(j, "units", e.units) || !u64(j, "modules", e.modules)))
      return fail(error, "a rebuild's end without its counts");
    out = std::move(e);
    return true;
  }
  if (record != "unit") return fail(error, "unknown record \"" + record + "\"");
  e.kind = StreamElement::Kind::Unit;
  std::uint64_t info = 0;
  // The range check on container_info has to come before the narrowing cast below, which would
  // turn 4294967296 into 0.
  if (!str(j, "change", e.change) || !str(j, "unit", e.unit) || !str(j, "path", e.path) ||
      !str(j, "location", e.location) || !str(j, "kind", e.unitKind) ||
      !u64(j, "container_info", info) || info > UINT32_MAX || !i64(j, "old_state", e.oldState) ||
      !i64(j, "new_state", e.newState))
    return fail(error, "a unit record without one of its fields");
  e.containerInfo = static_cast<std::uint32_t>(info);
  (void)str(j, "type", e.unitType);  // optional: records of older vexads have none
  auto ev = j.find("events");
  if (ev == j.end() || !ev->is_array()) return fail(error, "a unit record without its events");
  for (const auto& s : *ev) {
    if (!s.is_number_unsigned()) return fail(error, "a unit record's event that is not a number");
    e.events.push_back(s.get<std::uint64_t>());
  }
  auto cause = j.find("cause");
  if (cause == j.end() || !cause->is_object() || !str(*cause, "type", e.causeType))
    return fail(error, "a unit record without its cause");
  // Only these two causes need a further field; another type, such as "reset", is accepted as it
  // stands.
  if (e.causeType == "hot-plug" && !str(*cause, "method", e.causeMethod))
    return fail(error, "a hot-plug without its method");
  if (e.causeType == "rebuild" && !str(*cause, "reason", e.reason))
    return fail(error, "a rebuild cause without its reason");
  out = std::move(e);
  return true;
}

}  // namespace vexad
