#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "DoorIo.h"
#include "DoorWire.h"
#include "door_fixture.h"

namespace doortest {
namespace {

using tmv::door::wire::MAGIC;

TMVComponent sampleComponent() {
  TMVComponent c(tmv::LOC_SLOT1, 5, tmv::TYPE_HPCIX);
  c.unitIndex = -2;
  c.subIndex = 3;
  c.slotIndex = 127;
  c.parentType = tmv::TYPE_EXB;
  return c;
}

TEST_F(DoorTest, EveryValueTypeCrossesIntact) {
  std::string bytes("a\0b\xff", 4);
  bytes += std::string(300 * 1024, 'z');  // well past any socket buffer
  service.handler = [](TestService& s) {
    int i = 0;
    unsigned u = 0;
    TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
    std::string b;
    int rc = s.getParam(i) | s.getParam(u) | s.getParam(c) | s.getParam(b);
    s.setReturn(rc);
    s.setReturn(static_cast<int>(s.getMethodID()));
    s.setReturn(i);
    s.setReturn(u);
    for (int f : {int(c.location), c.typeCode, c.number, int(c.unitIndex), int(c.subIndex),
                  int(c.slotIndex), c.parentType})
      s.setReturn(f);
    s.setReturn(b);
    s.doorReturn();
  };
  serve();
  Values out;
  ASSERT_EQ(DoorClient(doorPath).call(
                77, {std::int32_t{-5}, std::uint32_t{0xffffffffu}, sampleComponent(), bytes}, out),
            0);
  Values want{std::int32_t{0},
              std::int32_t{77},
              std::int32_t{-5},
              std::uint32_t{0xffffffffu},
              std::int32_t{tmv::LOC_SLOT1},
              std::int32_t{tmv::TYPE_HPCIX},
              std::int32_t{5},
              std::int32_t{-2},
              std::int32_t{3},
              std::int32_t{127},
              std::int32_t{tmv::TYPE_EXB},
              bytes};
  EXPECT_TRUE(out == want);
}

TEST_F(DoorTest, FailedGetParamLeavesValueAndPosition) {
  struct Seen {
    int rcUnsigned, rcComponent, rcInt, rcString, rcPastEnd, rcPastEndComponent;
    unsigned u = 99;
    TMVComponent c{tmv::LOC_NONE, -1, tmv::TYPE_NONE};
    int i = 0, afterEnd = 42;
    std::string s;
  } seen;
  service.handler = [&](TestService& s) {
    seen.rcUnsigned = s.getParam(seen.u);   // an int is next: wrong type
    seen.rcComponent = s.getParam(seen.c);  // still the int
    seen.rcInt = s.getParam(seen.i);        // the read position did not move
    seen.rcString = s.getParam(seen.s);
    seen.rcPastEnd = s.getParam(seen.afterEnd);
    seen.rcPastEndComponent = s.getParam(seen.c);
    s.doorReturn();
  };
  serve();
  Values out;
  ASSERT_EQ(DoorClient(doorPath).call(1, {std::int32_t{7}, std::string("x")}, out), 0);
  EXPECT_EQ(seen.rcUnsigned, tmv::door::DOOR_E_TYPE);
  EXPECT_EQ(seen.u, 99u);
  EXPECT_EQ(seen.rcComponent, tmv::door::DOOR_E_TYPE);
  EXPECT_EQ(seen.rcInt, 0);
  EXPECT_EQ(seen.i, 7);
  EXPECT_EQ(seen.rcString, 0);
  EXPECT_EQ(seen.s, "x");
  EXPECT_EQ(seen.rcPastEnd, tmv::door::DOOR_E_PROTOCOL);
  EXPECT_EQ(seen.afterEnd, 42);
  EXPECT_EQ(seen.rcPastEndComponent, tmv::door::DOOR_E_PROTOCOL);
  EXPECT_TRUE(seen.c == TMVComponent(tmv::LOC_NONE, -1, tmv::TYPE_NONE));
  EXPECT_TRUE(out.empty());
}

TEST_F(DoorTest, DispatchWithoutReplyReleasesCaller) {
  service.handler = [](TestService& s) {
    switch (s.getMethodID()) {
      case 1:
        return;  // an unknown method: the service sends nothing
      case 2:
        s.setReturn(1);  // results set, but never sent
        return;
      case 3:
        throw std::runtime_error("service bug");
      case 4:
        s.setReturn(1);
        s.doorReturn();
        s.setReturn(2);  // after the reply: ignored
        s.doorReturn();
        return;
    }
  };
  serve();
  DoorClient client(doorPath);
  for (unsigned m : {1u, 2u, 3u}) {
    Values out{std::int32_t{5}};
    EXPECT_EQ(client.call(m, {}, out), tmv::door::DOOR_E_NO_REPLY) << m;
    EXPECT_EQ(out.size(), 1u) << "results untouched on failure";
  }
  Values out;
  ASSERT_EQ(client.call(4, {}, out), 0);
  EXPECT_TRUE(out == Values{std::int32_t{1}});
}

TEST_F(DoorTest, MalformedRequestsGetProtocolErrorAndServerGoesOn) {
  const std::uint32_t maxBody = tmv::door::MAX_MESSAGE_BYTES - 20;
  std::string intValue = std::string(1, '\x01') + le32(5);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than a header", header(MAGIC, 1, 1, 1, 0, 0).substr(0, 10)},
      {"wrong magic", header(0x12345678, 1, 1, 1, 0, 0)},
      {"wrong version", header(MAGIC, 2, 1, 1, 0, 0)},
      {"a reply sent as request", header(MAGIC, 1, 2, 1, 0, 0)},
      {"too many values", header(MAGIC, 1, 1, 1, tmv::door::MAX_VALUES + 1, 0)},
      {"length over the message limit", header(MAGIC, 1, 1, 1, 1, maxBody + 1)},
      {"length near 4 GiB", header(MAGIC, 1, 1, 1, 1, 0xfffffff0u)},
      {"body shorter than its length", header(MAGIC, 1, 1, 1, 1, 5) + intValue.substr(0, 3)},
      {"unknown tag", header(MAGIC, 1, 1, 1, 1, 5) + std::string(1, '\x09') + le32(5)},
      {"count above the values sent", header(MAGIC, 1, 1, 1, 2, 5) + intValue},
      {"bytes beyond the body", header(MAGIC, 1, 1, 1, 1, 10) + intValue + intValue},
      {"bytes value over its limit", header(MAGIC, 1, 1, 1, 1, 5) + std::string(1, '\x04') +
                                         le32(tmv::door::MAX_BYTES_VALUE + 1)},
      {"bytes value past the body",
       header(MAGIC, 1, 1, 1, 1, 7) + std::string(1, '\x04') + le32(100) + "ab"},
      {"component position beyond a signed char",
       header(MAGIC, 1, 1, 1, 1, 29) + std::string(1, '\x03') + le32(1) + le32(7) + le32(5) +
           le32(200) + le32(0) + le32(0) + le32(50)},
  };
  service.handler = [](TestService& s) {
    s.setReturn(123);
    s.doorReturn();
  };
  serve();
  for (const Case& c : cases)
    EXPECT_EQ(doortest::rawCall(doorPath, c.bytes), tmv::door::DOOR_E_PROTOCOL) << c.what;
  EXPECT_EQ(service.dispatches.load(), 0);

