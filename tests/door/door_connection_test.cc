// Kept connections: calls reuse them, a server restart is crossed unseen, a request is
// sent again only when the server cannot have read it, and a call that gave up never
// leaves its late reply for the next call.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "DoorIo.h"
#include "DoorStats.h"
#include "door_fixture.h"

namespace doortest {
namespace {

// The counters of the door at path, from serverStats().
tmv::door::DoorStats statsOf(const std::string& path) {
  for (auto& s : tmv::door::serverStats())
    if (s.path == path) return s;
  ADD_FAILURE() << "no stats for " << path;
  return {};
}

using DoorConnection = EchoDoorTest;

TEST_F(DoorConnection, CallsOfEveryClientOfAPathShareOneConnection) {
  serve();
  DoorClient first(doorPath);
  for (int i = 0; i < 50; ++i) {
    Values out;
    ASSERT_EQ(first.call(ECHO, {std::int32_t{i}}, out), 0);
    ASSERT_TRUE(out == Values{std::int32_t{i}});
  }
  // Clients made afterwards (a proxy constructed per call) find the same connection.
  for (int i = 0; i < 20; ++i) {
    Values out;
    ASSERT_EQ(DoorClient(doorPath).call(ECHO, {std::int32_t{i}}, out), 0);
  }
  auto stats = statsOf(doorPath);
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.openConnections, 1u);
  EXPECT_EQ(service.dispatches.load(), 70);
}

// A child after fork() never uses a connection its parent keeps: the server checked the
// parent's credentials on it, and two processes sharing it would take each other's
// replies. Through the parent's client or one of its own, the child connects afresh, and
// the parent's connection stays its own, in step.
TEST_F(DoorConnection, ForkedChildNeverUsesItsParentsKeptConnection) {
  serve();
  DoorClient parent(doorPath);
  Values out;
  ASSERT_EQ(parent.call(ECHO, {std::int32_t{1}}, out), 0);
  ASSERT_EQ(statsOf(doorPath).connections, 1u);
  struct Case {
    const char* what;
    bool parentsClient;  // the child calls through the client made before the fork
  } cases[] = {
      {"the parent's client", true},
      {"a client made in the child", false},
  };
  std::uint64_t connections = 1;
  for (const Case& c : cases) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);  // a child stuck on its call ends by the alarm
      Values got;
      const int rc = c.parentsClient ? parent.call(ECHO, {std::int32_t{7}}, got)
                                     : DoorClient(doorPath).call(ECHO, {std::int32_t{7}}, got);
      _exit(rc == 0 && got == Values{std::int32_t{7}} ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    ++connections;
    EXPECT_EQ(statsOf(doorPath).connections, connections)
        << c.what << ": the child called on its parent's connection";
    ASSERT_EQ(parent.call(ECHO, {std::int32_t{2}}, out), 0) << c.what;
    EXPECT_TRUE(out == Values{std::int32_t{2}}) << c.what;
    EXPECT_EQ(statsOf(doorPath).connections, connections)
        << c.what << ": the parent lost its own connection";
  }
}

TEST_F(DoorConnection, OneClientSharedByThreadsNeverWaitsBehindABlockedCall) {
  serve();
  DoorClient shared(doorPath);
  int blockedRc = -1;
  std::thread blocked([&] {
    Values out;
    blockedRc = shared.call(BLOCK, {std::int32_t{0}}, out);
  });
  EXPECT_TRUE(entered.waitFor(1));
  std::vector<std::thread> callers;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Values out;
        int want = t * 1000 + i;
        if (shared.call(ECHO, {std::int32_t{want}}, out) != 0 ||
            !(out == Values{std::int32_t{want}}))
          ++wrong[t];
      }
    });
  for (auto& c : callers) c.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // The blocked call is still held (a finished one may not have been counted out yet).
  EXPECT_GE(server->callsInProgress(), 1);
  release.open();
  blocked.join();
  EXPECT_EQ(blockedRc, 0);
}

