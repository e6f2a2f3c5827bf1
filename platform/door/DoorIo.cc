/*
 * Moves door records over sockets. A write tries the send first and sleeps in poll only when the
 * socket is full, retrying until the absolute deadline; a receive leaves waiting to the caller's
 * flags and the socket's own timeout.
 */
#include "DoorIo.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "UnixAddress.h"

namespace tmv::door::io {
namespace {

int remainingMs(Clock::time_point deadline) {
  // Rounded up: 0.3 ms left polls for 1 ms instead of spinning on zero timeouts.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the cast within int; waitFor simply polls again for a longer deadline.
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
    // Only a zero-timeout poll ends the wait, so readiness right at the deadline still counts.
    if (ms == 0) return IO_TIMEOUT;
  }
}

}  // namespace

IoResult writeFull(int fd, const void* buf, std::size_t n, Clock::time_point deadline) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t sent = 0;
  while (sent < n) {
    // 40000 bytes go out as 16384, 16384 and 7232. MSG_DONTWAIT keeps a blocking socket from
    // sleeping past the deadline.
    ssize_t r = ::send(fd, p + sent, std::min(n - sent, RECORD_BYTES), MSG_NOSIGNAL | MSG_DONTWAIT);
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

ssize_t receiveRecord(int fd, void* buf, int flags) {
  ssize_t r;
  do {
    r = ::recv(fd, buf, RECORD_BYTES, flags | MSG_TRUNC);
  } while (r < 0 && errno == EINTR);
  return r;
}

void drainForClose(int fd) {
  (void)::shutdown(fd, SHUT_RD);
  char sink[1];
  // The queue is bounded by the socket's buffer; the bound below only guards the loop.
  for (int i = 0; i < 4096; ++i) {
    // One byte suffices: the rest of each record is discarded with it.
    const ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC);
    if (r <= 0 && !(r < 0 && errno == EINTR)) break;
  }
}

bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  return tmv::unixAddress(path, tmv::AbstractNames::REFUSED, addr, len);
}

}  // namespace tmv::door::io
