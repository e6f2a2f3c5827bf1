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

// What a call made as another user got: the result and the server's refusal text.
struct Answer {
  int rc = -100;
  std::string refusal;
};

// Calls `methods` of the door at `path`, one after the other, in a child process that
// has become user `uid` with primary group `gid` and the supplementary groups `extra`
// (the kernel's record of them is what the server reads).
std::vector<Answer> callAsUser(const std::string& path, uid_t uid, gid_t gid,
                               const std::vector<gid_t>& extra,
                               const std::vector<unsigned>& methods) {
  std::vector<Answer> answers(methods.size());
  int pipefd[2];
  if (pipe(pipefd) != 0) return answers;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    const bool became =
        setgroups(extra.size(), extra.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
    for (unsigned m : methods) {
      int rc = -101;
      std::string why;
      if (became) {
        Values out;
        rc = DoorClient(path, 10000).call(m, {}, out);
        why = DoorClient::lastRefusal();
      }
      const std::uint32_t n = static_cast<std::uint32_t>(why.size());
      (void)!write(pipefd[1], &rc, sizeof rc);
      (void)!write(pipefd[1], &n, sizeof n);
      (void)!write(pipefd[1], why.data(), why.size());
    }
    _exit(0);
  }
  close(pipefd[1]);
  FILE* in = fdopen(pipefd[0], "r");
  for (Answer& a : answers) {
    std::uint32_t n = 0;
    if (in == nullptr || fread(&a.rc, sizeof a.rc, 1, in) != 1 || fread(&n, sizeof n, 1, in) != 1)
      break;
    a.refusal.resize(n);
    if (n > 0 && fread(a.refusal.data(), 1, n, in) != n) break;
  }
  if (in != nullptr) fclose(in);
  int status;
  waitpid(pid, &status, 0);
  return answers;
}

int callAsUser(const std::string& path, uid_t uid, gid_t gid) {
  return callAsUser(path, uid, gid, {gid}, {1})[0].rc;
}

// Clears the role groups however the test ends.
struct RoleGroupsScope {
  RoleGroupsScope(gid_t readers, gid_t operators) {
    tmv::door::setRoleGroup(tmv::door::Role::READER, readers);
    tmv::door::setRoleGroup(tmv::door::Role::OPERATOR, operators);
  }
  ~RoleGroupsScope() {
    tmv::door::setRoleGroup(tmv::door::Role::READER, static_cast<gid_t>(-1));
    tmv::door::setRoleGroup(tmv::door::Role::OPERATOR, static_cast<gid_t>(-1));
  }
};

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

  // A door whose table gives its methods to no role stays closed to the operators too.
  {
    RoleGroupsScope roles(group, group);
    EXPECT_EQ(callAsUser(doorPath, nobody, group), tmv::door::DOOR_E_ACCESS);
  }
  // The older setting names the operators' group.
  static constexpr tmv::door::MethodRole kOperatorsOnly[] = {{1, tmv::door::Role::OPERATOR, "act"}};
  service.access = kOperatorsOnly;
  server.reset();
  serve();
  ASSERT_EQ(chmod(doorPath.c_str(), 0666), 0);
  setAllowedGroup(group);
  EXPECT_EQ(callAsUser(doorPath, nobody, group), 0);
  EXPECT_EQ(service.dispatches.load(), 2);
  setAllowedGroup(static_cast<gid_t>(-1));
  EXPECT_EQ(callAsUser(doorPath, nobody, group), tmv::door::DOOR_E_ACCESS);
  EXPECT_EQ(service.dispatches.load(), 2);
}

