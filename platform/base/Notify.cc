#include "Notify.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "UniqueFd.h"
#include "UnixAddress.h"

namespace tmv {

int notifyServiceManager(const std::string& state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return 0;
  const std::string name = where;
  // Only Unix sockets are served here; a manager speaking another family (a VM's vsock)
  // is told so by the error.
  if (name[0] != '/' && name[0] != '@') {
    errno = EAFNOSUPPORT;
    return -1;
  }
  sockaddr_un addr;
  socklen_t len = 0;
  if (!unixAddress(name, AbstractNames::ALLOWED, addr, len)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return -1;
  if (static_cast<std::size_t>(sent) != state.size()) {
    errno = EMSGSIZE;
    return -1;
  }
  return 0;
}

}  // namespace tmv
