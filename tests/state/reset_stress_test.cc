// The tree reset against concurrent events: threads insert, power and remove units of
// every lock group while resets run, and event completions finish power-ons. Under
// AddressSanitizer a state deleted while in use fails the run; under ThreadSanitizer
// so does any unguarded access. Bounded in iterations, so in time.
//
// Then the end state: once the storm and the faults are over and the platform announces
// every unit again (insert, power on), the tree must be the whole powered machine. A
// failed insert that left a state behind would answer "already inserted" and leave its
// unit out, so the storm does not end in a reset, which would hide exactly that.

#include <atomic>
#include <chrono>
#include <thread>

#include "expected_tree.h"
#include "state_fixture.h"
#include "treejson.h"

namespace state_test {
namespace {

class ResetStressTest : public StateTest {};

// One unit of every lock group, and a few sharing one.
std::vector<TMVComponent> units() {
  const int h = exbWith(tmv::TYPE_HPCI);
  return {
      fanTray(0),
      fanTray(3),
      component(tmv::LOC_PS, 1),
      csb(0),
      component(tmv::LOC_SC, 0, tmv::TYPE_SC),
      csb(1),
      component(tmv::LOC_SCPER, 1, tmv::TYPE_SCPER),
      exb(h),
      slot1(h),
      firstCard(h),
      exb(7),
      cpu(7),
      exb(16),
      cpu(16),
  };
}

// Every difference between "/frutree" and the fully learned, powered machine.
std::vector<std::string> differencesFromTheMachine() {
  vexa::NodeView view;
  if (vexa::snapshot("/frutree", view) != 0) return {"no /frutree"};
  return e2e::MachineModel().compare(vexad::nodeToJson(view));
}

TEST_F(ResetStressTest, ResetsNeverDeleteAStateInUseAndTheTreeConverges) {
  startEmpty(platsim::defaultMachine());  // every unit present and powered, learned
  ASSERT_EQ(std::vector<std::string>{}, differencesFromTheMachine());
  constexpr int kWorkers = 4;
  constexpr int kRounds = 4;
  constexpr int kResets = 8;

  // Bounded in time as well, for slow machines under ThreadSanitizer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> workersDone{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::vector<TMVComponent> mine = units();
      for (int r = 0; r < kRounds && std::chrono::steady_clock::now() < deadline; ++r) {
        for (std::size_t i = 0; i < mine.size(); ++i) {
          TMVComponent c = mine[(i + static_cast<std::size_t>(w)) % mine.size()];
          // Results vary with the interleaving (a unit may be gone, or its tree reset);
          // what matters is that nothing crashes or races.
          (void)tree()->insertFRU(c);
          (void)tree()->poweroffFRU(c);
          (void)tree()->poweronFRU(c);
          if ((r + w) % 3 == 0) (void)tree()->removeFRU(c);
        }
      }
      ++workersDone;
    });
  }
  std::thread resetter([&] {
    for (int i = 0; i < kResets && workersDone.load() < kWorkers; ++i)
      (void)tree()->destroyFRUTree();
  });
  // Door calls too: readiness queries and a reset through method 0.
  std::thread door([&] {
    for (int i = 0; i < 20; ++i) {
      std::vector<tmv::door::Value> results;
      (void)call(5, {static_cast<std::int32_t>(tmv::LOC_EXB), std::uint32_t{7}}, results);
      if (i == 10) (void)call(0, {}, results);
    }
  });
  for (auto& t : workers) t.join();
  resetter.join();
  door.join();
  drain();

  // After the last reset, builds fail for a while (a daemon's file unreadable): the
  // inserts report it and must leave nothing that outlives the fault.
  vexa::injectFault({vexa::Op::ParseConfigFile, PTREE_EPARSE, 0, 4, FANTRAY_CONFIGFILE});
  vexa::injectFault({vexa::Op::ParseConfigFile, PTREE_EPARSE, 0, 4, CPU_CONFIGFILE});
  for (const TMVComponent& c : units()) {
    TMVComponent u = c;
    (void)tree()->removeFRU(u);
    (void)tree()->insertFRU(u);
  }
  drain();
  vexa::clearFaults();

  // The faults are over; the platform announces every unit again, parents first.
  const e2e::MachineModel machine;
  for (const TMVComponent& c : machine.units()) {
    TMVComponent u = c;
    EXPECT_EQ(0, tree()->insertFRU(u)) << u.msgString();
    u = c;
    EXPECT_EQ(0, tree()->poweronFRU(u)) << u.msgString();
  }
  drain();
  std::vector<std::string> diffs = differencesFromTheMachine();
  EXPECT_TRUE(diffs.empty()) << diffs.size()
                             << " differences, the first: " << (diffs.empty() ? "" : diffs.front());

  // A reset still leaves no state behind and a fresh skeleton.
  ASSERT_EQ(0, tree()->destroyFRUTree());
  drain();
  for (const TMVComponent& c : units()) EXPECT_EQ(nullptr, state(c)) << c.msgString();
  EXPECT_TRUE(nodeExists("/frutree"));
}

}  // namespace
}  // namespace state_test