// Every caller against every kind of method: the role comes from the peer's primary or
// supplementary groups as the kernel recorded them, operators may do what readers may,
// a method not in the table is root's and the server's own user's, and every refusal
// names what was missing.
TEST_F(DoorTest, RolesGiveEachCallerTheMethodsOfItsRoleAndRefusalsNameTheRole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  const gid_t readers = 54331, operators = 54332, other = 54333;
  constexpr unsigned LOOK = 1, ACT = 2, DAEMON = 3, UNLISTED = 4;
  static constexpr tmv::door::MethodRole kTable[] = {
      {LOOK, tmv::door::Role::READER, "look"},
      {ACT, tmv::door::Role::OPERATOR, "act"},
      {DAEMON, tmv::door::Role::PLATFORM, "daemon-only"},
  };
  service.access = kTable;
  service.handler = [](TestService& s) {
    s.setReturn(static_cast<int>(s.getMethodID()));
    s.doorReturn();
  };
  RoleGroupsScope roles(readers, operators);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  serve();
  const std::vector<unsigned> methods = {LOOK, ACT, DAEMON, UNLISTED};
  const int OK = 0, NO = tmv::door::DOOR_E_ACCESS;
  struct Case {
    const char* who;
    gid_t primary;
    std::vector<gid_t> supplementary;
    std::vector<int> want;  // per method of `methods`
    const char* refusal;    // in the text of the first refusal
  } cases[] = {
      {"a reader by its primary group",
       readers,
       {},
       {OK, NO, NO, NO},
       "act (method 2) needs the operator role"},
      {"a reader by a supplementary group",
       other,
       {other, readers},
       {OK, NO, NO, NO},
       "needs the operator role"},
      {"an operator by its primary group",
       operators,
       {},
       {OK, OK, NO, NO},
       "daemon-only (method 3) is for root and the daemon's own user"},
      {"an operator by a supplementary group",
       other,
       {operators},
       {OK, OK, NO, NO},
       "is for root and the daemon's own user"},
      {"a member of both", readers, {operators}, {OK, OK, NO, NO}, "is for root"},
      // Refused at once, whatever the method: the least role the door admits is named.
      {"a member of neither",
       other,
       {other},
       {NO, NO, NO, NO},
       "this door needs the reader role (members of group 54331) or the operator role (members "
       "of group 54332); uid 65534 holds neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::vector<Answer> got =
        callAsUser(doorPath, nobody, c.primary, c.supplementary, methods);
    std::string firstRefusal;
    for (std::size_t i = 0; i < methods.size(); ++i) {
      EXPECT_EQ(got[i].rc, c.want[i]) << "method " << methods[i];
      if (c.want[i] == NO) {
        EXPECT_NE(got[i].refusal, "") << "method " << methods[i] << ": a refusal without a reason";
        if (firstRefusal.empty()) firstRefusal = got[i].refusal;
      } else {
        EXPECT_EQ(got[i].refusal, "") << "method " << methods[i];
      }
    }
    EXPECT_NE(firstRefusal.find(c.refusal), std::string::npos) << firstRefusal;
  }
  // A refused method never reached the service.
  int allowed = 0;
  for (const Case& c : cases)
    for (int w : c.want) allowed += w == OK;
  EXPECT_EQ(service.dispatches.load(), allowed);
}

// With a role group set, a door that admits a role is opened to every local user (the
// server decides per call) and the run directory made for it lets them through; nobody
// but the owner may write in either. Without one, both stay owner-only.
TEST_F(DoorTest, DoorFilesAndRunDirectoryOpenToTheRolesOnlyWhenARoleGroupIsSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  const gid_t readers = 54341, other = 54342;
  static constexpr tmv::door::MethodRole kTable[] = {{1, tmv::door::Role::READER, "look"}};
  service.handler = [](TestService& s) {
    s.setReturn(1);
    s.doorReturn();
  };
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);  // the test's own directory: traversable
  auto modeOf = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  {
    // No role group: owner-only, and a caller kept out by the file is told so.
    service.access = kTable;
    serve();
    EXPECT_EQ(modeOf(doorPath), 0600u);
    EXPECT_EQ(callAsUser(doorPath, nobody, readers), tmv::door::DOOR_E_PERMISSION);
    server.reset();
    ASSERT_EQ(tmv::door::makeDoorDirectory(dir + "/plain/doors"), "");
    EXPECT_EQ(modeOf(dir + "/plain"), 0700u);
    EXPECT_EQ(modeOf(dir + "/plain/doors"), 0700u);
  }
  RoleGroupsScope roles(readers, static_cast<gid_t>(-1));
  const std::string run = dir + "/run/doors";
  const mode_t oldMask = umask(0077);  // the modes do not depend on the umask
  ASSERT_EQ(tmv::door::makeDoorDirectory(run), "");
  umask(oldMask);
  for (const std::string& d : {dir + "/run", run}) EXPECT_EQ(modeOf(d), 0755u) << d;
  EXPECT_EQ(tmv::door::rolesReachNote(run), "");
  ASSERT_EQ(chmod(run.c_str(), 0750), 0);
  EXPECT_NE(tmv::door::rolesReachNote(run).find("keeps out every reader and operator"),
            std::string::npos);
  ASSERT_EQ(chmod(run.c_str(), 0755), 0);

  doorPath = run + "/door";
  serve();
  EXPECT_EQ(modeOf(doorPath), 0666u);
  EXPECT_EQ(callAsUser(doorPath, nobody, readers), 0);
  // The file lets everyone knock; the server refuses, saying why.
  EXPECT_EQ(callAsUser(doorPath, nobody, other), tmv::door::DOOR_E_ACCESS);
  EXPECT_EQ(service.dispatches.load(), 1);
  server.reset();

  // A door that gives no role anything stays owner-only, role groups or not.
  service.access = {};
  doorPath = run + "/private";
  serve();
  EXPECT_EQ(modeOf(doorPath), 0600u);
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

// The names and words callers print for the framework's results (fructl, the metrics):
// each code has its own, and a code of no DoorResult has none.
TEST(DoorResult, EveryCodeHasItsNameAndWordsAndNoOtherCodeHas) {
  struct Case {
    int code;
    const char* name;
    const char* text;
  } cases[] = {
      {tmv::door::DOOR_OK, "DOOR_OK", "success"},
      {tmv::door::DOOR_E_UNREACHABLE, "DOOR_E_UNREACHABLE", "not running (no server at the door)"},
      {tmv::door::DOOR_E_TIMEOUT, "DOOR_E_TIMEOUT", "no reply within the timeout"},
      {tmv::door::DOOR_E_PROTOCOL, "DOOR_E_PROTOCOL", "malformed or oversized message"},
      {tmv::door::DOOR_E_ACCESS, "DOOR_E_ACCESS", "caller not allowed"},
      {tmv::door::DOOR_E_NO_REPLY, "DOOR_E_NO_REPLY", "the service sent no reply"},
      {tmv::door::DOOR_E_TYPE, "DOOR_E_TYPE", "a value of another type than expected"},
      {tmv::door::DOOR_E_SHUTDOWN, "DOOR_E_SHUTDOWN", "stopping"},
      {tmv::door::DOOR_E_BUSY, "DOOR_E_BUSY", "too many calls at once"},
      {tmv::door::DOOR_E_PERMISSION, "DOOR_E_PERMISSION", "permission denied"},
      {tmv::door::DOOR_E_INVALID, "DOOR_E_INVALID", "invalid argument"},
      {tmv::door::DOOR_E_IN_USE, "DOOR_E_IN_USE", "door already served"},
      {tmv::door::DOOR_E_EXISTS, "DOOR_E_EXISTS", "another kind of file is at the door's path"},
      {tmv::door::DOOR_E_SYSTEM, "DOOR_E_SYSTEM", "system error"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(tmv::door::resultName(c.code), nullptr) << c.code;
    EXPECT_STREQ(tmv::door::resultName(c.code), c.name) << c.code;
    ASSERT_NE(tmv::door::resultText(c.code), nullptr) << c.code;
    EXPECT_STREQ(tmv::door::resultText(c.code), c.text) << c.code;
  }
  for (int other : {-1, 1, 1000, 1014, 1099, 2001, 3001}) {
    EXPECT_EQ(tmv::door::resultName(other), nullptr) << other;
    EXPECT_EQ(tmv::door::resultText(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace doortest
