// What the framework counts (serverStats) and the abandon switch of outgoing calls.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <variant>

#include "DoorStats.h"
#include "DoorTrace.h"
#include "UniqueFd.h"
#include "door_fixture.h"

namespace doortest {
namespace {

const tmv::door::DoorStats* find(const std::vector<tmv::door::DoorStats>& all,
                                 const std::string& path) {
  for (const auto& s : all)
    if (s.path == path) return &s;
  return nullptr;
}

const tmv::door::MethodStats* method(const tmv::door::DoorStats& s, unsigned id) {
  for (const auto& m : s.methods)
    if (m.method == id) return &m;
  return nullptr;
}

TEST_F(DoorTest, StatsCountEveryCallByMethodAndResult) {
  service.handler = [](TestService& s) {
    switch (s.getMethodID()) {
      case 1:
        s.setReturn(0);
        s.doorReturn();
        return;
      case 2:
        s.setReturn(7);  // the service's status
        s.setReturn(std::string("x"));
        s.doorReturn();
        return;
      case 3:
        return;  // no reply
      case 4:
        s.setReturn(std::string("no status first"));
        s.doorReturn();
        return;
    }
  };
  serve();
  // A second door of another server: listed on its own.
  TestService other;
  other.handler = service.handler;
  std::string otherPath = dir + "/other";
  {
    DoorServer second(1);
    ASSERT_EQ(second.registerObj(&other, 0), 0);
    ASSERT_EQ(second.doorCreate(otherPath.c_str(), 0), 0);
    DoorClient client(doorPath);
    Values out;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.call(1, {}, out), 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(client.call(2, {}, out), 0);
      // The reply's first value, an int32 (read through get_if: comparing the whole variant
      // makes gcc's -O2 sanitizer build warn of a string member it never reads).
      ASSERT_FALSE(out.empty());
      const auto* v = std::get_if<std::int32_t>(&out[0]);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, 7);
    }
    EXPECT_EQ(client.call(3, {}, out), tmv::door::DOOR_E_NO_REPLY);
    EXPECT_EQ(client.call(4, {}, out), 0);
    EXPECT_EQ(doortest::rawCall(doorPath, header(0x12345678, 1, 1, 1, 0, 0)),
              tmv::door::DOOR_E_PROTOCOL);
    ASSERT_EQ(DoorClient(otherPath).call(1, {}, out), 0);

    auto all = tmv::door::serverStats();
    const auto* s = find(all, doorPath);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->malformed, 1u);
    EXPECT_EQ(s->connections, 2u);  // the client's kept one and the raw caller's
    struct Want {
      unsigned id;
      std::uint64_t calls;
      int result;
    } wants[] = {
        {1, 5, 0},                           // status 0
        {2, 3, 7},                           // the service's own status
        {3, 1, tmv::door::DOOR_E_NO_REPLY},  // the framework's result
        {4, 1, 0},                           // no int status first: 0
    };
    ASSERT_EQ(s->methods.size(), 4u);
    for (const Want& w : wants) {
      const auto* m = method(*s, w.id);
      ASSERT_NE(m, nullptr) << w.id;
      EXPECT_EQ(m->calls, w.calls) << w.id;
      EXPECT_EQ(m->results.size(), 1u) << w.id;
      EXPECT_EQ(m->results.count(w.result) ? m->results.at(w.result) : 0, w.calls) << w.id;
      std::uint64_t inBuckets = 0;
      for (auto n : m->latency) inBuckets += n;
      EXPECT_EQ(inBuckets, w.calls) << w.id;
    }
    const auto* o = find(all, otherPath);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->methods.size(), 1u);
    EXPECT_EQ(o->methods[0].calls, 1u);
  }
  // A destroyed server's doors are gone from the list.
  auto all = tmv::door::serverStats();
  EXPECT_EQ(find(all, otherPath), nullptr);
  EXPECT_NE(find(all, doorPath), nullptr);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
}

TEST_F(DoorTest, StatsKeepABoundedNumberOfMethods) {
  service.handler = [](TestService& s) { s.doorReturn(); };
  serve();
  DoorClient client(doorPath);
  Values out;
  const unsigned many = 300;
  for (unsigned m = 0; m < many; ++m) ASSERT_EQ(client.call(1000000 + m, {}, out), 0);
  auto all = tmv::door::serverStats();
  const auto* s = find(all, doorPath);
  ASSERT_NE(s, nullptr);
  EXPECT_LE(s->methods.size(), 256u);
  std::uint64_t counted = s->otherMethodCalls;
  for (const auto& m : s->methods) counted += m.calls;
  EXPECT_EQ(counted, many);
}

