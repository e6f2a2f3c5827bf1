/*
 * Decides which local peers may call a door and prepares the directories doors live in. One
 * process-wide group setting, loaded at most once from the environment and replaceable at run
 * time, feeds both: the peer check compares a caller's groups with it, and newly made directories
 * are handed to it. With no group set, the peer check admits just root and the process's own
 * effective user, and new directories stay at mode 0700.
 */
#include "DoorAccess.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "door.h"

namespace tmv::door {
namespace {

// Kept in a long so that -1 stays distinct from real group ids where long is wider than gid_t.
constexpr long NO_GROUP = -1;
// Supplementary groups read from the kernel per peer; the kernel's own cap.
constexpr std::size_t MAX_PEER_GROUPS = 65536;

std::atomic<long> allowedGroupSetting{NO_GROUP};
std::once_flag envOnce;

long groupFromEnv() {
  const char* v = std::getenv("TMV_DOOR_GROUP");
  gid_t gid;
  if (v == nullptr || *v == '\0' || !parseGroup(v, gid)) return NO_GROUP;  // grants nothing
  return static_cast<long>(gid);
}

long currentGroup() {
  std::call_once(envOnce, [] {
    long env = groupFromEnv();
    long expected = NO_GROUP;
    // An explicit setAllowedGroup made before first use wins over the environment.
    if (env != NO_GROUP) allowedGroupSetting.compare_exchange_strong(expected, env);
  });
  return allowedGroupSetting.load();
}

bool peerInGroup(int fd, gid_t primary, long want) {
  if (static_cast<long>(primary) == want) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    // In and out value: on ERANGE the kernel stores the size it needs. A peer with 100 groups
    // fails with 64 slots, len comes back as 400 bytes, and the next round asks with 100 slots.
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      break;
    }
    // Insisting that the reported size exceeds the buffer makes each retry grow it, so the loop
    // ends.
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size() ||
        len / sizeof(gid_t) > MAX_PEER_GROUPS)
      return false;
    groups.resize(len / sizeof(gid_t));
  }
  for (gid_t g : groups)
    if (static_cast<long>(g) == want) return true;
  return false;
}

}  // namespace

bool parseGroup(const std::string& text, gid_t& gid) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  // A name first, like chown: a group may be called "100".
  group g;
  group* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int rc = getgrnam_r(text.c_str(), &g, buf.data(), buf.size(), &found);
    // Doubles from 16 KiB to at most 1 MiB; a lookup that still fails falls through to the numeric
    // reading.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) {
      gid = found->gr_gid;
      return true;
    }
    break;
  }
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The highest gid_t value is refused because it stands for "no group" here and "leave unchanged"
  // in chown.
  if (ec != std::errc() || end != text.data() + text.size() || n >= static_cast<gid_t>(-1))
    return false;
  gid = static_cast<gid_t>(n);
  return true;
}

gid_t allowedGroup() {
  long g = currentGroup();
  return g == NO_GROUP ? static_cast<gid_t>(-1) : static_cast<gid_t>(g);
}

std::string makeDoorDirectory(const std::string& dir) {
  if (dir.empty()) return "run directory: empty path";
  const gid_t group = allowedGroup();
  auto isDir = [](const std::string& p, std::string& err) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      err = "run directory " + p + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      err = "run directory " + p + ": not a directory";
      return false;
    }
    return true;
  };
  std::string err;
  if (isDir(dir, err)) return "";
  // Tries each prefix in turn: "/run/a/b" gives "/run", "/run/a", "/run/a/b". Starting at 1 skips
  // a leading slash.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0) {
      // An existing entry keeps its owner and mode; the final isDir catches one that is not a
      // directory.
      if (errno == EEXIST) continue;
      return "cannot create run directory " + part + ": " + std::strerror(errno);
    }
    // Made here: open it to the allowed group (group first, then the mode).
    if (group != static_cast<gid_t>(-1) &&
        (lchown(part.c_str(), static_cast<uid_t>(-1), group) != 0 ||
         chmod(part.c_str(), 0750) != 0))
      return "cannot give run directory " + part + " to group " + std::to_string(group) + ": " +
             std::strerror(errno);
  }
  err.clear();
  return isDir(dir, err) ? "" : err;
}

bool peerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  long want = currentGroup();
  return want != NO_GROUP && peerInGroup(fd, cred.gid, want);
}

}  // namespace tmv::door

void setAllowedGroup(gid_t gid) {
  tmv::door::currentGroup();  // read the environment first so it cannot override this later
  // Passing -1 clears the setting, so group membership then admits nobody.
  tmv::door::allowedGroupSetting.store(gid == static_cast<gid_t>(-1) ? tmv::door::NO_GROUP
                                                                     : static_cast<long>(gid));
}
