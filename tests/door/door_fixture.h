// A door served from a temporary directory by a service whose behaviour each test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"
#include "door.h"

namespace doortest {

using tmv::door::DoorClient;
using tmv::door::Value;
using Values = std::vector<Value>;

// How long a test waits for anything a gate or counter stands for. Passed, the wait
// fails the test with a message and returns, so a regression fails instead of hanging.
inline constexpr std::chrono::seconds WAIT_LIMIT{20};

// Opens once, wakes every waiter, never closes again.
class Gate {
 public:
  void open();
  // Until open() (or WAIT_LIMIT: the test fails). May be called on any thread.
  void wait();

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events; waiters wait for a count.
class Counter {
 public:
  void add();
  // Until the count reaches n; false, with the test failed, when WAIT_LIMIT passes.
  bool waitFor(int n);
  int value();

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  int n_ = 0;
};

// A service that runs `handler` on each call, with the protected accessors exposed.
class TestService : public DoorService {
 public:
  TestService() : DoorService(true) {}
  void methodDispatch() override;
  tmv::door::AccessTable accessTable() const override { return access; }

  std::function<void(TestService&)> handler;
  tmv::door::AccessTable access;  // set before serve(); none: root and this user only
  std::atomic<int> dispatches{0};

  using DoorService::doorReturn;
  using DoorService::getMethodID;
  using DoorService::getParam;
  using DoorService::setReturn;
};

class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts serving `service` at `doorPath`.
  void serve();

  std::unique_ptr<tmvtest::TempDir> tmp;  // removed with everything in it, however the test ends
  std::string dir;
  std::string doorPath;
  TestService service;
  std::unique_ptr<DoorServer> server;
};

// A door whose calls reply with their int parameter; a call of BLOCK first waits until
// `release` opens. `entered` counts the calls of BLOCK that reached the wait, `finished`
// the calls that have replied.
class EchoDoorTest : public DoorTest {
 protected:
  static constexpr unsigned BLOCK = 1;  // waits for `release`, then replies like ECHO
  static constexpr unsigned ECHO = 2;   // replies with its int parameter

  void SetUp() override;

  Gate release;
  Counter entered;
  Counter finished;
};

// Sends raw bytes to the door at path, in records of the door's size (then ends the request
// side when `finish`), and
// returns the status of the reply, or -1 when the server sent no reply.
int rawCall(const std::string& path, const std::string& bytes, bool finish = true);

// A socket connected to the door at `path`, or -1.
int connectTo(const std::string& path);

// A socket listening at `path` with `backlog` (nobody accepts on it but its owner), or -1.
int listenAt(const std::string& path, int backlog);

// Leaves a socket file at `path` that nobody serves (its server is gone).
bool makeStaleSocket(const std::string& path);

// A request header as the wire format lays it out.
std::string header(std::uint32_t magic, std::uint16_t version, std::uint16_t kind,
                   std::uint32_t code, std::uint32_t count, std::uint32_t length);
std::string le32(std::uint32_t v);

}  // namespace doortest
