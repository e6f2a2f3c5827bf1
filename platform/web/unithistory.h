// A unit's history for the page's unit pane: the unit records and tree events of the unit
// and everything below it, read from the history database that fruhistd writes
// (platform/history; opened read-only, so fruweb never holds up the writer nor changes
// the file).
//
// Thread-safe: every call opens its own reader (a reader is one thread's), so that the
// server's threads may ask at once; an open costs a file open, far below a request's.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace fruweb {

// The most rows one pane shows: the newest, the count of older ones said instead.
inline constexpr std::size_t MAX_HISTORY_ROWS = 200;

class UnitHistory {
 public:
  // `path` the database ("" : where `fructl history` looks, resolved at each call, so a
  // history that appears after fruweb's start is found); `runDir` the run directory given
  // by option or environment ("" when none was), as fructl takes it.
  UnitHistory(std::string path, std::string runDir);

  // {"database": path, "available": true, "rows": [ROW, ... oldest first], "older": n}
  // or {"database": path, "available": false, "note": why (no database, unreadable)}.
  // ROW: the stored element as the stream carried it, plus "record" ("event" for a tree
  // event, "gap" for the history's own gap records) and "time_us".
  nlohmann::json forUnit(const std::string& id, std::size_t max = MAX_HISTORY_ROWS) const;

  std::string path() const;  // the database a call would open now

 private:
  const std::string path_, runDir_;
};

}  // namespace fruweb
