// Faults of the service registry and memory a caller controls.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "DoorCall.h"
#include "DoorFaults.h"
#include "DoorIo.h"
#include "DoorStats.h"
#include "Resident.h"
#include "door_fixture.h"

namespace doortest {
namespace {

// Runs `fn` on a thread and fails the whole test binary if it has not returned within
// 10 s: a destructor that waits forever must not hang the suite.
void returnsInTime(const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return (it waits forever)\n", what);
    std::_Exit(1);
  }
}

// Replies 1, then destroys itself inside its own dispatch.
class SelfDestroying : public DoorService {
 public:
  SelfDestroying() : DoorService(true) {}
  void methodDispatch() override {
    setReturn(1);
    doorReturn();
    this->~SelfDestroying();  // the storage is the test's
  }
};

TEST_F(DoorTest, ServiceDestroyedInItsOwnDispatchLeavesNothingBehind) {
  // The next service is built at the very same address.
  alignas(
      std::max_align_t) static unsigned char storage[sizeof(SelfDestroying) + sizeof(TestService)];
  auto* first = new (storage) SelfDestroying;
  {
    DoorServer s(1);
    ASSERT_EQ(s.registerObj(first, 0), 0);
    ASSERT_EQ(s.doorCreate((dir + "/first").c_str(), 0), 0);
    Values out;
    ASSERT_EQ(DoorClient(dir + "/first").call(1, {}, out), 0);
    EXPECT_TRUE(out == Values{std::int32_t{1}});
    // The service is gone: a later call is refused, not dispatched to freed memory.
    EXPECT_EQ(DoorClient(dir + "/first").call(1, {}, out), tmv::door::DOOR_E_SHUTDOWN);
  }
  auto* second = new (storage) TestService;
  second->handler = [](TestService& s) {
    s.setReturn(2);
    s.doorReturn();
  };
  {
    DoorServer s(1);
    ASSERT_EQ(s.registerObj(second, 0), 0);
    ASSERT_EQ(s.doorCreate((dir + "/second").c_str(), 0), 0);
    Values out;
    ASSERT_EQ(DoorClient(dir + "/second").call(1, {}, out), 0);
    EXPECT_TRUE(out == Values{std::int32_t{2}});
  }
  returnsInTime("the destructor of a service at a reused address",
                [second] { second->~TestService(); });
}

// Blocks each call until `gate` opens. Keeps no state of its own that a dispatch reads
// after its destructor has begun.
class Blocker : public DoorService {
 public:
  Blocker(Gate& gate, Counter& entered, Counter& finished)
      : DoorService(true), gate_(&gate), entered_(&entered), finished_(&finished) {}
  void methodDispatch() override {
    Gate& gate = *gate_;
    Counter& finished = *finished_;
    if (getMethodID() == 1) {
      entered_->add();
      gate.wait();
    }
    setReturn(0);
    doorReturn();
    finished.add();
  }