TEST_F(DoorConnection, RestartedServerIsReachedAgainWithoutAnError) {
  serve();
  DoorClient client(doorPath);
  Values out;
  ASSERT_EQ(client.call(ECHO, {std::int32_t{1}}, out), 0);
  // The server goes and another takes the path: the kept connection is dead.
  server.reset();
  TestService second;
  second.handler = [](TestService& s) {
    s.setReturn(77);
    s.doorReturn();
  };
  DoorServer again(1);
  ASSERT_EQ(again.registerObj(&second, 0), 0);
  ASSERT_EQ(again.doorCreate(doorPath.c_str(), 0), 0);
  ASSERT_EQ(client.call(ECHO, {std::int32_t{2}}, out), 0);
  EXPECT_TRUE(out == Values{std::int32_t{77}});
  EXPECT_EQ(second.dispatches.load(), 1);
}

TEST_F(DoorConnection, IdleConnectionDroppedByTheServerIsReplacedUnseen) {
  tmv::door::setRequestReadTimeoutMs(20);
  serve();
  DoorClient client(doorPath);
  Values out;
  ASSERT_EQ(client.call(ECHO, {std::int32_t{1}}, out), 0);
  // Wait for the server to close the idle connection.
  while (statsOf(doorPath).openConnections != 0) std::this_thread::yield();
  tmv::door::setRequestReadTimeoutMs(0);
  ASSERT_EQ(client.call(ECHO, {std::int32_t{2}}, out), 0);
  EXPECT_TRUE(out == Values{std::int32_t{2}});
  EXPECT_EQ(statsOf(doorPath).connections, 2u);
  EXPECT_EQ(service.dispatches.load(), 2);
}

TEST_F(DoorConnection, TimedOutCallLeavesNoLateReplyForTheNext) {
  serve();
  DoorClient impatient(doorPath, 100);
  Values out;
  EXPECT_EQ(impatient.call(BLOCK, {std::int32_t{1}}, out), tmv::door::DOOR_E_TIMEOUT);
  release.open();  // the late reply goes to a connection the client has given up
  for (int i = 2; i < 5; ++i) {
    ASSERT_EQ(impatient.call(ECHO, {std::int32_t{i}}, out), 0);
    EXPECT_TRUE(out == Values{std::int32_t{i}}) << i;
  }
}

