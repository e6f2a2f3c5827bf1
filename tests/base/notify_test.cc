// Reports to the service manager: what arrives at the socket named in NOTIFY_SOCKET.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Notify.h"
#include "TempDir.h"
#include "UniqueFd.h"
#include "UnixAddress.h"

namespace {

// A service manager's end: a datagram socket bound at a path or an abstract name.
class Listener {
 public:
  explicit Listener(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a;
    socklen_t len = 0;
    bound_ = fd_ && tmv::unixAddress(name, tmv::AbstractNames::ALLOWED, a, len) &&
             ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  bool bound() const { return bound_; }
  // The next datagram waiting, or "" when none is.
  std::string next() {
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  tmv::UniqueFd fd_;
  bool bound_ = false;
};

// Whether /proc/net/unix lists a socket bound at exactly `name`.
bool kernelLists(const std::string& name) {
  std::ifstream in("/proc/net/unix");
  for (std::string line; std::getline(in, line);)
    if (line.size() > name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line[line.size() - name.size() - 1] == ' ')
      return true;
  return false;
}

class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  tmvtest::TempDir dir{"notify"};
};

TEST_F(NotifyTest, ReachesAPathAndAnAbstractName) {
  const std::string names[] = {dir / "notify", "@tmv-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Listener manager(name);
    ASSERT_TRUE(manager.bound());
    // The kernel's own list names the socket as a service manager would have bound it
    // (an abstract name without a trailing NUL byte, which it would show as '@').
    EXPECT_TRUE(kernelLists(name));
    ASSERT_EQ(0, ::setenv("NOTIFY_SOCKET", name.c_str(), 1));
    EXPECT_EQ(0, tmv::notifyServiceManager("READY=1\nSTATUS=serving"));
    EXPECT_EQ("READY=1\nSTATUS=serving", manager.next());
    EXPECT_EQ("", manager.next());  // one report, one datagram
  }
}

TEST_F(NotifyTest, NothingAskedForIsNotAnError) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(0, tmv::notifyServiceManager("READY=1"));
  ASSERT_EQ(0, ::setenv("NOTIFY_SOCKET", "", 1));
  EXPECT_EQ(0, tmv::notifyServiceManager("READY=1"));
}

TEST_F(NotifyTest, AnUnusableSocketIsReported) {
  struct Case {
    const char* what;
    std::string name;
    int err;
  } cases[] = {
      {"another address family", "vsock:2:1234", EAFNOSUPPORT},
      {"a path longer than an address holds", "/" + std::string(200, 'x'), ENAMETOOLONG},
      {"nobody listening", dir / "absent", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, ::setenv("NOTIFY_SOCKET", c.name.c_str(), 1));
    errno = 0;
    EXPECT_EQ(-1, tmv::notifyServiceManager("READY=1"));
    EXPECT_EQ(c.err, errno);
  }
}

}  // namespace