 private:
  Gate* gate_;
  Counter* entered_;
  Counter* finished_;
};

TEST_F(DoorTest, CallArrivingWhileTheServiceIsDestroyedIsRefused) {
  Gate gate;
  Counter entered, finished;
  auto blocker = std::make_unique<Blocker>(gate, entered, finished);
  const DoorService* key = blocker.get();
  DoorServer s(1);
  ASSERT_EQ(s.registerObj(blocker.get(), 0), 0);
  ASSERT_EQ(s.doorCreate(doorPath.c_str(), 0), 0);
  int heldRc = -1;
  std::thread held([&] {
    Values out;
    heldRc = DoorClient(doorPath).call(1, {}, out);
  });
  EXPECT_TRUE(entered.waitFor(1));
  std::thread destroyer([&] { blocker.reset(); });
  while (!tmv::door::serviceRetiring(key)) std::this_thread::yield();
  // The destructor waits for the held call: a new one must not reach the object.
  Values out;
  EXPECT_EQ(DoorClient(doorPath).call(2, {}, out), tmv::door::DOOR_E_SHUTDOWN);
  gate.open();
  held.join();
  destroyer.join();
  EXPECT_EQ(heldRc, 0);
  EXPECT_EQ(finished.value(), 1);
}

TEST_F(DoorTest, ServiceDestroyedFromAnotherServicesDispatchWaitsForItsCalls) {
  Gate gate;
  Counter entered, finished;
  auto victim = std::make_unique<Blocker>(gate, entered, finished);
  const DoorService* key = victim.get();
  std::atomic<bool> destroyReturned{false};
  int finishedWhenDestroyed = -1;
  Gate destroying;
  // This service's dispatch destroys the other one.
  service.handler = [&](TestService& s) {
    destroying.open();
    victim.reset();
    finishedWhenDestroyed = finished.value();
    destroyReturned = true;
    s.doorReturn();
  };
  serve();
  DoorServer other(1);
  ASSERT_EQ(other.registerObj(victim.get(), 0), 0);
  ASSERT_EQ(other.doorCreate((dir + "/victim").c_str(), 0), 0);
  int victimRc = -1;
  std::thread held([&] {
    Values out;
    victimRc = DoorClient(dir + "/victim").call(1, {}, out);
  });
  EXPECT_TRUE(entered.waitFor(1));
  std::thread destroyer([&] {
    Values out;
    EXPECT_EQ(DoorClient(doorPath).call(1, {}, out), 0);
  });
  destroying.wait();
  while (!tmv::door::serviceRetiring(key) && !destroyReturned) std::this_thread::yield();
  gate.open();
  held.join();
  destroyer.join();
  EXPECT_EQ(victimRc, 0);
  EXPECT_EQ(finishedWhenDestroyed, 1) << "the destructor returned before its call ended";
}

TEST_F(DoorTest, PartialRequestsHoldOnlyTheBytesReceived) {
  serve();
  const int conns = 16;
  const std::size_t sent = 100;
  // Each declares the largest body the limits allow and sends a little of it.
  std::string partial = header(0x44564d54, 1, 1, 1, 1, tmv::door::MAX_MESSAGE_BYTES - 20) +
                        std::string(1, '\x04') + le32(tmv::door::MAX_BYTES_VALUE) +
                        std::string(sent - 5, 'x');
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = connectTo(doorPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    fds.push_back(fd);
  }
  const std::size_t received = conns * partial.size();
  while (server->bytesBuffered() < received) std::this_thread::yield();
  // A buffer may round up; it never takes the declared length in advance.
  EXPECT_LE(server->bytesBuffered(), 2 * received + conns * 64);
  for (int fd : fds) close(fd);
  Values out;
  service.handler = [](TestService& s) { s.doorReturn(); };
  EXPECT_EQ(DoorClient(doorPath).call(1, {}, out), 0);
}

// Clients that each declare the largest request and send half of it: together they hold
// no more than the door's MAX_PENDING_REQUEST_BYTES. The requests beyond it are answered
// DOOR_E_BUSY and closed, the process grows by no more than the limit, and once the
// clients go every byte is given back, to the system too, and a large request is served.
TEST_F(DoorTest, PartialRequestsTogetherHoldAtMostTheDoorsLimit) {
  using tmv::door::MAX_PENDING_REQUEST_BYTES;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // No request expires while the flood is built, however slow the build (sanitizers).
  tmv::door::setRequestReadTimeoutMs(60000);
  struct Restore {
    ~Restore() { tmv::door::setRequestReadTimeoutMs(0); }
  } restore;
  service.handler = [](TestService& s) {
    std::string a, b;
    s.setReturn(s.getParam(a) == 0 && s.getParam(b) == 0 ? static_cast<int>(a.size() + b.size())
                                                         : -1);
    s.doorReturn();
  };
  serve();
  const int conns = 64;  // 32 MiB sent in all, four times the limit
  const std::size_t half = 512 * 1024;
  std::string partial = header(0x44564d54, 1, 1, 1, 1, tmv::door::MAX_MESSAGE_BYTES - 20) +
                        std::string(1, '\x04') + le32(tmv::door::MAX_BYTES_VALUE);
  partial.resize(half, 'x');
  const std::size_t before = tmvtest::residentBytes();

  std::vector<int> fds;
  int held = 0, busy = 0;
  for (int i = 0; i < conns; ++i) {
    const int fd = connectTo(doorPath);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const timeval limit{10, 0};  // a server that stops reading fails the test, not hangs it
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::size_t buffered = server->bytesBuffered();
    for (std::size_t at = 0; at < partial.size();) {
      const ssize_t n =
          send(fd, partial.data() + at, std::min(partial.size() - at, tmv::door::io::RECORD_BYTES),
               MSG_NOSIGNAL);
      if (n <= 0) break;  // refused: its answer says why
      at += static_cast<std::size_t>(n);
    }
    // Settled once the server holds all of it, or has answered.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        unsigned char reply[20];
        ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 20) << "connection " << i;
        EXPECT_EQ(reply[8] | reply[9] << 8 | reply[10] << 16 | reply[11] << 24,
                  tmv::door::DOOR_E_BUSY)
            << "connection " << i;
        ++busy;
        break;
      }
      if (server->bytesBuffered() >= buffered + half) {
        ++held;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connection " << i << " unsettled";
      std::this_thread::yield();
    }
    ASSERT_LE(server->bytesBuffered(), MAX_PENDING_REQUEST_BYTES) << "after connection " << i;
  }
  // The limit is used (a buffer holds at most twice its bytes), and never passed.
  EXPECT_GE(held, static_cast<int>(MAX_PENDING_REQUEST_BYTES / (2 * half)));
  EXPECT_LE(held, static_cast<int>(MAX_PENDING_REQUEST_BYTES / half));
  EXPECT_EQ(held + busy, conns);
  std::uint64_t busyCounted = 0;
  for (const auto& st : tmv::door::serverStats())
    if (st.path == doorPath) busyCounted = st.busyRefused;
  EXPECT_EQ(busyCounted, static_cast<std::uint64_t>(busy));
  // Memory: what the door holds and little more (the workers' stacks, the client's sockets).
  const std::size_t slack = 4 << 20;
  if (!tmvtest::kSanitized) {
    EXPECT_LE(tmvtest::residentBytes(), before + MAX_PENDING_REQUEST_BYTES + slack)
        << "grew by " << (tmvtest::residentBytes() - before) / 1024 << " KiB";
  }

  for (int fd : fds) close(fd);
  while (server->bytesBuffered() != 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << server->bytesBuffered() << " bytes held after every client went";
  // Given back to the system, not only to the allocator.
  while (!tmvtest::kSanitized && tmvtest::residentBytes() > before + slack) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << (tmvtest::residentBytes() - before) / 1024 << " KiB still resident after the flood";
    std::this_thread::yield();
  }
  // The room is free again for a request of the largest size.
  Values out;
  const std::string big(tmv::door::MAX_BYTES_VALUE, 'b'), more(400 * 1024, 'm');
  ASSERT_EQ(DoorClient(doorPath).call(1, {big, more}, out), 0);
  EXPECT_TRUE(out == Values{static_cast<std::int32_t>(big.size() + more.size())});
}

