#include "histreader.h"

#include <sys/stat.h>

#include "histstore.h"

namespace tmv::history {
namespace {

std::string text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t != nullptr ? reinterpret_cast<const char*>(t) : "";
}

// `s` as a LIKE pattern that matches itself only ('\' escapes).
std::string likeEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int HistoryReader::open(const std::string& path, std::unique_ptr<HistoryReader>& out,
                        std::string& error) {
  struct stat sb = {};
  if (::stat(path.c_str(), &sb) != 0) {
    error = "no history at " + path;
    return SQLITE_CANTOPEN;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open the history " + path + ": " + sqliteError(db, rc);
    sqlite3_close_v2(db);
    return rc;
  }
  sqlite3_busy_timeout(db, 2000);  // the WAL index may be locked an instant during recovery
  out.reset(new HistoryReader(db, path));
  return SQLITE_OK;
}

HistoryReader::~HistoryReader() {
  sqlite3_close_v2(db_);
}

int HistoryReader::query(const Filter& f, const std::function<bool(const Row&)>& each,
                         std::string& error) {
  std::string where;
  std::vector<std::string> binds;
  auto param = [&](const std::string& v) {
    binds.push_back(v);
    return "?" + std::to_string(binds.size());
  };
  auto andClause = [&](const std::string& c) {
    where += (where.empty() ? " WHERE " : " AND ") + c;
  };
  if (f.sinceUs) andClause("time_us >= " + std::to_string(*f.sinceUs));
  if (f.untilUs) andClause("time_us <= " + std::to_string(*f.untilUs));
  if (!f.boots.empty()) {
    std::string in;
    for (const auto& b : f.boots) in += (in.empty() ? "" : ", ") + param(b);
    andClause("boot IN (" + in + ")");
  }
  // The selection proper; gap records pass it whatever it says.
  std::string sel;
  auto selAnd = [&](const std::string& c) { sel += (sel.empty() ? "" : " AND ") + c; };
  if (!f.treeEvents) selAnd("record <> 'event'");
  if (!f.records) selAnd("record = 'event'");
  if (!f.unit.empty()) {
    std::vector<std::string> prefixes;
    std::string byName;
    if (f.unit[0] == '/') {
      std::string p = f.unit;
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      prefixes.push_back(p);
    } else {
      byName = "(unit = " + param(f.unit) + " OR unit LIKE " + param(likeEscaped(f.unit) + "/%") +
               " ESCAPE '\\')";
      // The unit's location, as its records name it, finds its tree events.
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_,
                             "SELECT DISTINCT location FROM elements WHERE unit = ?1 AND "
                             "location <> '' LIMIT 16",
                             -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, f.unit.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) prefixes.push_back(text(st, 0));
      }
      sqlite3_finalize(st);
    }
    std::string any = byName;
    for (const auto& p : prefixes) {
      const std::string below = p == "/" ? "/%" : likeEscaped(p) + "/%";
      const std::string eq = param(p), like = param(below);
      any += (any.empty() ? "" : " OR ") + std::string("path = ") + eq + " OR path LIKE " + like +
             " ESCAPE '\\' OR location = " + eq + " OR location LIKE " + like + " ESCAPE '\\'";
    }
    selAnd("(" + (any.empty() ? std::string("0") : any) + ")");
  }
  if (!f.kinds.empty()) {
    std::string in;
    for (const auto& k : f.kinds) in += (in.empty() ? "" : ", ") + param(k);
    selAnd("kind IN (" + in + ")");
  }
  if (!f.causes.empty()) {
    std::string in;
    for (const auto& c : f.causes) in += (in.empty() ? "" : ", ") + param(c);
    selAnd("cause IN (" + in + ")");
  }
  if (!sel.empty()) andClause("(record = 'gap' OR (" + sel + "))");
  const std::string sql =
      "SELECT boot, seq, time_us, record, name, unit, path, location, kind, change, cause, json "
      "FROM elements" +
      where + " ORDER BY id";
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot read the history " + path_ + ": " + sqliteError(db_, rc);
    return rc;
  }
  for (std::size_t i = 0; i < binds.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].data(),
                      static_cast<int>(binds[i].size()), SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row r;
    r.boot = text(st, 0);
    if (sqlite3_column_type(st, 1) != SQLITE_NULL)
      r.seq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
    r.timeUs = sqlite3_column_int64(st, 2);
    r.record = text(st, 3);
    r.name = text(st, 4);
    r.unit = text(st, 5);
    r.path = text(st, 6);
    r.location = text(st, 7);
    r.kind = text(st, 8);
    r.change = text(st, 9);
    r.cause = text(st, 10);
    r.json = text(st, 11);
    if (!each(r)) {
      rc = SQLITE_DONE;
      break;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    error = "cannot read the history " + path_ + ": " + sqliteError(db_, rc);
    return rc;
  }
  return SQLITE_OK;
}

int HistoryReader::boots(std::vector<BootSpan>& out, std::string& error) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              "SELECT boot, min(time_us), max(time_us), count(*) FROM elements "
                              "GROUP BY boot ORDER BY min(id)",
                              -1, &st, nullptr);
  std::vector<BootSpan> got;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      got.push_back({text(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                     static_cast<std::uint64_t>(sqlite3_column_int64(st, 3))});
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    error = "cannot read the history " + path_ + ": " + sqliteError(db_, rc);
    return rc;
  }
  out = std::move(got);
  return SQLITE_OK;
}

int HistoryReader::kinds(std::vector<std::string>& out, std::string& error) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(
      db_, "SELECT DISTINCT kind FROM elements WHERE kind <> '' ORDER BY kind", -1, &st, nullptr);
  std::vector<std::string> got;
  if (rc == SQLITE_OK)
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) got.push_back(text(st, 0));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    error = "cannot read the history " + path_ + ": " + sqliteError(db_, rc);
    return rc;
  }
  out = std::move(got);
  return SQLITE_OK;
}

}  // namespace tmv::history
