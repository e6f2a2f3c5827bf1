/*
 * Gives the door tests a server on a temporary path, ways to hold its calls, and raw sockets that
 * bypass DoorClient. SetUp() chooses the path that serve() then needs. The echo handler runs on
 * the server's threads and meets the test through entered, release and finished, whose waits are
 * bounded by WAIT_LIMIT.
 */
#include "door_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DoorIo.h"

namespace doortest {

void Gate::open() {
  std::lock_guard<std::mutex> l(mu_);
  open_ = true;
  cv_.notify_all();
}
// An open() that came first is not missed, as the predicate is checked before sleeping. A timeout
// records a failure and returns.
void Gate::wait() {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, WAIT_LIMIT, [&] { return open_; }))
    ADD_FAILURE() << "the gate stayed closed for " << WAIT_LIMIT.count() << " s";
}

void Counter::add() {
  std::lock_guard<std::mutex> l(mu_);
  ++n_;
  cv_.notify_all();
}
bool Counter::waitFor(int n) {
  std::unique_lock<std::mutex> l(mu_);
  if (cv_.wait_for(l, WAIT_LIMIT, [&] { return n_ >= n; })) return true;
  ADD_FAILURE() << "waited " << WAIT_LIMIT.count() << " s for a count of " << n << ", reached "
                << n_;
  return false;
}
int Counter::value() {
  std::lock_guard<std::mutex> l(mu_);
  return n_;
}

void TestService::methodDispatch() {
  ++dispatches;
  if (handler) handler(*this);
}

void DoorTest::SetUp() {
  tmp = std::make_unique<tmvtest::TempDir>("door");
  dir = tmp->path();
  doorPath = dir + "/door";
}

// The server goes first, so its door is shut down while the folder holding the socket file still
// exists.
void DoorTest::TearDown() {
  server.reset();
  tmp.reset();
}

void DoorTest::serve() {
  server = std::make_unique<DoorServer>(1);
  ASSERT_EQ(server->registerObj(&service, 0), 0);
  ASSERT_EQ(server->doorCreate(doorPath.c_str(), 0), 0);
}

void EchoDoorTest::SetUp() {
  DoorTest::SetUp();
  service.handler = [this](TestService& s) {
    if (s.getMethodID() == BLOCK) {
      // Counted before the wait, so a test that sees n here knows n calls reached the handler.
      entered.add();
      release.wait();
    }
    int v = -1;
    s.getParam(v);
    s.setReturn(v);
    s.doorReturn();
    finished.add();
  };
}

namespace {

// A socket with the address of `path`, on which `use` (connect or bind) succeeded; -1 when
// either failed.
int socketAt(const std::string& path, int (*use)(int, const sockaddr*, socklen_t)) {
  int fd = socket(AF_UNIX, tmv::door::io::SOCKET_TYPE | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t addrLen = 0;
  if (fd < 0) return -1;
  if (!tmv::door::io::makeAddress(path, addr, addrLen) ||
      use(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connectTo(const std::string& path) {
  return socketAt(path, ::connect);
}

int listenAt(const std::string& path, int backlog) {
  int fd = socketAt(path, ::bind);
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closing a bound socket does not remove its file, so the path stays with nothing listening behind
// it.
bool makeStaleSocket(const std::string& path) {
  int fd = socketAt(path, ::bind);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Returns -2 without a connection, -1 when the reply ends before its 20-byte header is whole,
// otherwise the header's code.
int rawCall(const std::string& path, const std::string& bytes, bool finish) {
  int fd = connectTo(path);
  if (fd < 0) return -2;
  // The server may answer and close before taking everything; that is its right.
  for (std::size_t at = 0; at < bytes.size();) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE, which would end
    // the test process.
    ssize_t n = send(fd, bytes.data() + at,
                     std::min(bytes.size() - at, tmv::door::io::RECORD_BYTES), MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (finish) shutdown(fd, SHUT_WR);
  unsigned char head[20];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got < sizeof head) return -1;
  return static_cast<int>(head[8] | head[9] << 8 | head[10] << 16 | head[11] << 24);
}

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// Lays out 20 bytes, lowest byte first: magic at 0, version at 4, kind at 6, code at 8, count at
// 12, length at 16. A code of 300 is 2c 01 00 00.
std::string header(std::uint32_t magic, std::uint16_t version, std::uint16_t kind,
                   std::uint32_t code, std::uint32_t count, std::uint32_t length) {
  std::string s = le32(magic);
  s += static_cast<char>(version & 0xff);
  s += static_cast<char>(version >> 8);
  s += static_cast<char>(kind & 0xff);
  s += static_cast<char>(kind >> 8);
  return s + le32(code) + le32(count) + le32(length);
}

}  // namespace doortest