// The tally of the door at path, from serverStats().
tmv::door::DoorStats statsOf(const std::string& path) {
  for (auto& st : tmv::door::serverStats())
    if (st.path == path) return st;
  ADD_FAILURE() << "no stats for " << path;
  return {};
}

// Waits for `done` until the deadline; false if it passed first.
bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

using tmv::door::faults::Armed;

// Ends an injected fault however the test ends.
struct ArmFault {
  ArmFault(Armed what, int count) : what(what) { tmv::door::faults::failArms(what, count); }
  ~ArmFault() { tmv::door::faults::failArms(what, 0); }
  Armed what;
};

// An arm of the epoll set that fails is handled where it fails, never ignored: a listening
// socket is armed again by the sweep (the door does not go deaf), a connection that
// cannot be watched again is closed (its client reconnects unseen), and without the
// sweep's timer idle connections still expire. A new connection the set cannot take is
// answered busy.
TEST_F(DoorTest, FailedArmsAreHandledWhereTheyFail) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  service.handler = [](TestService& s) {
    s.setReturn(5);
    s.doorReturn();
  };
  {
    SCOPED_TRACE("listening socket");
    serve();
    ArmFault fault(Armed::LISTENING, 1);
    const int first = connectTo(doorPath);  // its accept is followed by the failed re-arm
    ASSERT_GE(first, 0);
    ASSERT_TRUE(waitUntil(deadline,
                          [] { return tmv::door::faults::armFaultsLeft(Armed::LISTENING) == 0; }));
    Values out;
    EXPECT_EQ(DoorClient(doorPath, 5000).call(1, {}, out), 0) << "the door went deaf";
    close(first);
    server.reset();
  }
  {
    SCOPED_TRACE("connection");
    // Only its failed re-arm closes it: the sweep would not before the test's deadline.
    tmv::door::setRequestReadTimeoutMs(60000);
    struct Restore {
      ~Restore() { tmv::door::setRequestReadTimeoutMs(0); }
    } restore;
    serve();
    // The door at this path counts on from the server before (counters live per path).
    const std::uint64_t base = statsOf(doorPath).connections;
    DoorClient client(doorPath, 5000);
    Values out;
    ASSERT_EQ(client.call(1, {}, out), 0);
    ASSERT_EQ(statsOf(doorPath).connections, base + 1);
    {
      ArmFault fault(Armed::CONNECTION, 1);
      ASSERT_EQ(client.call(1, {}, out), 0);  // given back after it, and not watched again
      EXPECT_TRUE(waitUntil(deadline, [&] { return statsOf(doorPath).openConnections == 0; }))
          << "a connection nobody watches stays open";
    }
    EXPECT_EQ(client.call(1, {}, out), 0);
    EXPECT_EQ(statsOf(doorPath).connections, base + 2);
    server.reset();
  }
  {
    SCOPED_TRACE("new connection");
    serve();
    const std::uint64_t busyBase = statsOf(doorPath).busyRefused;
    Values out;
    {
      ArmFault fault(Armed::CONNECTION, 1);
      const int fd = connectTo(doorPath);
      ASSERT_GE(fd, 0);
      unsigned char reply[20];
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "a connection the set cannot take got no answer";
      ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 20);
      EXPECT_EQ(reply[8] | reply[9] << 8 | reply[10] << 16 | reply[11] << 24,
                tmv::door::DOOR_E_BUSY);
      close(fd);
    }
    EXPECT_EQ(statsOf(doorPath).busyRefused, busyBase + 1);
    EXPECT_EQ(DoorClient(doorPath, 5000).call(1, {}, out), 0);
    server.reset();
  }
  {
    SCOPED_TRACE("timer");
    tmv::door::setRequestReadTimeoutMs(50);
    struct Restore {
      ~Restore() { tmv::door::setRequestReadTimeoutMs(0); }
    } restore;
    server = std::make_unique<DoorServer>(1);
    ArmFault fault(Armed::TIMER, 1 << 30);  // from the door's creation on
    ASSERT_EQ(server->registerObj(&service, 0), 0);
    ASSERT_EQ(server->doorCreate(doorPath.c_str(), 0), 0);
    const int idle = connectTo(doorPath);
    ASSERT_GE(idle, 0);
    pollfd p{idle, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "an idle connection outlived the read timeout";
    close(idle);
  }
}

}  // namespace
}  // namespace doortest
