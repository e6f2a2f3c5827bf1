/*
 * Turns stream elements into history rows and builds the rows that mark a hole in the stream.
 * rowOf() refuses an element without a usable sequence number or boot id and says so in `why`;
 * other missing fields just leave their column empty. The JSON text is stored beside the columns,
 * so fields without a column are kept as well.
 */
#include "histrecord.h"

#include "streampos.h"

namespace tmv::history {
namespace {

// A value of another type counts as missing, so get() cannot throw.
std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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
  if (!vexad::isBootId(r.boot)) {
    why = "no \"boot\" of 32 hex digits";
    return std::nullopt;
  }
  r.seq = seq->get<std::uint64_t>();
  // A missing or unparsable time becomes `now`, so time filters still have a value to compare.
  r.timeUs = parseRfc3339(str(e, "time")).value_or(now);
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
        // The first path of each sort wins: the parent handle's node gives the location, any other
        // attribute's node the path.
        if (str(a, "name") == "vexa-parent-handle") {
          if (r.location.empty()) r.location = path;
        } else if (r.path.empty()) {
          r.path = path;
        }
      }
    }
  } else {
    r.record = rec->is_string() ? rec->get<std::string>() : rec->dump();
    // HistoryReader::query() lets "gap" rows past its unit, kind and cause filters, so a stream
    // element must not carry that word.
    if (r.record == RECORD_GAP) r.record = "stream-gap";  // the history's own kind is reserved
    r.unit = str(e, "unit");
    r.path = str(e, "path");
    r.location = str(e, "location");
    r.kind = str(e, "kind");
    r.change = str(e, "change");
    auto cause = e.find("cause");
    if (cause != e.end() && cause->is_object()) r.cause = str(*cause, "type");
    // Lets a filter on cause "rebuild" find these marks even when they name no cause.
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
  // seq stays unset, as a gap is a range: an absent end is written as null in the JSON.
  r.gapTo = toSeq;
  nlohmann::json j = {{"record", RECORD_GAP},
                      {"boot", boot},
                      {"time", formatRfc3339(now)},
                      {"from_seq", fromSeq},
                      {"to_seq", toSeq ? nlohmann::json(*toSeq) : nlohmann::json(nullptr)},
                      {"reason", reason}};
  r.json = j.dump();
  return r;
}

}  // namespace tmv::history
