// Many callers at once: every answer is a valid one, and every call is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SimControlClient.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "proxies.h"

namespace {

// Sets four power-query threads, a power toggler, a control-door client and a fan-tray hot-plugger
// on one in-process simulator at once. The threads cannot assert on exact answers because their
// calls interleave freely, so each adds what it finds wrong to the shared atomic `bad`. The exact
// totals are compared only after the joins.
TEST(SimulatorConcurrencyTest, CallersTogglersAndFaultInjectorsRunTogether) {
  simtest::TempRunDir run;
  simtest::RecordingPlugin plugin;
  DoorServer pluginServer{0};
  ASSERT_EQ(pluginServer.registerObj(&plugin, 0), 0);
  ASSERT_EQ(pluginServer.doorCreate(FRU_EVENT_DOOR, 0), 0);
  platsim::Simulator sim{platsim::defaultMachine()};
  ASSERT_EQ(sim.start(), 0);

  constexpr int CALLERS = 4, CALLS = 150;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < CALLERS; ++t) {
    threads.emplace_back([&, t] {
      PmonDataServiceProxy pmon(0, PMON_DOOR);
      for (int i = 0; i < CALLS; ++i) {
        TMVComponent c(tmv::LOC_SLOT0, (t + i) % tmv::MAX_EXP_BOARDS, tmv::TYPE_NONE);
        // Preset to a value the check below rejects, so a call that returns 0 without writing `s`
        // is counted as bad.
        tmv::OnOff s = static_cast<tmv::OnOff>(9);
        const int rc = pmon.getPowerState(c, s);
        // Powered or not, or the injected try-again answer; nothing else.
        if (!(rc == 0 && (s == tmv::ON || s == tmv::OFF)) && rc != PMON_TRY_AGAIN) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < CALLS; ++i)
      sim.setPowered(TMVComponent(tmv::LOC_SLOT0, i % tmv::MAX_EXP_BOARDS, tmv::TYPE_NONE), i % 2);
  });
  threads.emplace_back([&] {
    platsim::SimControlClient control;
    for (int i = 0; i < 30; ++i) {
      platsim::Fault f;
      f.op = platsim::Op::GetPowerState;
      f.unit = TMVComponent(tmv::LOC_SLOT0, i % tmv::MAX_EXP_BOARDS, tmv::TYPE_NONE);
      f.tryAgain = 2;
      if (control.injectFault(f) != 0) ++bad;
      if (i % 7 == 0 && control.clearFaults() != 0) ++bad;
      std::string json;
      if (control.show(json) != 0) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const TMVComponent ft(tmv::LOC_FT, i % tmv::MAX_FAN_TRAYS, tmv::TYPE_NONE);
      // The `||` skips the power-on after a failed power-off, so a failure here also lowers the
      // plug-in call total checked below.
      if (sim.hotPowerOff(ft) != 0 || sim.hotPowerOn(ft) != 0) ++bad;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // 4 callers times 150 calls gives 600; calls answered by an injected fault count as well.
  EXPECT_EQ(sim.callCount(platsim::Op::GetPowerState), std::uint64_t(CALLERS) * CALLS);
  // 20 rounds of one power-off and one power-on give 40; the toggler's setPowered calls must add
  // none.
  EXPECT_EQ(plugin.calls().size(), 40u);
  sim.stop();
}

}  // namespace
