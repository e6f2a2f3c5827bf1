/*
 * Answers a unit's history query by opening a reader on the database, filtering by unit and
 * reshaping each stored row into a JSON object. A failed open and a failed query return the same
 * shape, with "available" false and a note, so callers test one flag.
 */
#include "unithistory.h"

#include <deque>
#include <memory>

#include "chassis.h"
#include "histpath.h"
#include "histreader.h"

namespace fruweb {

using nlohmann::json;

UnitHistory::UnitHistory(std::string path, std::string runDir)
    : path_(std::move(path)), runDir_(std::move(runDir)) {}

std::string UnitHistory::path() const {
  return path_.empty() ? tmv::history::defaultReaderPath(runDir_) : path_;
}

json UnitHistory::forUnit(const std::string& id, std::size_t max) const {
  const std::string db = path();
  const auto unavailable = [&](const std::string& note) {
    return json{{"database", db}, {"available", false}, {"note", note}};
  };
  std::unique_ptr<tmv::history::HistoryReader> reader;
  std::string error;
  if (tmv::history::HistoryReader::open(db, reader, error) != 0)
    return unavailable(error + " (fruhistd keeps it; fruweb --history-db names another file)");
  tmv::history::Filter filter;
  filter.unit = id;
  std::deque<json> rows;
  std::size_t older = 0;
  const int rc = reader->query(
      filter,
      [&](const tmv::history::Row& row) {
        // Text that does not parse, or is no object, becomes an empty object: the row still
        // appears, with what the columns supply.
        json element = json::parse(row.json, nullptr, /* allow_exceptions = */ false);
        if (!element.is_object()) element = json::object();
        element["record"] = row.record;
        element["time_us"] = row.timeUs;
        if (row.seq && !element.contains("seq")) element["seq"] = *row.seq;
        if (!element.contains("boot")) element["boot"] = row.boot;
        // A tree event as stored names its nodes in its attributes only: the history's
        // columns give its FRU node, and so the unit the page links it to.
        if (!element.contains("path")) element["path"] = row.path;
        if (!element.contains("unit")) element["unit"] = unitId(row.path);
        rows.push_back(std::move(element));
        // Keeps a sliding window of the newest rows, relying on the query's oldest-first order.
        // With max 200 and 203 rows, the first three are dropped and older ends at 3.
        if (rows.size() > max) {
          rows.pop_front();
          ++older;
        }
        return true;
      },
      error);
  // A query that fails midway discards the rows already gathered.
  if (rc != 0) return unavailable(error);
  json out = {{"database", db}, {"available", true}, {"rows", json::array()}, {"older", older}};
  for (json& r : rows) out["rows"].push_back(std::move(r));
  return out;
}

}  // namespace fruweb
