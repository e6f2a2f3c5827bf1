// The start-up rebuild against the in-process simulator: what it learns of a machine, what
// absent units hide, and how its failures stay within one thread.
#include <filesystem>

#include "FRUState.h"
#include "FRUTree.h"
#include "Machine.h"
#include "harness.h"
#include "msgcat.h"
#include "proxies.h"

namespace fruevent_test {
namespace {

using platsim::Op;

class RebuildTest : public PluginHarness {
 protected:
  // Runs a whole rebuild over `m` and waits for it and its events.
  void rebuild(const platsim::Machine& m) {
    ASSERT_EQ(0, startSimulator(m));
    initPlugin();
    waitForRebuild();
    drain();
  }
  bool known(TMVComponent c) { return FRUStateManager::instance()->getFRUState(c) != nullptr; }
  std::uint64_t presenceQueries() { return sim().callCount(Op::GetDevPresence); }

  // Units outside the expanders: 8 fan trays, 6 power supplies, 2 x (CSB, SC, SCPER).
  static constexpr std::uint64_t kNonExpanderQueries = 20;
  // Per expander: its board and both slots.
  static constexpr std::uint64_t kExpanderQueries = 3;
};

std::vector<TMVComponent> units(const tmv::Slot1Types& types = tmv::defaultSlot1Types()) {
  std::vector<TMVComponent> out;
  for (const TMVComponent& c : tmv::machineComponents(types))
    if (tmv::isUnit(c)) out.push_back(c);
  return out;
}

TEST_F(RebuildTest, FullyPopulatedMachineIsLearnedByOneThreadPerShare) {
  rebuild(platsim::defaultMachine());
  EXPECT_EQ(19u, sim().callCount(Op::GetDevicePresData));
  // Each component queried exactly once: no share examined twice, none skipped.
  EXPECT_EQ(kNonExpanderQueries + 18 * kExpanderQueries, presenceQueries());
  for (TMVComponent c : units()) EXPECT_TRUE(known(c)) << c.msgString();
  EXPECT_TRUE(messages(FRUEVENT_GET_DEV_PRES_FAILED).empty());
}

TEST_F(RebuildTest, FullyPopulatedMachineBuildsEveryNodeAndState) {
  if (!std::filesystem::exists(std::string(TMV_TEST_SYSROOT) + VEXAFRUTREE_CONFIGFILE))
    GTEST_SKIP() << "no staged configuration under " << TMV_TEST_SYSROOT;
  rebuild(platsim::defaultMachine());
  for (const TMVComponent& c : tmv::machineComponents()) {
    std::string fru = c.vexaFruPath(), loc = fru.substr(0, fru.rfind('/'));
    SCOPED_TRACE(fru);
    EXPECT_TRUE(nodeExists(fru));
    EXPECT_EQ(1, intProp(loc, "STATE"));
    if (tmv::isUnit(c)) {
      EXPECT_EQ(1, intProp(fru, "STATE"));
    }
  }
  EXPECT_TRUE(messages().empty()) << messages().front().text;
}

TEST_F(RebuildTest, AbsentUnitsHideExactlyTheirChildren) {
  platsim::Machine m = platsim::defaultMachine();
  m.expanders[3].board.present = false;        // hides both slots and the cards
  m.expanders[5].slot1.present = false;        // hides the cards (hPCI in the default machine)
  m.expanders[7].slot1.type = tmv::TYPE_MCPU;  // an MCPU board carries no cards
  m.csbs[1].present = false;                   // hides SC 1 and SCPER 1
  m.expanders[8].slot1.cassettes[1].present = false;  // only this card is skipped
  ASSERT_EQ(tmv::TYPE_WPCI, tmv::defaultSlot1Type(8));
  m.expanders[8].slot1.paroli[1].present = false;
  rebuild(m);

  EXPECT_EQ(kNonExpanderQueries - 2 + 18 * kExpanderQueries - 2, presenceQueries());
  tmv::Slot1Types types = tmv::defaultSlot1Types();
  types[5] = tmv::TYPE_NONE;
  types[7] = tmv::TYPE_MCPU;
  for (TMVComponent c : units(types)) {
    bool hidden =
        (c.number == 3 && (c.location == tmv::LOC_EXB || c.location == tmv::LOC_SLOT0 ||
                           c.location == tmv::LOC_SLOT1)) ||
        (c.number == 1 && (c.location == tmv::LOC_CSB || c.location == tmv::LOC_SC ||
                           c.location == tmv::LOC_SCPER)) ||
        (c.number == 8 && c.location == tmv::LOC_SLOT1 && c.typeCode == 34) ||
        (c.number == 8 && c.location == tmv::LOC_SLOT1 && c.typeCode == 36 && c.unitIndex == 1);
    EXPECT_EQ(!hidden, known(c)) << c.msgString();
  }
  TMVComponent slot1(tmv::LOC_SLOT1, 5, tmv::TYPE_HPCI);
  EXPECT_FALSE(known(slot1));
  for (TMVComponent card : tmv::cardComponents(5, tmv::TYPE_HPCI)) EXPECT_FALSE(known(card));
}

TEST_F(RebuildTest, FailedPresenceSnapshotStopsOnlyItsOwnThread) {
  platsim::Machine m = platsim::defaultMachine();
  ASSERT_EQ(0, startSimulator(m));
  platsim::Fault f;
  f.op = Op::GetDevicePresData;
  f.anyUnit = true;
  f.tryAgain = 1;  // exactly one of the nineteen snapshots fails
  sim().injectFault(f);
  initPlugin();
  waitForRebuild();
  drain();

  auto failed = messages(FRUEVENT_GET_DEV_PRES_FAILED);
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{std::int64_t{PMON_TRY_AGAIN}}}, failed[0].args);
  std::uint64_t q = presenceQueries();
  const std::uint64_t all = kNonExpanderQueries + 18 * kExpanderQueries;
  ASSERT_TRUE(q == all - kNonExpanderQueries || q == all - kExpanderQueries) << q;
  if (q == all - kNonExpanderQueries) {
    for (TMVComponent c : units())
      EXPECT_EQ(c.location != tmv::LOC_FT && c.location != tmv::LOC_PS &&
                    c.location != tmv::LOC_CSB && c.location != tmv::LOC_SC &&
                    c.location != tmv::LOC_SCPER,
                known(c))
          << c.msgString();
  } else {
    int missing = -1;
    for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e)
      if (!known(TMVComponent(tmv::LOC_EXB, e, tmv::TYPE_EXB))) missing = e;
    ASSERT_GE(missing, 0);
    for (TMVComponent c : units())
      if (c.location == tmv::LOC_FT || c.location == tmv::LOC_PS || c.number != missing) {
        EXPECT_TRUE(known(c)) << c.msgString();
      }
  }
}

