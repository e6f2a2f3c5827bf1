// Where a daemon keeps its state, and the folders on the way to it: the default folder
// (the service manager's, root's, or the user's, so that a daemon runs without root too)
// and mkdir -p with a private mode. fruhistd and fruexport both use them.
//
// Functions without state: thread-safe as far as getenv and the file system are.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tmv {

// The folder systemd gives a unit with StateDirectory= ($STATE_DIRECTORY; of several,
// separated by ':', the first). "" when unset or not an absolute path: a relative one
// would move with the working directory.
inline std::string serviceStateDir() {
  const char* d = std::getenv("STATE_DIRECTORY");
  if (d == nullptr || *d != '/') return "";
  const std::string dir = d;
  return dir.substr(0, dir.find(':'));
}

// The state folder of this system's daemons run by `euid`: the service manager's
// (serviceStateDir), else /var/lib/tmv for root, else the user's XDG state folder
// ($XDG_STATE_HOME/tmv, or ~/.local/state/tmv). "" when none can be named.
inline std::string defaultStateDir(uid_t euid = ::geteuid()) {
  if (std::string dir = serviceStateDir(); !dir.empty()) return dir;
  if (euid == 0) return "/var/lib/tmv";
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/')
    return std::string(x) + "/tmv";
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/')
    return std::string(h) + "/.local/state/tmv";
  return "";
}

// mkdir -p of `dir`, with `mode` (less the umask) for the folders it creates; folders
// that exist are left as they are. "" on success, else the message naming the folder that
// could not be made. A file in the way is found by the next folder below it, or by the
// caller's open.
inline std::string makeDirs(const std::string& dir, mode_t mode = 0700) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return "cannot create " + part + ": " + std::strerror(errno);
  }
  return "";
}

// makeDirs of the folder that holds `path` (nothing for a path without one).
inline std::string makeParentDirs(const std::string& path, mode_t mode = 0700) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return makeDirs(path.substr(0, slash), mode);
}

}  // namespace tmv
