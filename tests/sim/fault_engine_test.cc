// The fault engine on its own: which calls a fault catches, in what order its answers
// come, what replaces and removes it, its limits, and that stopping cuts a delay short.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FaultEngine.h"
#include "daemonproto.h"
#include "proxies.h"

namespace {

using platsim::Fault;
using platsim::FaultEngine;
using platsim::Op;
using platsim::UnitKind;
using platsim::UnitRef;

// Drives the fault engine directly, with no doors or simulator around it. inject files a fault
// under its operation and unit, and apply then answers a call with the matching fault's try-again
// count, then its code, or 0 when nothing matches. Every test builds its own engine, so no fault
// carries over. These two units differ only in number, which lets a test show that a fault stays
// with its own unit.
const UnitRef kPs1{UnitKind::PowerSupply, 1, -1};
const UnitRef kPs2{UnitKind::PowerSupply, 2, -1};

// Leaves the fault's own unit unset, because inject takes the resolved unit as a separate
// argument. With code, count and delay all 0 the result is the empty fault, which removes an entry
// instead of adding one.
Fault fault(Op op, int code, int tryAgain = 0, bool anyUnit = false, int delayMs = 0) {
  Fault f;
  f.op = op;
  f.code = code;
  f.tryAgain = tryAgain;
  f.anyUnit = anyUnit;
  f.delayMs = delayMs;
  return f;
}

TEST(FaultEngineTest, AFaultCatchesItsOperationAndUnitOnly) {
  FaultEngine engine;
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 42), kPs1), 0);
  struct Case {
    Op op;
    // A pointer, so that null can stand for a call that names no unit.
    const UnitRef* ref;
    int expected;
    const char* why;
  };
  const Case cases[] = {
      {Op::GetPowerState, &kPs1, 42, "the unit and operation of the fault"},
      {Op::GetPowerState, &kPs2, 0, "another unit"},
      {Op::GetBoardType, &kPs1, 0, "another operation"},
      {Op::GetPowerState, nullptr, 0, "a call naming no unit of the machine"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.apply(c.op, c.ref), c.expected) << c.why;
  // An any-unit fault catches every call of its operation, even one naming no unit.
  ASSERT_EQ(engine.inject(fault(Op::GetBoardType, 7, 0, /*anyUnit=*/true), {}), 0);
  EXPECT_EQ(engine.apply(Op::GetBoardType, &kPs2), 7);
  EXPECT_EQ(engine.apply(Op::GetBoardType, nullptr), 7);
}

TEST(FaultEngineTest, TryAgainComesFirstForItsCountThenTheCode) {
  FaultEngine engine;
  // With count 2 and code 42, four calls answer try-again, try-again, 42, 42: each try-again uses
  // up one of the count, while the code is not used up.
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 42, /*tryAgain=*/2), kPs1), 0);
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), PMON_TRY_AGAIN);
  EXPECT_EQ(engine.faults().at(0).fault.tryAgain, 1) << "the count shown is the one left";
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), PMON_TRY_AGAIN);
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 42);
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 42) << "a code lasts";
  // A try-again count alone ends in success.
  ASSERT_EQ(engine.inject(fault(Op::GetBoardType, 0, 1), kPs1), 0);
  EXPECT_EQ(engine.apply(Op::GetBoardType, &kPs1), PMON_TRY_AGAIN);
  EXPECT_EQ(engine.apply(Op::GetBoardType, &kPs1), 0);
}

TEST(FaultEngineTest, ReinjectingReplacesAndAnEmptyFaultRemoves) {
  FaultEngine engine;
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 5), kPs1), 0);
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 6), kPs1), 0);
  // Operation and unit together identify an entry, so the second inject overwrote code 5 with 6
  // and did not queue behind it.
  ASSERT_EQ(engine.faults().size(), 1u);
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 6);
  // The unit's fault and an any-unit fault on the same operation are two faults.
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 9, 0, true), {}), 0);
  EXPECT_EQ(engine.faults().size(), 2u);
  // Code, count and delay are all 0 here, so this takes out the entry holding 6 and leaves the
  // any-unit entry holding 9.
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 0), kPs1), 0);
  ASSERT_EQ(engine.faults().size(), 1u);
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 9) << "only the any-unit fault is left";
  engine.clear();
  EXPECT_TRUE(engine.faults().empty());
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 0);
}

TEST(FaultEngineTest, LimitsAreRefusedAndChangeNothing) {
  using tmv::proto::D_E_ARGUMENT;
  FaultEngine engine;
  const struct {
    Fault f;
    const char* why;
  } refused[] = {
      {fault(Op::GetPowerState, 0, 0, false, platsim::MAX_FAULT_DELAY_MS + 1), "delay too long"},
      {fault(Op::GetPowerState, 0, 0, false, -1), "negative delay"},
      {fault(Op::GetPowerState, 0, -1), "negative count"},
      {fault(Op::GetPowerState, 0, platsim::MAX_FAULT_TRY_AGAIN + 1), "count too large"},
  };
  // All four go to the same engine, so the emptiness check afterwards covers every refusal at
  // once.
  for (const auto& c : refused) EXPECT_EQ(engine.inject(c.f, kPs1), D_E_ARGUMENT) << c.why;
  EXPECT_TRUE(engine.faults().empty());
  // MAX_FAULTS faults fit; one more is refused, but replacing one still works.
  for (std::size_t i = 0; i < platsim::MAX_FAULTS; ++i)
    ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 1),
                            UnitRef{UnitKind::Slot0, static_cast<int>(i), -1}),
              0);
  // This operation and unit have no entry yet, so it would need a new slot in the full table; the
  // next call reuses the entry of Slot0 0 and leaves the size unchanged.
  EXPECT_EQ(engine.inject(fault(Op::GetBoardType, 1), kPs1), D_E_ARGUMENT);
  EXPECT_EQ(engine.inject(fault(Op::GetPowerState, 3), UnitRef{UnitKind::Slot0, 0, -1}), 0);
  EXPECT_EQ(engine.faults().size(), platsim::MAX_FAULTS);
}

TEST(FaultEngineTest, StopCutsADelayShortUntilRestart) {
  FaultEngine engine;
  ASSERT_EQ(
      engine.inject(fault(Op::GetPowerState, 42, 0, false, platsim::MAX_FAULT_DELAY_MS), kPs1), 0);
  const auto start = std::chrono::steady_clock::now();
  int answer = 0;
  std::thread delayed([&] { answer = engine.apply(Op::GetPowerState, &kPs1); });
  // The thread may not have reached apply yet. Either order passes, because stop both wakes a
  // waiting call and stays in force for later ones until restart.
  engine.stop();
  // `answer` is a plain int, so it may be read only after the join.
  delayed.join();
  EXPECT_EQ(answer, 42) << "a cut-short call still answers the fault";
  // An uncut delay would take at least the full maximum; half of it leaves ample room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(platsim::MAX_FAULT_DELAY_MS / 2));
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 42) << "stopped: no delay at all";
  engine.restart();
  // Replaces the maximum-length delay with 50 ms; otherwise the next apply could wait the full
  // maximum. A slow machine only lengthens the wait, so the lower bound below still holds.
  ASSERT_EQ(engine.inject(fault(Op::GetPowerState, 42, 0, false, 50), kPs1), 0);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.apply(Op::GetPowerState, &kPs1), 42);
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(50))
      << "restarted: delays apply again";
}

}  // namespace
