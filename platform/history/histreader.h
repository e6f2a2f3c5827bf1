// Reading the history database (histstore.h) while its writer writes: the file is opened
// read-only, and each query is one SQLite statement, so it sees one committed state of
// the file (write-ahead log: the writer neither waits for it nor is seen half-way).
// Not thread-safe: one owner thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "histrecord.h"

namespace tmv::history {

// What a query selects. Gap records are selected whatever the unit, kind and cause
// filters say (a gap may hide any unit's changes); the time and boot bounds hold for all.
struct Filter {
  std::optional<std::int64_t> sinceUs;  // time_us >= since
  std::optional<std::int64_t> untilUs;  // time_us <= until
  std::vector<std::string> boots;       // any of these; empty: every boot
  // A unit and everything below it: a tree path ("/frutree/chassis/EXB5": the elements
  // naming a node at or below it) or a unit's name as fructl list shows it ("EXB5": unit
  // records of EXB5 and EXB5/..., and the tree events below the location the history's
  // unit records give that unit). "" : every unit.
  std::string unit;
  std::vector<std::string> kinds;   // unit records of these kinds; empty: any
  std::vector<std::string> causes;  // unit records (and rebuild begin/end) of these causes
  bool treeEvents = true;           // select tree events (records "event")
  bool records = true;              // select every other record kind
};

// One boot's span in the history, oldest boot first.
struct BootSpan {
  std::string boot;
  std::int64_t firstUs = 0, lastUs = 0;
  std::uint64_t elements = 0;
};

class HistoryReader {
 public:
  // Opens `path` read-only. 0, or an SQLite code with `error` naming the path (a missing
  // file is SQLITE_CANTOPEN: "no history at PATH"; one this user may not read, or that
  // lies in a folder it may not enter, SQLITE_PERM, naming that file or folder with its
  // owner, group and mode).
  static int open(const std::string& path, std::unique_ptr<HistoryReader>& out, std::string& error);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Calls `each` for every row the filter selects, in storage order (the stream's order,
  // gap records in place); `each` returns false to stop. 0, or the code with `error`.
  int query(const Filter& filter, const std::function<bool(const Row&)>& each, std::string& error);
  int boots(std::vector<BootSpan>& out, std::string& error);
  // The unit kinds the history holds records of.
  int kinds(std::vector<std::string>& out, std::string& error);

 private:
  HistoryReader(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

}  // namespace tmv::history
