// Socket helpers shared by the door server and client: deadline-bounded full writes and
// Unix socket addresses. Stateless; thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tmv::door::io {

using Clock = std::chrono::steady_clock;

enum IoResult {
  IO_OK,
  IO_TIMEOUT,  // the deadline passed
  IO_ERROR,    // any other socket error
};

// Writes exactly n bytes by the deadline, on a blocking socket as on a non-blocking one
// (MSG_NOSIGNAL: a vanished peer is an error, not a signal).
IoResult writeFull(int fd, const void* buf, std::size_t n, Clock::time_point deadline);

// Fills a sockaddr_un for path; false when the path does not fit.
bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len);

}  // namespace tmv::door::io
