// The host pieces behind "is this door served": open flags and door_info.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "DoorIo.h"
#include "UniqueFd.h"
#include "door.h"

namespace {
// A live server accepts at once; only a full listen queue makes the probe wait.
constexpr int DOOR_INFO_CONNECT_TIMEOUT_MS = 2000;
}  // namespace

int doorOpenFlags() {
  return O_RDONLY | O_PATH | O_CLOEXEC;
}

int door_info(int fd, door_info_t* info) {
  if (info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;
    return -1;
  }
  tmv::UniqueFd s(socket(AF_UNIX, tmv::door::io::SOCKET_TYPE | SOCK_CLOEXEC, 0));
  if (!s) return -1;
  timeval tv{DOOR_INFO_CONNECT_TIMEOUT_MS / 1000, (DOOR_INFO_CONNECT_TIMEOUT_MS % 1000) * 1000};
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The descriptor's own path reaches the very socket that was opened, even if the name
  // has since been replaced.
  sockaddr_un addr;
  socklen_t len;
  int rc = -1;
  if (!tmv::door::io::makeAddress("/proc/self/fd/" + std::to_string(fd), addr, len)) {
    errno = ENAMETOOLONG;
  } else if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && cred.pid > 0) {
      info->di_target = cred.pid;
      rc = 0;
    } else if (errno == 0) {
      errno = ESRCH;
    }
  }
  return rc;  // closing s keeps errno
}
