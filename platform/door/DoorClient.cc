// DoorClient: one connection per call, bounded by the client's timeout.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "DoorIo.h"
#include "DoorWire.h"
#include "door.h"

namespace tmv::door {
namespace {
constexpr int DEFAULT_TIMEOUT_MS = 30000;
constexpr long MAX_TIMEOUT_MS = 3600L * 1000;  // a longer setting is a typo, not a wish
}  // namespace

int defaultTimeoutMs() {
  const char* v = std::getenv("TMV_DOOR_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return DEFAULT_TIMEOUT_MS;
  char* end = nullptr;
  errno = 0;
  long ms = std::strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0 || ms > MAX_TIMEOUT_MS) return DEFAULT_TIMEOUT_MS;
  return static_cast<int>(ms);
}

DoorClient::DoorClient(std::string path, int timeoutMs)
    : path_(std::move(path)), timeoutMs_(timeoutMs > 0 ? timeoutMs : defaultTimeoutMs()) {}

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads one reply. 0 with the results, or a DoorResult.
int readReply(int fd, io::Clock::time_point deadline, std::vector<Value>& results) {
  std::uint8_t head[wire::HEADER_BYTES];
  io::IoResult r = io::readFull(fd, head, sizeof head, deadline);
  if (r == io::IO_TIMEOUT) return DOOR_E_TIMEOUT;
  // The server went away without answering (it died, or dropped the connection).
  if (r == io::IO_EOF || r == io::IO_ERROR) return DOOR_E_UNREACHABLE;
  wire::Header h;
  if (r != io::IO_OK || wire::decodeHeader(head, sizeof head, wire::KIND_REPLY, h) != 0)
    return DOOR_E_PROTOCOL;
  std::string body(h.length, '\0');
  r = io::readFull(fd, body.data(), body.size(), deadline);
  if (r == io::IO_TIMEOUT) return DOOR_E_TIMEOUT;
  if (r != io::IO_OK) return DOOR_E_PROTOCOL;
  std::vector<Value> values;
  if (wire::decodeBody(h, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                       values) != 0)
    return DOOR_E_PROTOCOL;
  if (h.code != 0) return static_cast<int>(h.code);
  results = std::move(values);
  return 0;
}

}  // namespace

int DoorClient::call(unsigned method, const std::vector<Value>& params,
                     std::vector<Value>& results) const {
  const auto deadline = io::Clock::now() + std::chrono::milliseconds(timeoutMs_);
  std::string request;
  if (wire::encode(wire::KIND_REQUEST, method, params, request) != 0) return DOOR_E_PROTOCOL;
  sockaddr_un addr;
  socklen_t len;
  if (!io::makeAddress(path_, addr, len)) return DOOR_E_UNREACHABLE;

  Fd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return DOOR_E_UNREACHABLE;
  // A Unix connect waits only while the listen queue is full; bound that wait too.
  timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EAGAIN ? DOOR_E_TIMEOUT : DOOR_E_UNREACHABLE;
  if (fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK) != 0) return DOOR_E_UNREACHABLE;

  io::IoResult w = io::writeFull(s.fd, request.data(), request.size(), deadline);
  if (w == io::IO_TIMEOUT) return DOOR_E_TIMEOUT;
  // On a failed send the server may still have answered (refused access, busy, or a
  // protocol error before reading everything): its reply says why.
  return readReply(s.fd, deadline, results);
}

const char* resultName(int result) {
  switch (result) {
    case DOOR_OK:
      return "DOOR_OK";
    case DOOR_E_UNREACHABLE:
      return "DOOR_E_UNREACHABLE";
    case DOOR_E_TIMEOUT:
      return "DOOR_E_TIMEOUT";
    case DOOR_E_PROTOCOL:
      return "DOOR_E_PROTOCOL";
    case DOOR_E_ACCESS:
      return "DOOR_E_ACCESS";
    case DOOR_E_NO_REPLY:
      return "DOOR_E_NO_REPLY";
    case DOOR_E_TYPE:
      return "DOOR_E_TYPE";
    case DOOR_E_SHUTDOWN:
      return "DOOR_E_SHUTDOWN";
    case DOOR_E_BUSY:
      return "DOOR_E_BUSY";
  }
  return nullptr;
}

}  // namespace tmv::door
