#include "histreader.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "histstore.h"

namespace tmv::history {
namespace {

// getpwuid_r/getgrgid_r's buffer; a record larger than this is shown by number.
constexpr std::size_t NAME_RECORD_BYTES = 16384;

// "P (owner tmv, group tmv-readers, mode 0640)", and, when the group's bits give what
// `groupBits` asks, "; members of group tmv-readers may read it": the message then says
// which group to join.
std::string described(const std::string& p, mode_t groupBits) {
  struct stat sb = {};
  if (::stat(p.c_str(), &sb) != 0) return p;
  std::vector<char> buf(NAME_RECORD_BYTES);
  std::string owner = std::to_string(sb.st_uid), group = std::to_string(sb.st_gid);
  passwd pw;
  passwd* pwFound = nullptr;
  if (getpwuid_r(sb.st_uid, &pw, buf.data(), buf.size(), &pwFound) == 0 && pwFound != nullptr)
    owner = pw.pw_name;
  struct group gr;
  struct group* grFound = nullptr;
  if (getgrgid_r(sb.st_gid, &gr, buf.data(), buf.size(), &grFound) == 0 && grFound != nullptr)
    group = gr.gr_name;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(sb.st_mode & 07777));
  std::string out = p + " (owner " + owner + ", group " + group + ", mode " + mode + ")";
  if ((sb.st_mode & groupBits) == groupBits) out += "; members of group " + group + " may read it";
  return out;
}

// Why this user cannot read `file` (access(2) said EACCES): the first folder on the way
// that it may not enter, else the file itself.
std::string deniedAt(const std::string& file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string dir = file.substr(0, slash);
    if (::access(dir.c_str(), X_OK) != 0) return "permission denied on " + described(dir, 0010);
  }
  return "permission denied on " + described(file, 0040);
}

// Whether `path` starts with an SQLite header that says write-ahead log (file format
// versions 2 at offsets 18 and 19).
bool inWalMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[20] = {};
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
}

// "" when this process can read the history at `path` (which exists), else why not,
// naming the file or folder at fault. A reader in write-ahead-log mode needs the log and
// its index beside the database. The readers' group may only read them (one that could
// write them could corrupt the history): SQLite then opens them read-only too, and a
// missing one is an error unless this user may create it.
std::string whyUnreadable(const std::string& path, int& rc) {
  rc = SQLITE_PERM;
  const std::string dir =
      path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  std::vector<std::string> files = {path};
  if (inWalMode(path)) files.insert(files.end(), {path + "-wal", path + "-shm"});
  for (const std::string& f : files) {
    if (::access(f.c_str(), R_OK) == 0) continue;
    const int err = errno;
    if (err == EACCES) return deniedAt(f);
    if (err == ENOENT && f != path) {
      if (::access(dir.empty() ? "/" : dir.c_str(), W_OK) == 0) continue;  // SQLite makes it
      rc = SQLITE_CANTOPEN;
      return f + " is missing (fruhistd makes it when it opens the history)";
    }
    return f + ": " + std::strerror(err);
  }
  return "";
}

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
    if (errno == ENOENT) {
      error = "no history at " + path;
      return SQLITE_CANTOPEN;
    }
    const int err = errno;
    error = "cannot read the history " + path + ": " +
            (err == EACCES ? deniedAt(path) : std::string(std::strerror(err)));
    return SQLITE_PERM;
  }
  int why = SQLITE_OK;
  if (std::string reason = whyUnreadable(path, why); !reason.empty()) {
    error = "cannot read the history " + path + ": " + reason;
    return why;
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