// A service that names its methods and the status codes of its replies.
class NamedService : public TestService {
 public:
  static constexpr tmv::results::ResultWords RESULTS[] = {
      {0, "NAMED_OK", nullptr},  // 0 keeps the framework's name at every door
      {2042, "NAMED_E_FULL", "full"},
  };
  std::vector<MethodName> methodNames() const override { return {{1, "fill"}, {2, nullptr}}; }
  std::vector<std::span<const tmv::results::ResultWords>> resultTables() const override {
    return {RESULTS};
  }
};

TEST_F(DoorTest, StatsNameMethodsAndResultsByTheServicesWords) {
  NamedService named;
  named.handler = [](TestService& s) {
    s.setReturn(s.getMethodID() == 3 ? 77 : s.getMethodID() == 1 ? 2042 : 0);
    s.doorReturn();
  };
  const std::string path = dir + "/named";
  DoorServer server(1);
  ASSERT_EQ(server.registerObj(&named, 0), 0);
  ASSERT_EQ(server.doorCreate(path.c_str(), 0), 0);
  DoorClient client(path);
  Values out;
  for (unsigned m : {1u, 2u, 3u, 4u}) ASSERT_EQ(client.call(m, {}, out), 0);
  // A call the framework fails is named by the framework.
  EXPECT_EQ(doortest::rawCall(path, header(0x12345678, 1, 1, 1, 0, 0)), tmv::door::DOOR_E_PROTOCOL);
  auto all = tmv::door::serverStats();
  const auto* s = find(all, path);
  ASSERT_NE(s, nullptr);
  struct Want {
    unsigned method;
    const char* name;  // "" : the service gives none, the number stands
    int result;
    const char* resultName;  // nullptr: none known
  } wants[] = {
      {1, "fill", 2042, "NAMED_E_FULL"},  // both from the service's tables
      {2, "", 0, "DOOR_OK"},              // a method listed without a name; success
      {3, "", 77, nullptr},               // neither table names 77
      {4, "", 0, "DOOR_OK"},              // a method not listed
  };
  for (const Want& w : wants) {
    const auto* m = method(*s, w.method);
    ASSERT_NE(m, nullptr) << w.method;
    EXPECT_EQ(m->name, w.name) << w.method;
    ASSERT_EQ(m->results.count(w.result), 1u) << w.method;
    if (w.resultName == nullptr)
      EXPECT_EQ(s->resultNames.count(w.result), 0u) << w.method;
    else
      EXPECT_EQ(s->resultNames.at(w.result), w.resultName) << w.method;
  }
}

// A door served again at the same path (the plug-in's door re-created by a rescan) counts
// on from where the last one stopped: a counter resets only when its process restarts.
TEST_F(DoorTest, StatsOfADoorServedAgainAtItsPathCountOn) {
  service.handler = [](TestService& s) {
    s.setReturn(0);
    s.doorReturn();
  };
  auto callsAt = [](const std::string& path, unsigned id) -> std::uint64_t {
    auto all = tmv::door::serverStats();
    const auto* s = find(all, path);
    const auto* m = s != nullptr ? method(*s, id) : nullptr;
    return m != nullptr ? m->calls : 0;
  };
  const std::string path = dir + "/again";
  for (int round = 1; round <= 3; ++round) {
    TestService again;
    again.handler = service.handler;
    DoorServer server(1);
    ASSERT_EQ(server.registerObj(&again, 0), 0);
    ASSERT_EQ(server.doorCreate(path.c_str(), 0), 0) << round;
    Values out;
    DoorClient client(path);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(client.call(1, {}, out), 0);
    EXPECT_EQ(callsAt(path, 1), 2u * round) << round;
    auto all = tmv::door::serverStats();
    EXPECT_EQ(find(all, path)->connections, static_cast<std::uint64_t>(round)) << round;
    server.shutdown();
    // Not served: not listed, but not forgotten.
    EXPECT_EQ(callsAt(path, 1), 0u) << round;
  }
  // Another path starts from nothing.
  const std::string other = dir + "/fresh";
  DoorServer server(1);
  TestService fresh;
  fresh.handler = service.handler;
  ASSERT_EQ(server.registerObj(&fresh, 0), 0);
  ASSERT_EQ(server.doorCreate(other.c_str(), 0), 0);
  Values out;
  ASSERT_EQ(DoorClient(other).call(1, {}, out), 0);
  EXPECT_EQ(callsAt(other, 1), 1u);
}

// A door of another process that never answers: a listening socket nobody accepts on
// (connections wait in its queue, requests in their sockets).
class SilentDoor {
 public:
  explicit SilentDoor(const std::string& path) : fd_(listenAt(path, 16)) {}
  ~SilentDoor() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Connections made to it so far (accepted here, so that the next ones count anew).
  int takeConnections() {
    int n = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return n;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      held_.push_back(tmv::UniqueFd(c));
      ++n;
    }
  }

 private:
  int fd_;
  std::vector<tmv::UniqueFd> held_;
};

