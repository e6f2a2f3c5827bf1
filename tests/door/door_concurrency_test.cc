// Calls served at once: a blocked call does not hold up others, the concurrency cap
// answers instead of hanging, and shutdown waits for calls in progress.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DoorIo.h"
#include "UniqueFd.h"
#include "door_fixture.h"

namespace doortest {
namespace {

using DoorConcurrency = EchoDoorTest;

TEST_F(DoorConcurrency, BlockedCallDoesNotStopOthers) {
  serve();
  int blockedRc = -1;
  std::thread blocked([&] {
    Values out;
    blockedRc = DoorClient(doorPath).call(BLOCK, {std::int32_t{0}}, out);
  });
  EXPECT_TRUE(entered.waitFor(1));
  // Many threads, each with its own parameter: each caller gets its own result back, so
  // the per-call context is per thread.
  std::vector<std::thread> callers;
  std::vector<int> wrong(16, 0);
  for (int t = 0; t < 16; ++t)
    callers.emplace_back([&, t] {
      DoorClient client(doorPath);
      for (int i = 0; i < 25; ++i) {
        Values out;
        int want = t * 1000 + i;
        if (client.call(ECHO, {std::int32_t{want}}, out) != 0 ||
            !(out == Values{std::int32_t{want}}))
          ++wrong[t];
      }
    });
  for (auto& c : callers) c.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_GE(server->callsInProgress(), 1);  // the blocked one is still being served
  release.open();
  blocked.join();
  EXPECT_EQ(blockedRc, 0);
}

TEST_F(DoorConcurrency, CallBeyondCapIsRefusedNotQueued) {
  serve();
  const int cap = tmv::door::MAX_CONCURRENT_CALLS;
  std::vector<std::thread> holders;
  std::vector<int> rcs(cap, -1);
  for (int i = 0; i < cap; ++i)
    holders.emplace_back([&, i] {
      Values out;
      rcs[i] = DoorClient(doorPath).call(BLOCK, {std::int32_t{i}}, out);
    });
  EXPECT_TRUE(entered.waitFor(cap));
  Values out;
  EXPECT_EQ(DoorClient(doorPath, 60000).call(ECHO, {std::int32_t{1}}, out), tmv::door::DOOR_E_BUSY);
  release.open();
  for (auto& h : holders) h.join();
  for (int i = 0; i < cap; ++i) EXPECT_EQ(rcs[i], 0) << i;
  // Capacity is back once the calls are done.
  EXPECT_EQ(DoorClient(doorPath).call(ECHO, {std::int32_t{1}}, out), 0);
}

// A burst of concurrent calls starts a worker for each; once they are answered and the
// door has been quiet for a while, the server is back to the one worker it rests with.
TEST_F(DoorConcurrency, WorkersOfABurstEndOnceIdle) {
  serve();
  constexpr int kBurst = 12;
  std::vector<std::thread> holders;
  std::vector<int> rcs(kBurst, -1);
  for (int i = 0; i < kBurst; ++i)
    holders.emplace_back([&, i] {
      Values out;
      rcs[i] = DoorClient(doorPath).call(BLOCK, {std::int32_t{i}}, out);
    });
  EXPECT_TRUE(entered.waitFor(kBurst));
  EXPECT_GT(server->workers(), kBurst);
  release.open();
  for (auto& h : holders) h.join();
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(rcs[i], 0) << i;
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (server->workers() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->workers(), 1);
  // The one left serves, and a new burst gets its workers again.
  Values out;
  EXPECT_EQ(DoorClient(doorPath).call(ECHO, {std::int32_t{7}}, out), 0);
  EXPECT_EQ(out, Values{std::int32_t{7}});
}

TEST_F(DoorConcurrency, DestroyingServerWaitsForCallInProgress) {
  serve();
  int callRc = -1, finishedWhenDestroyed = -1;
  std::thread caller([&] {
    Values out;
    callRc = DoorClient(doorPath).call(BLOCK, {std::int32_t{9}}, out);
  });
  EXPECT_TRUE(entered.waitFor(1));
  std::thread destroyer([&] {
    server.reset();
    finishedWhenDestroyed = finished.value();
  });
  // Accepting stops first: the file goes while the call is still held.
  struct stat st;
  while (lstat(doorPath.c_str(), &st) == 0) std::this_thread::yield();
  Values out;
  EXPECT_EQ(DoorClient(doorPath).call(ECHO, {std::int32_t{1}}, out), tmv::door::DOOR_E_UNREACHABLE);
  release.open();
  caller.join();
  destroyer.join();
  EXPECT_EQ(callRc, 0);                 // the call in progress was answered
  EXPECT_EQ(finishedWhenDestroyed, 1);  // and the destructor returned only after it
  EXPECT_EQ(service.dispatches.load(), 1);
}

// A server stopped while clients keep connecting: its listening socket is closed only
// once no worker accepts on it any more (closed under an accept4, its number could be
// another file's), every connection is answered or refused, and the file goes.
TEST_F(DoorConcurrency, StoppedWhileClientsConnect) {
  sockaddr_un addr;
  socklen_t len = 0;
  ASSERT_TRUE(tmv::door::io::makeAddress(doorPath, addr, len));
  for (int round = 0; round < 20; ++round) {
    serve();
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
      clients.emplace_back([&] {
        while (!stop) {
          tmv::UniqueFd fd(::socket(AF_UNIX, tmv::door::io::SOCKET_TYPE | SOCK_CLOEXEC, 0));
          if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) ++connected;
        }
      });
    while (connected < 8) std::this_thread::yield();  // the server is accepting
    server.reset();
    stop = true;
    for (std::thread& c : clients) c.join();
    struct stat st;
    EXPECT_NE(0, lstat(doorPath.c_str(), &st)) << "round " << round;
  }
}

// A child forked while the parent's workers serve calls (and hold the server's locks now
// and then) calls the parent's door: it neither waits on a lock no thread of its own
// holds nor takes itself for the door's server.
TEST_F(DoorConcurrency, ChildForkedWhileServingCallsTheDoor) {
  serve();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      DoorClient client(doorPath);
      Values out;
      while (!stop) (void)client.call(ECHO, {std::int32_t{1}}, out);
    });
  int hung = 0, failed = 0;
  for (int i = 0; i < 50; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);  // a child stuck on an inherited lock ends by the alarm
      Values out;
      const int rc = DoorClient(doorPath).call(ECHO, {std::int32_t{7}}, out);
      _exit(rc == 0 && out.size() == 1 && std::get<std::int32_t>(out[0]) == 7 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (WIFSIGNALED(status))
      ++hung;
    else if (WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop = true;
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(0, hung);
  EXPECT_EQ(0, failed);
}

}  // namespace
}  // namespace doortest
