#include "DoorAccess.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "door.h"

namespace tmv::door {
namespace {

constexpr long NO_GROUP = -1;
// Supplementary groups read from the kernel per peer; the kernel's own cap.
constexpr std::size_t MAX_PEER_GROUPS = 65536;

std::atomic<long> allowedGroup{NO_GROUP};
std::once_flag envOnce;

long groupFromEnv() {
  const char* v = std::getenv("TMV_DOOR_GROUP");
  if (v == nullptr || *v == '\0') return NO_GROUP;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 10);
  if (errno == 0 && *end == '\0' && n >= 0 && n < static_cast<long>(static_cast<gid_t>(-1)))
    return n;
  group g;
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(v, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return static_cast<long>(found->gr_gid);
  return NO_GROUP;  // an unknown group name grants nothing
}

long currentGroup() {
  std::call_once(envOnce, [] {
    long env = groupFromEnv();
    long expected = NO_GROUP;
    // An explicit setAllowedGroup made before first use wins over the environment.
    if (env != NO_GROUP) allowedGroup.compare_exchange_strong(expected, env);
  });
  return allowedGroup.load();
}

bool peerInGroup(int fd, gid_t primary, long want) {
  if (static_cast<long>(primary) == want) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      break;
    }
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
  tmv::door::allowedGroup.store(gid == static_cast<gid_t>(-1) ? tmv::door::NO_GROUP
                                                              : static_cast<long>(gid));
}