class Abandon : public DoorTest {
 protected:
  void TearDown() override {
    tmv::door::setClientCallsAbandoned(false);
    DoorTest::TearDown();
  }
};

TEST_F(Abandon, WaitingCallsReturnAtOnceAndNewOnesDoNotConnect) {
  const std::string silentPath = dir + "/silent";
  SilentDoor silent(silentPath);
  ASSERT_TRUE(silent.ok());
  const int waiting = 3;
  std::vector<int> rcs(waiting, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < waiting; ++i)
    callers.emplace_back([&, i] {
      Values out;
      // A timeout far beyond the test's: only abandonment can end these calls.
      rcs[i] = DoorClient(silentPath, 600000).call(1, {}, out);
    });
  int connected = 0;
  while (connected < waiting) connected += silent.takeConnections();
  tmv::door::setClientCallsAbandoned(true);
  EXPECT_TRUE(tmv::door::clientCallsAbandoned());
  for (auto& c : callers) c.join();
  for (int i = 0; i < waiting; ++i) EXPECT_EQ(rcs[i], tmv::door::DOOR_E_SHUTDOWN) << i;

  // A new outgoing call fails without connecting.
  Values out;
  EXPECT_EQ(DoorClient(silentPath, 600000).call(2, {}, out), tmv::door::DOOR_E_SHUTDOWN);
  EXPECT_EQ(silent.takeConnections(), 0);

  // A door of this very process is not outgoing: it is still called.
  service.handler = [](TestService& s) {
    s.setReturn(1);
    s.doorReturn();
  };
  serve();
  EXPECT_EQ(DoorClient(doorPath).call(1, {}, out), 0);

  // Let through again: the call reaches the door (and, unanswered, times out).
  tmv::door::setClientCallsAbandoned(false);
  EXPECT_EQ(DoorClient(silentPath, 200).call(2, {}, out), tmv::door::DOOR_E_TIMEOUT);
  EXPECT_EQ(silent.takeConnections(), 1);
}

// The call trace a benchmark replays: each outgoing call with its thread (numbered in the
// order of the threads' first calls), door, method, bytes each way and result, in the
// order the calls ended; nothing before the start or after the stop.
TEST_F(DoorTest, CallTraceRecordsEachCallsThreadBytesAndOrder) {
  service.handler = [](TestService& s) {
    if (s.getMethodID() == 2) return;  // no reply
    std::string reply;
    if (s.getParam(reply) != 0) reply.clear();
    s.setReturn(0);
    s.setReturn(reply + reply);  // a reply whose size follows the request's
    s.doorReturn();
  };
  serve();
  DoorClient client(doorPath);
  Values out;
  ASSERT_EQ(client.call(1, {std::string("before")}, out), 0);  // not traced

  tmv::door::startCallTrace();
  ASSERT_EQ(client.call(1, {std::string("a")}, out), 0);
  std::thread([&] {
    Values o;
    EXPECT_EQ(client.call(1, {std::string(100, 'b')}, o), 0);
    EXPECT_EQ(client.call(2, {}, o), tmv::door::DOOR_E_NO_REPLY);
  }).join();
  ASSERT_EQ(client.call(1, {std::string("c")}, out), 0);
  std::size_t dropped = 99;
  const std::vector<tmv::door::TracedCall> trace = tmv::door::stopCallTrace(&dropped);
  ASSERT_EQ(client.call(1, {std::string("after")}, out), 0);  // not traced

  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(trace.size(), 4u);
  const struct {
    unsigned thread, method;
    int result;
  } want[] = {{0, 1, 0}, {1, 1, 0}, {1, 2, tmv::door::DOOR_E_NO_REPLY}, {0, 1, 0}};
  for (std::size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trace[i].thread, want[i].thread);
    EXPECT_EQ(trace[i].method, want[i].method);
    EXPECT_EQ(trace[i].result, want[i].result);
    EXPECT_EQ(trace[i].path, doorPath);
  }
  // The bytes each way: 99 more request bytes, and 198 more reply bytes, for the longer text.
  EXPECT_EQ(trace[1].requestBytes, trace[0].requestBytes + 99);
  EXPECT_EQ(trace[1].replyBytes, trace[0].replyBytes + 198);
  EXPECT_GT(trace[2].replyBytes, 0u);  // the framework's DOOR_E_NO_REPLY is a reply too
  EXPECT_EQ(trace[3].requestBytes, trace[0].requestBytes);

  // A new trace numbers its threads from 0 again.
  tmv::door::startCallTrace();
  std::thread([&] {
    Values o;
    EXPECT_EQ(client.call(1, {std::string("d")}, o), 0);
  }).join();
  const std::vector<tmv::door::TracedCall> again = tmv::door::stopCallTrace();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].thread, 0u);
}

}  // namespace
}  // namespace doortest
