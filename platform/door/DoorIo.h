// Socket helpers shared by the door server and client: deadline-bounded full reads and
// writes on non-blocking sockets, and Unix socket addresses. Stateless; thread-safe.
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
  IO_EOF,      // the peer closed before the first byte
  IO_SHORT,    // the peer closed part-way
  IO_TIMEOUT,  // the deadline passed
  IO_STOPPED,  // wakeFd became readable (the server is stopping)
  IO_ERROR,    // any other socket error
};

// Reads exactly n bytes. wakeFd, when >= 0, aborts the wait once readable.
IoResult readFull(int fd, void* buf, std::size_t n, Clock::time_point deadline, int wakeFd = -1);
// Writes exactly n bytes (MSG_NOSIGNAL: a vanished peer is an error, not a signal).
IoResult writeFull(int fd, const void* buf, std::size_t n, Clock::time_point deadline);

// Fills a sockaddr_un for path; false when the path does not fit.
bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len);

}  // namespace tmv::door::io