// A door served by hand, to close connections at chosen moments.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& path) : fd_(listenAt(path, 8)) {}
  ~ScriptedServer() {
    for (int c : conns_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next connection, or -1 when none comes within 5 s (the client gave up).
  int accept() {
    if (!pendingConnection(5000)) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    conns_.push_back(c);
    return c;
  }
  // Reads one whole request (the client's small requests are one record each); its
  // method id, or -1.
  static long readRequest(int c) {
    std::vector<unsigned char> record(tmv::door::io::RECORD_BYTES);
    ssize_t r = recv(c, record.data(), record.size(), 0);
    if (r < 20) return -1;
    const unsigned char* head = record.data();
    std::uint32_t length =
        head[16] | head[17] << 8 | head[18] << 16 | std::uint32_t(head[19]) << 24;
    if (static_cast<std::size_t>(r) != 20 + length) return -1;
    return head[8] | head[9] << 8 | head[10] << 16 | long(head[11]) << 24;
  }
  // Replies status 0 with one int result.
  static void reply(int c, std::int32_t v) {
    std::string msg = header(0x44564d54, 1, 2, 0, 1, 5) + std::string(1, '\x01') +
                      le32(static_cast<std::uint32_t>(v));
    (void)!send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
  }
  void closeConn(int c) {
    close(c);
    for (int& x : conns_)
      if (x == c) x = -1;
  }
  // True once a connection is waiting to be accepted.
  bool pendingConnection(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

 private:
  int fd_;
  std::vector<int> conns_;
};

// How the scripted server ends the kept connection during the second call.
enum class Ending {
  CLOSED_BEFORE_THE_CALL,      // closed while idle: the client's send fails (EPIPE)
  CLOSED_WITH_REQUEST_UNREAD,  // the request arrived, the server closed without reading
  CLOSED_AFTER_READING,        // the server read the request, then died without a reply
};

TEST_F(DoorConnection, RequestIsSentAgainOnlyWhenTheServerCannotHaveReadIt) {
  struct Case {
    const char* what;
    Ending ending;
    int wantRc;
    bool wantSecondConnection;
  } cases[] = {
      {"closed before the call", Ending::CLOSED_BEFORE_THE_CALL, 0, true},
      {"closed with the request unread", Ending::CLOSED_WITH_REQUEST_UNREAD, 0, true},
      // It may have run: never run it twice.
      {"closed after reading", Ending::CLOSED_AFTER_READING, tmv::door::DOOR_E_UNREACHABLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/scripted-" + std::to_string(static_cast<int>(c.ending));
    ScriptedServer fake(path);
    ASSERT_TRUE(fake.ok());
    DoorClient client(path, 5000);
    int secondRc = -1;
    Gate firstDone, closed;
    std::thread caller([&] {
      Values out;
      EXPECT_EQ(client.call(ECHO, {std::int32_t{1}}, out), 0);
      firstDone.open();
      if (c.ending == Ending::CLOSED_BEFORE_THE_CALL) closed.wait();
      secondRc = client.call(ECHO, {std::int32_t{2}}, out);
    });
    int conn = fake.accept();
    ASSERT_EQ(ScriptedServer::readRequest(conn), long{ECHO});
    ScriptedServer::reply(conn, 1);
    firstDone.wait();
    switch (c.ending) {
      case Ending::CLOSED_BEFORE_THE_CALL:
        fake.closeConn(conn);
        closed.open();
        break;
      case Ending::CLOSED_WITH_REQUEST_UNREAD: {
        pollfd p{conn, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);  // the second request is here
        fake.closeConn(conn);
        break;
      }
      case Ending::CLOSED_AFTER_READING:
        ASSERT_EQ(ScriptedServer::readRequest(conn), long{ECHO});
        fake.closeConn(conn);
        break;
    }
    int requestsOnSecond = 0;
    if (c.wantSecondConnection) {
      int again = fake.accept();
      if (ScriptedServer::readRequest(again) == ECHO) ++requestsOnSecond;
      ScriptedServer::reply(again, 2);
    }
    caller.join();
    EXPECT_EQ(secondRc, c.wantRc);
    EXPECT_EQ(requestsOnSecond, c.wantSecondConnection ? 1 : 0);
    // No further connection was tried.
    EXPECT_FALSE(fake.pendingConnection(0));
  }
}

// A reply is read record by record: a record beyond the record size (its excess lost), or
// one carrying more than the reply, puts the connection out of step. The caller is told
// (DOOR_E_PROTOCOL), not handed a reply cut short, and the next call starts afresh.
TEST_F(DoorConnection, ReplyRecordsOutOfStepAreAProtocolError) {
  const std::string ok = header(0x44564d54, 1, 2, 0, 1, 5) + std::string(1, '\x01') + le32(1);
  const std::size_t value = tmv::door::io::RECORD_BYTES - 20 - 5 + 1;
  struct Case {
    const char* what;
    std::string record;
  } cases[] = {
      {"a record one byte over the size",
       header(0x44564d54, 1, 2, 0, 1, static_cast<std::uint32_t>(5 + value)) +
           std::string(1, '\x04') + le32(static_cast<std::uint32_t>(value)) +
           std::string(value, 'x')},
      {"a record with a reply and more", ok + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/records-" + std::to_string(&c - cases);
    ScriptedServer fake(path);
    ASSERT_TRUE(fake.ok());
    DoorClient client(path, 5000);
    int rc = -1, after = -1;
    std::thread caller([&] {
      Values out;
      rc = client.call(ECHO, {std::int32_t{1}}, out);
      after = client.call(ECHO, {std::int32_t{2}}, out);
    });
    int conn = fake.accept();
    ASSERT_EQ(ScriptedServer::readRequest(conn), long{ECHO});
    ASSERT_EQ(send(conn, c.record.data(), c.record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.record.size()));
    int again = fake.accept();  // the out-of-step connection is not used again
    ASSERT_EQ(ScriptedServer::readRequest(again), long{ECHO});
    ScriptedServer::reply(again, 2);
    caller.join();
    EXPECT_EQ(rc, tmv::door::DOOR_E_PROTOCOL);
    EXPECT_EQ(after, 0);
  }
}

}  // namespace
}  // namespace doortest
