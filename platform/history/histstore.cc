/*
 * Stores stream elements in an SQLite file and bounds it by age and size. open() must succeed
 * before anything else runs: it settles the file's mode and layout, prepares the one insert
 * statement and reads back the position where storage stopped. append() then reuses that statement
 * and moves the in-memory position only after a commit, so the position never runs ahead of the
 * file. trim() deletes in slices by storage order and measures its progress with usedBytes() and
 * rowCount().
 */
#include "histstore.h"

#include <algorithm>

namespace tmv::history {
namespace {

// The layout, created when missing.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS elements("
    "  id INTEGER PRIMARY KEY,"  // storage order: the stream's order, gaps in place
    "  boot TEXT NOT NULL,"
    "  seq INTEGER,"  // NULL for a gap record
    "  time_us INTEGER NOT NULL,"
    "  record TEXT NOT NULL,"
    "  name TEXT NOT NULL DEFAULT '',"
    "  unit TEXT NOT NULL DEFAULT '',"
    "  path TEXT NOT NULL DEFAULT '',"
    "  location TEXT NOT NULL DEFAULT '',"
    "  kind TEXT NOT NULL DEFAULT '',"
    "  change TEXT NOT NULL DEFAULT '',"
    "  cause TEXT NOT NULL DEFAULT '',"
    "  json TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS elements_position ON elements(boot, seq);"
    "CREATE INDEX IF NOT EXISTS elements_time ON elements(time_us);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The length is passed, so a zero byte inside the text does not cut it short, and SQLITE_TRANSIENT
// makes SQLite copy the bytes before returning. An empty string is stored as '', not NULL, as the
// NOT NULL columns need.
void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Without a connection there is no message to ask for, so the code's generic text stands in for
// it.
std::string sqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return msg + " (" + sqlite3_errstr(rc) + ")";
}

// Takes ownership of `db`: from here on the destructor closes it.
HistoryStore::HistoryStore(sqlite3* db, std::string path, Limits limits)
    : db_(db), path_(std::move(path)), limits_(limits) {}

HistoryStore::~HistoryStore() {
  // The statement goes before its connection, which sqlite3_close_v2 would otherwise keep alive
  // until the statement is finalized. A store that open() gave up on has a null insert_, which
  // finalize accepts.
  sqlite3_finalize(insert_);
  sqlite3_close_v2(db_);
}

int HistoryStore::exec(const char* sql, std::string& error) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied into `error` before it is freed.
    error = path_ + ": " + (msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
  }
  return rc;
}

std::int64_t HistoryStore::pragmaInt(const char* name) {
  const std::string sql = std::string("PRAGMA ") + name;
  sqlite3_stmt* st = nullptr;
  std::int64_t v = 0;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

int HistoryStore::open(const std::string& path, const Limits& limits,
                       std::unique_ptr<HistoryStore>& out, std::string& error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message: it is read first, then
    // the handle is closed.
    error = "cannot open the history " + path + ": " + sqliteError(db, rc);
    sqlite3_close_v2(db);
    return rc;
  }
  // From here `s` owns the connection, so each early return below closes it, and `out` is assigned
  // only once everything has succeeded.
  std::unique_ptr<HistoryStore> s(new HistoryStore(db, path, limits));
  // The WAL and its index stay when the writer closes, so that readers, who open the
  // file read-only, find them (a read-only reader cannot create them).
  int persist = 1;
  sqlite3_file_control(db, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_busy_timeout(db, 1000);  // a checkpoint may wait briefly for a reader's lock
  // Read before the layout statements run, so that a file of a newer layout is refused without its
  // tables being touched.
  const std::int64_t version = s->pragmaInt("user_version");
  if (version > SCHEMA_VERSION) {
    error = "the history " + path + " has layout " + std::to_string(version) +
            ", newer than this program's " + std::to_string(SCHEMA_VERSION);
    return SQLITE_MISMATCH;
  }
  const std::string tune =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "PRAGMA journal_size_limit=" +
      std::to_string(WAL_SIZE_LIMIT) + ";";
  // A new file: auto_vacuum first, as it must precede anything that writes the file.
  if (s->pragmaInt("page_count") == 0 &&
      (rc = s->exec("PRAGMA auto_vacuum=INCREMENTAL", error)) != SQLITE_OK)
    return rc;
  if ((rc = s->exec(tune.c_str(), error)) != SQLITE_OK) return rc;
  if ((rc = s->exec(kCreate, error)) != SQLITE_OK) return rc;
  // Stamped after the tables exist: a crash in between leaves version 0, which the next open
  // accepts, and the IF NOT EXISTS statements simply run again.
  if ((rc = s->exec(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str(), error)) !=
      SQLITE_OK)
    return rc;
  // OR IGNORE together with the unique index on (boot, seq) is what skips a repeated element.
  // SQLite treats NULLs in a unique index as distinct, so gap records, whose seq is NULL, are
  // never dropped as duplicates of each other.
  rc = sqlite3_prepare_v3(db,
                          "INSERT OR IGNORE INTO elements(boot, seq, time_us, record, name, unit, "
                          "path, location, kind, change, cause, json) "
                          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                          -1, SQLITE_PREPARE_PERSISTENT, &s->insert_, nullptr);
  if (rc != SQLITE_OK) {
    error = path + ": " + sqliteError(db, rc);
    return rc;
  }
  if ((rc = s->loadLast(error)) != SQLITE_OK) return rc;
  out = std::move(s);
  return SQLITE_OK;
}

// Restores last_ from the newest row that has a position. A gap record's seq is NULL, so the
// to_seq in its JSON is used: after seq 41 and a gap up to 50, the position is 50. A gap with
// neither is passed over, and an empty table leaves last_ unset without an error.
int HistoryStore::loadLast(std::string& error) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(
      db_,
      "SELECT boot, coalesce(seq, json_extract(json, '$.to_seq')) AS at FROM elements "
      "WHERE at IS NOT NULL ORDER BY id DESC LIMIT 1",
      -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    error = path_ + ": " + sqliteError(db_, rc);
    return rc;
  }
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    last_ = Position{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<std::uint64_t>(sqlite3_column_int64(st, 1))};
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  } else {
    error = path_ + ": " + sqliteError(db_, rc);
  }
  sqlite3_finalize(st);
  return rc;
}

