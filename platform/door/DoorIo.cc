#include "DoorIo.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tmv::door::io {
namespace {

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Waits until fd is ready for `events`. IO_OK, IO_TIMEOUT or IO_ERROR.
IoResult waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = remainingMs(deadline);
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IO_ERROR;
    }
    if (p.revents != 0) return IO_OK;  // ready, or an error the next call reports
    if (ms == 0) return IO_TIMEOUT;
  }
}

}  // namespace

IoResult writeFull(int fd, const void* buf, std::size_t n, Clock::time_point deadline) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t sent = 0;
  while (sent < n) {
    ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IO_ERROR;
    if (IoResult w = waitFor(fd, POLLOUT, deadline); w != IO_OK) return w;
  }
  return IO_OK;
}

bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  // An AF_UNIX address is the address family followed by the NUL-terminated path; the
  // layout is fixed by the kernel's ABI.
  constexpr std::size_t kPathOffset = sizeof(sa_family_t);
  constexpr std::size_t kPathCapacity = sizeof(sockaddr_un) - kPathOffset;
  if (path.empty() || path.size() >= kPathCapacity || path.find('\0') != std::string::npos)
    return false;
  std::memset(&addr, 0, sizeof addr);
  const sa_family_t family = AF_UNIX;
  std::memcpy(&addr, &family, sizeof family);
  std::memcpy(reinterpret_cast<char*>(&addr) + kPathOffset, path.data(), path.size());
  len = static_cast<socklen_t>(kPathOffset + path.size() + 1);
  return true;
}

}  // namespace tmv::door::io
