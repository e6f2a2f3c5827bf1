// The history database: every stream element vexad delivered, with its boot, sequence
// number and time, in one SQLite file in write-ahead-log mode, bounded by age and size.
//
// One writer (fruhistd) holds a HistoryStore; any number of readers (fructl history)
// open the same file read-only at the same time (histreader.h): in WAL mode a reader
// sees the last committed state and neither waits for the writer nor holds it up.
//
// Durability. Each append() is one transaction. Once it returns 0 its rows survive a
// crash of the process (kill -9: they are in the WAL file, which the kernel holds), and,
// since the store runs with synchronous=FULL, a power loss too: the WAL is fsync'ed at
// every commit. The writer commits what vexad hands it within BATCH_PAUSE (200 ms,
// histwriter.h), so what a power loss can take is the batch gathering and the one being
// committed: well under the last second. NORMAL would only sync the WAL at checkpoints,
// and could lose any number of commits to a power loss.
//
// Not thread-safe: one owner thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "histrecord.h"

namespace tmv::history {

// The layout of the file (PRAGMA user_version); a file of a newer layout is refused.
inline constexpr int SCHEMA_VERSION = 1;

// Retention. The defaults keep about 150 000 elements (some 500 start-up rebuilds of the
// default machine, or months of hot-plugs), which any disk holds and any query scans in
// well under a second; the oldest elements go first.
inline constexpr std::int64_t DEFAULT_MAX_AGE_US = 90LL * 24 * 3600 * 1000000;
inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 128ULL << 20;
// The smallest bounds accepted: below them a single rebuild would not fit.
inline constexpr std::int64_t MIN_MAX_AGE_US = 1000000;  // one second (tests)
inline constexpr std::uint64_t MIN_MAX_BYTES = 256ULL << 10;
// Retention deletes in slices of this many rows, each its own transaction, so that a
// large trim never keeps the writer from the stream for long.
inline constexpr int TRIM_SLICE_ROWS = 2000;
// The size bound trims down to this share of it, so that it is not crossed again by the
// next few rows.
inline constexpr double TRIM_TARGET = 0.9;
// The WAL is truncated to this size after a checkpoint; it grows at most to SQLite's
// automatic checkpoint (1000 pages, about 4 MiB) between two. Part of the disk the
// history takes beside the size bound.
inline constexpr std::int64_t WAL_SIZE_LIMIT = 4LL << 20;

struct Limits {
  std::int64_t maxAgeUs = DEFAULT_MAX_AGE_US;  // >= MIN_MAX_AGE_US
  std::uint64_t maxBytes = DEFAULT_MAX_BYTES;  // >= MIN_MAX_BYTES
};

struct Position {
  std::string boot;
  std::uint64_t seq = 0;
  bool operator==(const Position&) const = default;
};

class HistoryStore {
 public:
  // Opens or creates the database at `path` (its folder must exist). 0, or an SQLite
  // result code with `error` naming the path and what went wrong; `out` untouched then.
  static int open(const std::string& path, const Limits& limits, std::unique_ptr<HistoryStore>& out,
                  std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores `rows` in order, in one transaction: all of them or, on failure (a full disk,
  // an I/O error), none, with the code and `error`. A row whose (boot, seq) is stored
  // already is skipped, so a resumed stream that repeats an element stores it once.
  int append(const std::vector<Row>& rows, std::string& error);

  // The stream position the history is complete to: the last element stored, or the
  // last seq a later gap record accounts for. None in an empty history.
  const std::optional<Position>& last() const { return last_; }

  // Small settings the writer keeps with the data (the boot whose stream it saw end).
  std::optional<std::string> meta(const std::string& key);
  int setMeta(const std::string& key, const std::string& value, std::string& error);

  // Deletes what is older than the age bound at `now`, then the oldest rows until the
  // data takes at most TRIM_TARGET of the size bound, and gives the freed pages back to
  // the file system. `deleted` counts the rows removed. 0, or the code with `error`.
  int trim(std::int64_t nowUs, std::uint64_t& deleted, std::string& error);
  // Moves the WAL into the main file and truncates it: on a full disk this can give room
  // back (the WAL holds every page changed since the last checkpoint). 0 or the code.
  int checkpoint(std::string& error);
  // Bytes the rows take in the main file (pages in use, the free list excluded).
  std::uint64_t usedBytes();
  std::uint64_t rowCount();

  const std::string& path() const { return path_; }

 private:
  HistoryStore(sqlite3* db, std::string path, Limits limits);
  int exec(const char* sql, std::string& error);
  int loadLast(std::string& error);
  std::int64_t pragmaInt(const char* name);

  sqlite3* db_;
  const std::string path_;
  const Limits limits_;
  sqlite3_stmt* insert_ = nullptr;
  std::optional<Position> last_;
};

// The message of SQLite's last error on `db`, with the code's name.
std::string sqliteError(sqlite3* db, int rc);

}  // namespace tmv::history