  // A connection closed before any byte is a probe, not a call: no reply, no dispatch.
  EXPECT_EQ(doortest::rawCall(doorPath, ""), -1);

  Values out;
  ASSERT_EQ(DoorClient(doorPath).call(1, {}, out), 0);
  EXPECT_TRUE(out == Values{std::int32_t{123}});
}

// A message is the concatenation of its records, wherever they end; only a record beyond
// the record size is refused, since the bytes past the receiver's buffer are lost.
TEST_F(DoorTest, RecordsMayEndAnywhereButNoneMayExceedTheRecordSize) {
  service.handler = [](TestService& s) {
    int v = -1;
    s.getParam(v);
    s.setReturn(v);
    s.doorReturn();
  };
  serve();
  auto request = [](std::int32_t v) {
    return header(MAGIC, 1, 1, 1, 1, 5) + std::string(1, '\x01') +
           le32(static_cast<std::uint32_t>(v));
  };
  // Reads replies until `count` have come; their int results in order.
  auto replies = [](int fd, std::size_t count) {
    std::vector<int> got;
    std::vector<unsigned char> record(tmv::door::io::RECORD_BYTES);
    while (got.size() < count) {
      ssize_t n = recv(fd, record.data(), record.size(), 0);
      if (n != 25) break;  // header and one int value
      got.push_back(static_cast<int>(record[21] | record[22] << 8 | record[23] << 16 |
                                     std::uint32_t(record[24]) << 24));
    }
    return got;
  };

  {
    SCOPED_TRACE("one byte per record, then two requests in one record");
    const int fd = doortest::connectTo(doorPath);
    ASSERT_GE(fd, 0);
    for (char b : request(7)) ASSERT_EQ(send(fd, &b, 1, MSG_NOSIGNAL), 1);
    const std::string two = request(8) + request(9);
    ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
    EXPECT_EQ(replies(fd, 3), (std::vector<int>{7, 8, 9}));
    close(fd);
  }
  {
    SCOPED_TRACE("a record one byte over the size");
    const std::size_t value = tmv::door::io::RECORD_BYTES - 20 - 5 + 1;
    const std::string big = header(MAGIC, 1, 1, 1, 1, static_cast<std::uint32_t>(5 + value)) +
                            std::string(1, '\x04') + le32(static_cast<std::uint32_t>(value)) +
                            std::string(value, 'x');
    ASSERT_EQ(big.size(), tmv::door::io::RECORD_BYTES + 1);
    const int fd = doortest::connectTo(doorPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    unsigned char head[20];
    ASSERT_EQ(recv(fd, head, sizeof head, 0), 20);
    EXPECT_EQ(head[8] | head[9] << 8, tmv::door::DOOR_E_PROTOCOL);
    close(fd);
  }
  EXPECT_EQ(service.dispatches.load(), 3);
  Values out;
  ASSERT_EQ(DoorClient(doorPath).call(1, {std::int32_t{10}}, out), 0);
  EXPECT_TRUE(out == Values{std::int32_t{10}});
}

TEST_F(DoorTest, OversizedCallsAndRepliesAreRefused) {
  service.handler = [](TestService& s) {
    for (std::size_t i = 0; i <= tmv::door::MAX_VALUES; ++i) s.setReturn(1);
    s.doorReturn();
  };
  serve();
  DoorClient client(doorPath);
  Values out;
  // Refused by the client before sending.
  EXPECT_EQ(client.call(1, Values(tmv::door::MAX_VALUES + 1, std::int32_t{1}), out),
            tmv::door::DOOR_E_PROTOCOL);
  EXPECT_EQ(client.call(1, {std::string(tmv::door::MAX_BYTES_VALUE + 1, 'x')}, out),
            tmv::door::DOOR_E_PROTOCOL);
  EXPECT_EQ(service.dispatches.load(), 0);
  // A reply with more results than the limit is answered with the error, not cut short.
  EXPECT_EQ(client.call(1, {}, out), tmv::door::DOOR_E_PROTOCOL);
  EXPECT_EQ(service.dispatches.load(), 1);
}

TEST_F(DoorTest, NobodyServingIsUnreachableAtOnce) {
  // A socket file left by a server that is gone.
  std::string stale = dir + "/stale";
  ASSERT_TRUE(makeStaleSocket(stale));
  std::ofstream(dir + "/regular") << "not a door";
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing file", dir + "/missing"},
      {"stale socket", stale},
      {"regular file", dir + "/regular"},
      {"directory", dir},
      {"path too long for a socket", dir + "/" + std::string(200, 'p')},
  };
  for (const Case& c : cases) {
    Values out;
    // A client that waited for its timeout would hold this test for minutes.
    EXPECT_EQ(DoorClient(c.path, 600000).call(1, {}, out), tmv::door::DOOR_E_UNREACHABLE) << c.what;
  }
  // The same for a door whose server has been destroyed.
  serve();
  server.reset();
  Values out;
  EXPECT_EQ(DoorClient(doorPath, 600000).call(1, {}, out), tmv::door::DOOR_E_UNREACHABLE);
}

TEST_F(DoorTest, ClientGivesUpAfterItsTimeout) {
  Gate release;
  service.handler = [&](TestService& s) {
    release.wait();
    s.doorReturn();
  };
  serve();
  Values out;
  EXPECT_EQ(DoorClient(doorPath, 100).call(1, {}, out), tmv::door::DOOR_E_TIMEOUT);
  release.open();
  server.reset();  // waits for the released call, which still uses `release`
}

TEST(DoorTimeout, DefaultFromEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {nullptr, 30000},     // unset
      {"2500", 2500},       // a plain number
      {"0", 30000},         // not a timeout
      {"-5", 30000},        // negative
      {"12ms", 30000},      // trailing garbage
      {" 2500", 30000},     // blanks: not a number as written
      {"99999999", 30000},  // beyond an hour: a typo
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("TMV_DOOR_TIMEOUT_MS", c.value, 1);
    else
      unsetenv("TMV_DOOR_TIMEOUT_MS");
    EXPECT_EQ(tmv::door::defaultTimeoutMs(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("TMV_DOOR_TIMEOUT_MS");
}

TEST_F(DoorTest, SilentClientIsDropped) {
  tmv::door::setRequestReadTimeoutMs(100);
  serve();
  // Connects, sends nothing and keeps its side open: the server closes without a reply.
  EXPECT_EQ(doortest::rawCall(doorPath, "", /*finish=*/false), -1);
  // Half a header, then silence: dropped the same way.
  EXPECT_EQ(doortest::rawCall(doorPath, header(MAGIC, 1, 1, 1, 0, 0).substr(0, 7), false), -1);
  tmv::door::setRequestReadTimeoutMs(0);
  EXPECT_EQ(service.dispatches.load(), 0);
}

TEST_F(DoorTest, DoorFileIsOwnerOnlyAndRemovedWithServer) {
  serve();
  struct stat st;
  ASSERT_EQ(lstat(doorPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mode & 0xF000, S_IFDOOR_MODE);
  server.reset();
  EXPECT_NE(lstat(doorPath.c_str(), &st), 0);
}

TEST_F(DoorTest, DoorCreateRefusesLiveReplacesStaleKeepsOthers) {
  service.handler = [](TestService& s) {
    s.setReturn(1);
    s.doorReturn();
  };
  serve();
  // A live door belongs to its server.
  TestService other;
  other.handler = service.handler;
  DoorServer second(1);
  ASSERT_EQ(second.registerObj(&other, 0), 0);
  EXPECT_EQ(second.doorCreate(doorPath.c_str(), 0), tmv::door::DOOR_E_IN_USE);
  Values out;
  EXPECT_EQ(DoorClient(doorPath).call(1, {}, out), 0);

  // A stale socket file is replaced.
  std::string stale = dir + "/stale";
  ASSERT_TRUE(makeStaleSocket(stale));
  EXPECT_EQ(second.doorCreate(stale.c_str(), 0), 0);
  EXPECT_EQ(DoorClient(stale).call(1, {}, out), 0);
  EXPECT_EQ(other.dispatches.load(), 1);

  // Anything that is not a socket is left alone.
  std::string regular = dir + "/regular";
  std::ofstream(regular) << "keep me";
  EXPECT_EQ(second.doorCreate(regular.c_str(), 0), tmv::door::DOOR_E_EXISTS);
  std::ifstream in(regular);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  // Without a registered service there is nothing to serve.
  DoorServer empty(1);
  EXPECT_EQ(empty.doorCreate((dir + "/empty").c_str(), 0), tmv::door::DOOR_E_INVALID);
  EXPECT_EQ(empty.registerObj(nullptr, 0), tmv::door::DOOR_E_INVALID);
}

TEST_F(DoorTest, ServerRemovesOnlyItsOwnFile) {
  serve();
  // Someone replaced the door file while the server ran.
  ASSERT_EQ(unlink(doorPath.c_str()), 0);
  std::ofstream(doorPath) << "new owner";
  server.reset();
  struct stat st;
  EXPECT_EQ(lstat(doorPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(DoorTest, DoorInfoReportsServerOfLiveSocketOnly) {
  serve();
  std::string stale = dir + "/stale";
  ASSERT_TRUE(makeStaleSocket(stale));
  std::ofstream(dir + "/regular") << "x";

  struct Case {
    const char* what;
    std::string path;
    bool live;
  } cases[] = {
      {"live door", doorPath, true},
      {"stale socket", stale, false},
      {"regular file", dir + "/regular", false},
  };
  for (const Case& c : cases) {
    int fd = open(c.path.c_str(), doorOpenFlags());
    ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
    door_info_t info{-7};
    int rc = door_info(fd, &info);
    close(fd);
    if (c.live) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(info.di_target, getpid()) << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(info.di_target, -7) << c.what << ": untouched on failure";
    }
  }
  // The probe connection is not a call.
  EXPECT_EQ(service.dispatches.load(), 0);
}

// Runs `call` in a child process that has become an unprivileged user with the given
// group (and supplementary group); returns the child's DoorClient result.
int callAsUser(const std::string& path, uid_t uid, gid_t gid) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -100;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int rc = -101;
    if (setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      Values out;
      rc = DoorClient(path, 10000).call(1, {}, out);
    }
    (void)!write(pipefd[1], &rc, sizeof rc);
    _exit(0);
  }
  close(pipefd[1]);
  int rc = -102;
  (void)!read(pipefd[0], &rc, sizeof rc);
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  return rc;
}

TEST_F(DoorTest, CallerOutsideAllowedUsersGetsAccessError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  service.handler = [](TestService& s) {
    s.setReturn(1);
    s.doorReturn();
  };
  serve();
  // Open the file and its directory to everyone so that the credential check, not the
  // file mode, is what stands in the way.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(doorPath.c_str(), 0666), 0);
  const uid_t nobody = 65534;
  const gid_t group = 54321;
  // This process's own connection is kept; a child must not inherit it (its peer check
  // was this process's).
  Values mine;
  ASSERT_EQ(DoorClient(doorPath).call(1, {}, mine), 0);
  EXPECT_EQ(callAsUser(doorPath, nobody, group), tmv::door::DOOR_E_ACCESS);
  EXPECT_EQ(service.dispatches.load(), 1);

  // A member of the allowed group may call.
  setAllowedGroup(group);
  EXPECT_EQ(callAsUser(doorPath, nobody, group), 0);
  EXPECT_EQ(service.dispatches.load(), 2);
  setAllowedGroup(static_cast<gid_t>(-1));
  EXPECT_EQ(callAsUser(doorPath, nobody, group), tmv::door::DOOR_E_ACCESS);
  EXPECT_EQ(service.dispatches.load(), 2);
}

}  // namespace

namespace {

TEST(DoorGroup, ParsesANameFirstThenANumber) {
  struct Case {
    const char* text;
    bool ok;
    gid_t want;
  } cases[] = {
      {"root", true, 0},
      {"nogroup", true, 65534},
      {"0", true, 0},          // no group is called "0": the number
      {"54321", true, 54321},  // a number that names no group is still a group id
      {"", false, 0},          // nothing
      {"no-such-group-door", false, 0},
      {"12ab", false, 0},  // neither a name nor a number
      {"-5", false, 0},
      {"4294967295", false, 0},  // (gid_t)-1 means "no group"
      {"99999999999", false, 0},
  };
  for (const Case& c : cases) {
    gid_t gid = 777;
    EXPECT_EQ(tmv::door::parseGroup(c.text, gid), c.ok) << c.text;
    EXPECT_EQ(gid, c.ok ? c.want : 777u) << c.text << (c.ok ? "" : ": untouched on failure");
  }
}

// Clears the allowed group however the test ends.
struct AllowedGroupScope {
  explicit AllowedGroupScope(gid_t g) { setAllowedGroup(g); }
  ~AllowedGroupScope() { setAllowedGroup(static_cast<gid_t>(-1)); }
};

TEST_F(DoorTest, AllowedGroupMembersReachTheDoorThroughItsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  const gid_t group = 54321, outsider = 54322;
  service.handler = [](TestService& s) {
    s.setReturn(1);
    s.doorReturn();
  };
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);  // the test's own directory: traversable
  {
    // Without a group: owner-only, and a caller kept out by the file is told so.
    serve();
    EXPECT_EQ(callAsUser(doorPath, nobody, group), tmv::door::DOOR_E_PERMISSION);
    server.reset();
  }
  AllowedGroupScope scope(group);
  const std::string run = dir + "/run/doors";
  ASSERT_EQ(tmv::door::makeDoorDirectory(run), "");
  for (const std::string& d : {dir + "/run", run}) {
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
    EXPECT_EQ(st.st_gid, group) << d;
  }
  doorPath = run + "/door";
  serve();
  struct stat st;
  ASSERT_EQ(lstat(doorPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(callAsUser(doorPath, nobody, group), 0);
  EXPECT_EQ(callAsUser(doorPath, nobody, outsider), tmv::door::DOOR_E_PERMISSION);
  EXPECT_EQ(service.dispatches.load(), 1);
}

}  // namespace
}  // namespace doortest
