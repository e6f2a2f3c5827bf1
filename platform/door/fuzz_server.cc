// libFuzzer target for the door server: any byte stream sent on a connection to a live
// in-process DoorServer gets well-formed replies (or none) and the connection closed, and
// the server goes on serving: after every input a regular call must still succeed.
//
// The first input byte chooses how the rest is cut into sends (so that requests arrive
// whole, split, or back to back); the rest is sent as is, then the sending side closed.
// No more replies may come back than the stream holds requests (plus one status for a
// request cut short or refused).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "DoorIo.h"
#include "DoorWire.h"
#include "door.h"

namespace {

namespace w = tmv::door::wire;
using tmv::door::Value;

// Echoes its parameters (method 1), answers nothing (2), throws (3), or returns more
// results than a reply may carry (4).
class Echo : public DoorService {
 public:
  Echo() : DoorService(true) {}
  void methodDispatch() override {
    const unsigned m = getMethodID();
    if (m == 2) return;
    if (m == 3) throw std::runtime_error("service fault");
    if (m == 4) {
      for (std::size_t i = 0; i <= tmv::door::MAX_VALUES; ++i) setReturn(1);
      return doorReturn();
    }
    for (;;) {
      int i;
      unsigned u;
      std::string s;
      TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
      if (getParam(i) == 0) {
        setReturn(i);
      } else if (getParam(u) == 0) {
        setReturn(u);
      } else if (getParam(s) == 0) {
        setReturn(s);
      } else if (getParam(c) == 0) {
        setReturn(c.number);
      } else {
        break;
      }
    }
    doorReturn();
  }
};

struct Fixture {
  std::string dir, path;
  Echo service;
  DoorServer server{1};
  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/tmv-fuzz-door-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    dir = t;
    path = dir + "/door";
    tmv::door::setRequestReadTimeoutMs(2000);
    if (server.registerObj(&service, 0) != 0 || server.doorCreate(path.c_str(), 0) != 0)
      std::abort();
  }
  ~Fixture() {
    server.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_door_server: %s\n", what);
  std::abort();
}

// Whole requests at the start of the stream, as the server frames them (by their headers).
std::size_t framedRequests(const std::uint8_t* data, std::size_t size, bool& trailing) {
  std::size_t at = 0, n = 0;
  while (size - at >= w::HEADER_BYTES) {
    w::Header h;
    if (w::decodeHeader(data + at, size - at, w::KIND_REQUEST, h) != 0) break;
    if (size - at < w::HEADER_BYTES + h.length) break;
    at += w::HEADER_BYTES + h.length;
    ++n;
  }
  trailing = at != size;
  return n;
}

// Reads every reply until the server closes; each must be a well-formed reply. Returns
// how many there were.
std::size_t drainReplies(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The server answers or closes at once after the client's end: waiting long is a hang.
    if (poll(&p, 1, 10000) != 1) fail("no answer and no close within 10 s");
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset after the replies)
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t at = 0, replies = 0;
  while (got.size() - at >= w::HEADER_BYTES) {
    w::Header h;
    if (w::decodeHeader(reinterpret_cast<const std::uint8_t*>(got.data()) + at, got.size() - at,
                        w::KIND_REPLY, h) != 0)
      fail("a reply with a bad header");
    if (got.size() - at < w::HEADER_BYTES + h.length) fail("a reply cut short");
    std::vector<Value> values;
    if (w::decodeBody(h, reinterpret_cast<const std::uint8_t*>(got.data()) + at + w::HEADER_BYTES,
                      h.length, values) != 0)
      fail("a reply with a bad body");
    at += w::HEADER_BYTES + h.length;
    ++replies;
  }
  if (at != got.size()) fail("trailing bytes after the replies");
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} * 7 + 1;  // bytes per send
  ++data;
  --size;

  int fd = socket(AF_UNIX, tmv::door::io::SOCKET_TYPE | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len;
  if (fd < 0 || !tmv::door::io::makeAddress(f.path, addr, len) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    fail("cannot connect to the door");
  for (std::size_t at = 0; at < size;) {
    std::size_t n = std::min(piece, size - at);
    ssize_t r = send(fd, data + at, n, MSG_NOSIGNAL);
    if (r <= 0) break;  // the server closed (it refused the stream): its reply says why
    at += static_cast<std::size_t>(r);
  }
  shutdown(fd, SHUT_WR);
  bool trailing = false;
  const std::size_t requests = framedRequests(data, size, trailing);
  // One reply per request at most, and one status for what could not be served.
  if (drainReplies(fd) > requests + (trailing ? 1 : 0)) fail("more replies than requests");
  close(fd);

  // The server still serves.
  std::vector<Value> out;
  if (tmv::door::DoorClient(f.path, 10000).call(1, {std::int32_t{42}}, out) != 0 ||
      !(out == std::vector<Value>{std::int32_t{42}}))
    fail("the server stopped serving");
  return 0;
}
