// Nothing the plug-in waits for may wait on a daemon for good: fini and a reset end
// promptly while the monitor keeps answering "try again", while a daemon is slow, and
// while the start-up rebuild is in its daemon calls. The 5-second bounds are the limit
// within which the daemon must stop, a correctness limit, not a speed figure.
#include <chrono>
#include <future>
#include <thread>

#include "DoorStats.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "doornames.h"
#include "harness.h"
#include "proxies.h"

namespace fruevent_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;

class StopTest : public FanTrayHarness {
 protected:
  void SetUp() override {
    FanTrayHarness::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, unitCall(2, ft));  // gone, so that an insert asks the monitor
    drain();
  }
  void TearDown() override {
    sim().clearFaults();  // a failed bound must not hang the rest of the run
    PluginHarness::TearDown();
  }

  // Blocks until the simulator has served `n` more calls of `op` than `from`, bounded.
  bool waitForCalls(platsim::Op op, std::uint64_t from, std::uint64_t n = 1) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (sim().callCount(op) < from + n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // An insert through the door whose power query answers "try again" for ever.
  std::future<int> insertWhileTheMonitorSaysTryAgain() {
    EXPECT_EQ(
        0, sim().injectFault({.op = platsim::Op::GetPowerState, .unit = ft, .tryAgain = 1000000}));
    const std::uint64_t before = sim().callCount(platsim::Op::GetPowerState);
    std::future<int> insert = std::async(std::launch::async, [this] { return unitCall(1, ft); });
    EXPECT_TRUE(waitForCalls(platsim::Op::GetPowerState, before));
    // Answered "try again", it waits 2 s before it asks once more: still running here.
    EXPECT_NE(std::future_status::ready, insert.wait_for(100ms))
        << "the insert answered instead of retrying";
    return insert;
  }
};

TEST_F(StopTest, FiniCutsTheTryAgainRetryShort) {
  std::future<int> insert = insertWhileTheMonitorSaysTryAgain();
  std::future<void> fini = std::async(std::launch::async, [this] { finiPlugin(); });
  ASSERT_EQ(std::future_status::ready, fini.wait_for(kStopLimit));
  // The insert gave up on the power query: built, counted as unpowered.
  ASSERT_EQ(std::future_status::ready, insert.wait_for(kStopLimit));
  EXPECT_EQ(0, insert.get());
  EXPECT_EQ(0, intProp(ft.vexaFruPath(), "STATE"));
}

TEST_F(StopTest, ResetBehindARetryingUnitEnds) {
  std::future<int> insert = insertWhileTheMonitorSaysTryAgain();
  std::future<int> reset = std::async(std::launch::async, [this] {
    std::vector<tmv::door::Value> results;
    int rc = call(0, {}, results);
    return rc != 0 ? rc : std::get<std::int32_t>(results.at(0));
  });
  ASSERT_EQ(std::future_status::ready, reset.wait_for(kStopLimit));
  EXPECT_EQ(0, reset.get());
  ASSERT_EQ(std::future_status::ready, insert.wait_for(kStopLimit));
  drain();
  // The reset left the skeleton and no state: the unit is learned again by an insert.
  EXPECT_EQ(nullptr, FRUStateManager::instance()->getFRUState(ft));
  EXPECT_FALSE(nodeExists(ft.vexaFruPath()));
  // Retrying still works once no reset waits: two "try again", then an answer.
  ASSERT_EQ(0, sim().injectFault({.op = platsim::Op::GetPowerState, .unit = ft, .tryAgain = 1}));
  EXPECT_EQ(0, unitCall(1, ft));
  drain();
  EXPECT_EQ(1, intProp(ft.vexaFruPath(), "STATE"));
}

TEST_F(StopTest, InitAfterFiniCallsTheDaemonsAgain) {
  finiPlugin();
  EXPECT_TRUE(tmv::door::clientCallsAbandoned());
  initPlugin();  // the monitor is live: a reset and a rebuild
  EXPECT_FALSE(tmv::door::clientCallsAbandoned());
  waitForRebuild();
  drain();
  EXPECT_EQ(1, intProp(ft.vexaFruPath(), "STATE"));
}

}  // namespace
}  // namespace fruevent_test