TEST_F(RebuildTest, FailedComponentQueriesCountAsAbsent) {
  platsim::Machine m = platsim::defaultMachine();
  ASSERT_EQ(0, startSimulator(m));
  platsim::Fault presence;
  presence.op = Op::GetDevPresence;
  presence.unit = TMVComponent(tmv::LOC_EXB, 2, tmv::TYPE_NONE);
  presence.code = 5;
  sim().injectFault(presence);
  platsim::Fault type;
  type.op = Op::GetComponentType;
  type.unit = TMVComponent(tmv::LOC_CSB, 0, tmv::TYPE_NONE);
  type.code = 6;
  sim().injectFault(type);
  initPlugin();
  waitForRebuild();
  drain();

  auto pres = messages(FRUEVENT_BOARD_PRESENCE_FAILED);
  ASSERT_EQ(1u, pres.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{TMVComponent(tmv::LOC_EXB, 2, tmv::TYPE_NONE).slotID()}},
            pres[0].args);
  auto typ = messages(FRUEVENT_BOARD_TYPE_FAILED);
  ASSERT_EQ(1u, typ.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{TMVComponent(tmv::LOC_CSB, 0, tmv::TYPE_NONE).slotID()}},
            typ[0].args);
  EXPECT_FALSE(known(TMVComponent(tmv::LOC_SLOT0, 2, tmv::TYPE_CPU)));
  EXPECT_FALSE(known(TMVComponent(tmv::LOC_SC, 0, tmv::TYPE_SC)));
  EXPECT_TRUE(known(TMVComponent(tmv::LOC_SC, 1, tmv::TYPE_SC)));
}

}  // namespace
}  // namespace fruevent_test
