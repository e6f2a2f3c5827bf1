// The tree reset against concurrent events: threads insert, power and remove units of
// every lock group while resets run, and event completions finish power-ons. Under
// AddressSanitizer a state deleted while in use fails the run; under ThreadSanitizer
// so does any unguarded access. Bounded in iterations, so in time.

#include <atomic>
#include <chrono>
#include <thread>

#include "state_fixture.h"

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

TEST_F(ResetStressTest, ResetsNeverDeleteAStateInUse) {
  startEmpty();
  for (const TMVComponent& c : units()) {
    ASSERT_EQ(0, sim().setPresent(c, true)) << c.msgString();
    // A card's power is its board's.
    if (c.typeCode < tmv::TYPE_C3V || c.typeCode > tmv::TYPE_PAROLI) {
      ASSERT_EQ(0, sim().setPowered(c, true)) << c.msgString();
    }
  }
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

  // A final reset leaves no state behind and a fresh skeleton.
  ASSERT_EQ(0, tree()->destroyFRUTree());
  drain();
  for (const TMVComponent& c : units()) EXPECT_EQ(nullptr, state(c)) << c.msgString();
  EXPECT_TRUE(nodeExists("/frutree"));
}

}  // namespace
}  // namespace state_test
