/*
 * Loads and saves the exporter's position as a small JSON file. Loading reads the whole file under
 * a size limit, checks each field, and only then fills the caller's struct. Saving writes a
 * temporary file, flushes it and renames it over the old one, and that order is what keeps a
 * complete file in place at every moment. Both report errors as text built from errno.
 */
#include "statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace fruexport {
namespace {

// loadState() rejects any other value, so a change of the format has to change this number as
// well.
constexpr int STATE_SCHEMA = 1;

// Reads errno, so callers use it before close() or unlink(), which may change errno.
std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write() may take only part of the data, so this goes on from `done`. An interrupted call is
// repeated; a return of 0 counts as failure, as retrying it could loop forever.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Uppercase hex is rejected, and the empty id is accepted, so a cursor without a known boot can be
// saved and loaded again.
bool validBootId(const std::string& boot) {
  if (boot.empty()) return true;
  if (boot.size() != 32) return false;
  for (char c : boot)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int loadState(const std::string& path, SavedState& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is the normal first start, so it gets its own result and no error text.
    if (errno == ENOENT) return 1;
    error = sysError("cannot open the state file", path);
    return -1;
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = sysError("cannot read the state file", path);
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a huge file is given up once at most 5120 bytes are held (4096
    // plus one 1024-byte read).
    if (text.size() > MAX_STATE_FILE_BYTES) {
      ::close(fd);
      error = "the state file " + path + " is larger than " + std::to_string(MAX_STATE_FILE_BYTES) +
              " bytes: not a state file";
      return -1;
    }
  }
  ::close(fd);
  const std::string bad = "the state file " + path + " is not valid: ";
  // With exceptions off, bad JSON gives a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /* allow_exceptions = */ false);
  if (j.is_discarded() || !j.is_object()) {
    error = bad + "not a JSON object";
    return -1;
  }
  // In each of these checks contains() comes first, because operator[] on a non-const object would
  // insert a missing key as null.
  if (!j.contains("schema") || !j["schema"].is_number_integer() || j["schema"] != STATE_SCHEMA) {
    error = bad + "\"schema\" is not " + std::to_string(STATE_SCHEMA);
    return -1;
  }
  if (!j.contains("boot") || !j["boot"].is_string() || !validBootId(j["boot"].get<std::string>())) {
    error = bad + "\"boot\" is not a boot id (32 hex digits)";
    return -1;
  }
  // The parser stores non-negative integers as unsigned, so -1, 1.5 and numbers beyond 64 bits all
  // fail here.
  if (!j.contains("seq") || !j["seq"].is_number_unsigned()) {
    error = bad + "\"seq\" is not a sequence number";
    return -1;
  }
  if (!j.contains("machine") || !j["machine"].is_string()) {
    error = bad + "\"machine\" is not a string";
    return -1;
  }
  // Filled separately and moved at the end, so every error path leaves `out` as it was.
  SavedState s;
  s.machine = j["machine"].get<std::string>();
  s.cursor.boot = j["boot"].get<std::string>();
  s.cursor.seq = j["seq"].get<std::uint64_t>();
  out = std::move(s);
  return 0;
}

int saveState(const std::string& path, const SavedState& state, std::string& error) {
  const nlohmann::json j = {{"schema", STATE_SCHEMA},
                            {"machine", state.machine},
                            {"boot", state.cursor.boot},
                            {"seq", state.cursor.seq}};
  const std::string text = j.dump() + "\n";
  const std::size_t slash = path.rfind('/');
  // The folder to flush after the rename: "state.json" gives ".", "/state.json" gives "/", and
  // "/var/lib/state.json" gives "/var/lib".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  // Kept beside the target because rename() replaces a file atomically only within one file
  // system.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = sysError("cannot create", tmp);
    return -1;
  }
  // The data must be on disk before the rename; otherwise a power loss could leave the new name
  // pointing at an empty or partial file.
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    error = sysError("cannot write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return -1;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = sysError("cannot replace the state file", path);
    ::unlink(tmp.c_str());
    return -1;
  }
  // The rename itself must reach the disk, or a power loss could bring the old file back.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace fruexport