int HistoryStore::append(const std::vector<Row>& rows, std::string& error) {
  if (rows.empty()) return SQLITE_OK;
  // IMMEDIATE takes the write lock here, so a lock conflict shows before any row is inserted.
  int rc = exec("BEGIN IMMEDIATE", error);
  if (rc == SQLITE_BUSY) {
    // Readers may read the file, and so may hold locks on it that make a writer wait:
    // never a change to it, but worth a name when the wait passes the busy timeout.
    error =
        "cannot store in the history " + path_ +
        ": another process holds a lock on it (a reader of the history?): " + sqlite3_errstr(rc);
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  // A working copy: last_ must not move for rows that a rollback takes away.
  std::optional<Position> last = last_;
  for (const Row& r : rows) {
    // A reset keeps the old bindings, so each of the twelve parameters is bound again for every
    // row, seq as an explicit NULL when the row has none; otherwise the previous row's seq would
    // remain.
    sqlite3_reset(insert_);
    bindText(insert_, 1, r.boot);
    if (r.seq)
      sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(*r.seq));
    else
      sqlite3_bind_null(insert_, 2);
    sqlite3_bind_int64(insert_, 3, r.timeUs);
    bindText(insert_, 4, r.record);
    bindText(insert_, 5, r.name);
    bindText(insert_, 6, r.unit);
    bindText(insert_, 7, r.path);
    bindText(insert_, 8, r.location);
    bindText(insert_, 9, r.kind);
    bindText(insert_, 10, r.change);
    bindText(insert_, 11, r.cause);
    bindText(insert_, 12, r.json);
    rc = sqlite3_step(insert_);
    if (rc != SQLITE_DONE) {
      error = "cannot store in the history " + path_ + ": " + sqliteError(db_, rc);
      sqlite3_reset(insert_);
      // SQLite may have rolled back by itself after some errors, such as a full disk, and then
      // ROLLBACK fails too. Its message goes to `ignored` so that the first error is the one
      // reported.
      std::string ignored;
      exec("ROLLBACK", ignored);
      return rc;
    }
    // A repeated element (ignored) does not move the position back.
    if (sqlite3_changes(db_) == 1) {
      // A row with neither seq nor gapTo leaves the position alone, which matches what loadLast()
      // finds after a restart.
      if (r.seq)
        last = Position{r.boot, *r.seq};
      else if (r.gapTo)
        last = Position{r.boot, *r.gapTo};
    }
  }
  sqlite3_reset(insert_);
  rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot store in the history " + path_ + ": " + sqliteError(db_, rc);
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
    // ended here.
    std::string ignored;
    exec("ROLLBACK", ignored);
    return rc;
  }
  last_ = last;
  return SQLITE_OK;
}

