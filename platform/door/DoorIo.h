// Socket helpers shared by the door server and client: the door's socket type and record
// size, deadline-bounded writes and receives of records, and Unix socket addresses.
// Stateless; thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tmv::door::io {

using Clock = std::chrono::steady_clock;

// A door is a message socket: a receive takes one record (one send) whole, without the
// byte-stream bookkeeping of a stream socket, and a small call is one record each way.
inline constexpr int SOCKET_TYPE = SOCK_SEQPACKET;
// A message travels as one or more records of at most this many bytes, its bytes in
// order; a receiver reads the concatenation of the records as one byte sequence, so a
// record may end anywhere in a message. A record beyond the size is a protocol error.
// (A message of MAX_MESSAGE_BYTES would not fit one record: a message socket takes no
// more than its send buffer in one send.)
inline constexpr std::size_t RECORD_BYTES = 16 * 1024;

enum IoResult {
  IO_OK,
  IO_TIMEOUT,  // the deadline passed
  IO_ERROR,    // any other socket error
};

// Writes exactly n bytes by the deadline, in records of at most RECORD_BYTES, on a
// blocking socket as on a non-blocking one (MSG_NOSIGNAL: a vanished peer is an error,
// not a signal).
IoResult writeFull(int fd, const void* buf, std::size_t n, Clock::time_point deadline);

// One record into buf (RECORD_BYTES long), with recv's flags and result; a record longer
// than the buffer returns its whole length (> RECORD_BYTES: the caller's protocol error),
// its excess dropped.
ssize_t receiveRecord(int fd, void* buf, int flags);

// Readies a connection for its close so that the replies already sent on it stay readable
// by the peer. A message socket closed with records still queued for it makes the peer's
// next receive fail (ECONNRESET) before the peer reads what waits for it: the socket stops
// taking records (the peer's sends fail from now on), then drops those it holds.
void drainForClose(int fd);

// Fills a sockaddr_un for path; false when the path does not fit.
bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len);

}  // namespace tmv::door::io