// Gives nullopt both for a key that is not there and for a read that fails.
std::optional<std::string> HistoryStore::meta(const std::string& key) {
  sqlite3_stmt* st = nullptr;
  std::optional<std::string> v;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    bindText(st, 1, key);
    if (sqlite3_step(st) == SQLITE_ROW)
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return v;
}

// Replaces an existing value. It commits by itself, apart from any append().
int HistoryStore::setMeta(const std::string& key, const std::string& value, std::string& error) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", -1, &st,
                              nullptr);
  if (rc == SQLITE_OK) {
    bindText(st, 1, key);
    bindText(st, 2, value);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) error = "cannot store in the history " + path_ + ": " + sqliteError(db_, rc);
  sqlite3_finalize(st);
  return rc;
}

int HistoryStore::checkpoint(std::string& error) {
  // TRUNCATE has to wait for readers still using the WAL; when the busy timeout runs out first,
  // the result is SQLITE_BUSY.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK)
    error = "cannot checkpoint the history " + path_ + ": " + sqliteError(db_, rc);
  return rc;
}

std::uint64_t HistoryStore::usedBytes() {
  // With 1000 pages, 200 of them free, and 4096-byte pages this is 800 * 4096 = 3276800 bytes. The
  // clamp to 0 keeps a failed page_count read from turning into a huge unsigned number.
  const std::int64_t pages = pragmaInt("page_count") - pragmaInt("freelist_count");
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, pages) * pragmaInt("page_size"));
}

std::uint64_t HistoryStore::rowCount() {
  sqlite3_stmt* st = nullptr;
  std::uint64_t n = 0;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM elements", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return n;
}

int HistoryStore::trim(std::int64_t now, std::uint64_t& deleted, std::string& error) {
  deleted = 0;
  // One slice: `sql` with ?1 = `arg` and ?2 = the slice's row count.
  auto slice = [&](const char* sql, std::int64_t arg, std::int64_t rows, int& changed) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, arg);
      sqlite3_bind_int64(st, 2, rows);
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
      error = "cannot trim the history " + path_ + ": " + sqliteError(db_, rc);
      return rc;
    }
    // Counts the rows of the DELETE just run; the loops below use it to decide whether to go on.
    changed = sqlite3_changes(db_);
    deleted += static_cast<std::uint64_t>(changed);
    return rc;
  };
  // By age: the oldest first.
  const std::int64_t cutoff = now - limits_.maxAgeUs;
  // A full slice means there may be more, a shorter one ends the loop: 4500 expired rows go as
  // 2000, 2000 and 500. Starting at the full count lets the first slice run.
  for (int changed = TRIM_SLICE_ROWS; changed == TRIM_SLICE_ROWS;) {
    int rc = slice(
        "DELETE FROM elements WHERE id IN "
        "(SELECT id FROM elements WHERE time_us < ?1 ORDER BY id LIMIT ?2)",
        cutoff, TRIM_SLICE_ROWS, changed);
    if (rc != SQLITE_OK) return rc;
  }
  // By size: past the bound, the oldest rows go, as many as the excess is of the whole,
  // until the rows take at most TRIM_TARGET of it.
  std::uint64_t used = usedBytes();
  if (used > limits_.maxBytes) {
    const auto target =
        static_cast<std::uint64_t>(static_cast<double>(limits_.maxBytes) * TRIM_TARGET);
    while (used > target) {
      const std::uint64_t rows = rowCount();
      if (rows == 0) break;
      // The share of the data to drop, applied to the row count as if rows were of equal size.
      // With 120 MiB used, a target of 90 MiB and 1000 rows, the share is 0.25 and n is 251. The 1
      // added makes each round delete something, and usedBytes() afterwards corrects the estimate.
      const double excess = static_cast<double>(used - target) / static_cast<double>(used);
      const std::int64_t n = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(static_cast<double>(rows) * excess) + 1, 1, TRIM_SLICE_ROWS);
      // This DELETE has no use for ?1, but slice() binds it regardless, so the always true ?1 = ?1
      // keeps the parameter numbering the same for both statements.
      int changed = 0;
      int rc = slice(
          "DELETE FROM elements WHERE id IN "
          "(SELECT id FROM elements WHERE ?1 = ?1 ORDER BY id LIMIT ?2)",
          0, n, changed);
      if (rc != SQLITE_OK) return rc;
      if (changed == 0) break;
      used = usedBytes();
    }
  }
  // The freed pages go back to the file system: the file itself shrinks.
  if (deleted > 0) return exec("PRAGMA incremental_vacuum", error);
  return SQLITE_OK;
}

}  // namespace tmv::history
