// Every proxy operation against the in-process simulator, and the failures a caller must
// see as codes: a daemon that is down, one that is slow past the timeout, and the monitor's
// "try again" answer.
#include <gtest/gtest.h>

#include <set>

#include "Expanders.h"
#include "Machine.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "daemonproto.h"
#include "proxies.h"

namespace {

using tmv::door::DOOR_E_TIMEOUT;
using tmv::door::DOOR_E_UNREACHABLE;

TMVComponent unit(tmv::TMVComponentLocation_t loc, int n,
                  tmv::TMVComponentType_t t = tmv::TYPE_NONE) {
  return TMVComponent(loc, n, t);
}

TMVComponent card(int exb, tmv::TMVComponentType_t type, int position) {
  TMVComponent c(tmv::LOC_SLOT1, exb, type);
  c.unitIndex = static_cast<signed char>(position);
  c.parentType = tmv::defaultSlot1Type(exb);
  return c;
}

// The first expander of the default machine whose slot-1 board has `type`.
int expanderWith(tmv::TMVComponentType_t type) {
  if (const int e = tmvtest::expanderWith(type); e >= 0) return e;
  ADD_FAILURE() << "no expander with slot-1 type " << type;
  return 0;
}

using ProxyTest = simtest::RunningSimulator;

TEST_F(ProxyTest, PresenceSnapshotFollowsEachBoardsCardTable) {
  // Knock out one cassette and one Paroli card to see the snapshot follow the machine.
  const int wpci = expanderWith(tmv::TYPE_WPCI);
  const int hpci = expanderWith(tmv::TYPE_HPCI);
  ASSERT_EQ(sim.setPresent(card(hpci, tmv::TYPE_C5V, 1), false), 0);  // presence slot 3
  ASSERT_EQ(sim.setPresent(card(wpci, tmv::TYPE_PAROLI, 0), false), 0);

  Config config;
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  ASSERT_EQ(pmon.getDevicePresData(config), 0);
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    const tmv::TMVComponentType_t board = tmv::defaultSlot1Type(e);
    // Cassette slots each board type carries: hPCI and both hPCIX 4, wPCI 2, MCPU none.
    const int cassettes = board == tmv::TYPE_MCPU ? 0 : board == tmv::TYPE_WPCI ? 2 : 4;
    const int paroli = board == tmv::TYPE_WPCI ? 2 : 0;
    for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s) {
      const bool expected = s < cassettes && !(e == hpci && s == 3);
      EXPECT_EQ(config.getHPCassettePresence(e, s) == 0, expected) << "exb " << e << " slot " << s;
    }
    for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s) {
      const bool expected = s < paroli && !(e == wpci && s == 0);
      EXPECT_EQ(config.getParoliCardPresence(e, s) == 0, expected) << "exb " << e << " slot " << s;
    }
  }
}

TEST_F(ProxyTest, PowerStateReportsTheSimulatedPower) {
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  TMVComponent ft = unit(tmv::LOC_FT, 3);
  tmv::OnOff state = tmv::OFF;
  ASSERT_EQ(pmon.getPowerState(ft, state), 0);
  EXPECT_EQ(state, tmv::ON);

  ASSERT_EQ(sim.setPowered(ft, false), 0);
  ASSERT_EQ(pmon.getPowerState(ft, state), 0);
  EXPECT_EQ(state, tmv::OFF);

  // A unit the machine does not have is an error, and the state is left alone.
  TMVComponent none = unit(tmv::LOC_FT, tmv::MAX_FAN_TRAYS);
  state = tmv::ON;
  EXPECT_EQ(pmon.getPowerState(none, state), tmv::proto::D_E_NO_DEVICE);
  EXPECT_EQ(state, tmv::ON);
}

TEST_F(ProxyTest, BoardTypeOfPowerSuppliesAndCassettes) {
  FRUDataProxy sepd(0, SEPD_DOOR);
  ASSERT_EQ(sim.setBoardType(unit(tmv::LOC_PS, 2), tmv::TYPE_PS_B), 0);
  TMVComponent ps = unit(tmv::LOC_PS, 2);
  ASSERT_EQ(sepd.getBoardType(ps), 0);
  EXPECT_EQ(ps.typeCode, tmv::TYPE_PS_B);

  // On an hPCIX board a 3.3V cassette reports 33, or 35 once it is a "3.3V-X" one.
  const int hpcix = expanderWith(tmv::TYPE_HPCIX);
  TMVComponent cass = card(hpcix, tmv::TYPE_C3V, 2);
  ASSERT_EQ(sepd.getBoardType(cass), 0);
  EXPECT_EQ(cass.typeCode, tmv::TYPE_C3V);
  ASSERT_EQ(sim.setBoardType(card(hpcix, tmv::TYPE_C3V, 2), tmv::TYPE_C3VX), 0);
  cass = card(hpcix, tmv::TYPE_C3V, 2);
  ASSERT_EQ(sepd.getBoardType(cass), 0);
  EXPECT_EQ(cass.typeCode, tmv::TYPE_C3VX);

  // An absent power supply has no SEEPROM to read: an error, the type untouched.
  ASSERT_EQ(sim.setPresent(unit(tmv::LOC_PS, 4), false), 0);
  TMVComponent gone = unit(tmv::LOC_PS, 4);
  EXPECT_NE(sepd.getBoardType(gone), 0);
  EXPECT_EQ(gone.typeCode, tmv::TYPE_NONE);
}

TEST_F(ProxyTest, PurgesAreRecordedInOrder) {
  FRUContainerProxy sepd(1, SEPD_DOOR);
  EXPECT_EQ(sepd.purgeSeepromInfo(0x05000001u), 0);
  EXPECT_EQ(sepd.purgeSeepromInfo(0x01000002u), 0);
  EXPECT_EQ(sepd.purgeSeepromInfo(0x05000001u), 0);
  EXPECT_EQ(sim.purges(), (std::vector<unsigned>{0x05000001u, 0x01000002u, 0x05000001u}));
}

TEST_F(ProxyTest, DevicePresenceAndComponentType) {
  const int mcpu = expanderWith(tmv::TYPE_MCPU);
  DevPresentProxy ioxd(tmv::proto::DEV_PRESENT_ID, IOXD_DOOR, nullptr);
  TMVComponent board = unit(tmv::LOC_SLOT1, mcpu);
  bool present = false;
  ASSERT_EQ(ioxd.getDevPresence(board, present), 0);
  EXPECT_TRUE(present);
  ASSERT_EQ(board.initTMVComponentType(), 0);
  EXPECT_EQ(board.typeCode, tmv::TYPE_MCPU);

  // Absent: presence false, and the type TYPE_NONE (a successful answer).
  ASSERT_EQ(sim.setPresent(unit(tmv::LOC_SLOT1, mcpu), false), 0);
  TMVComponent again = unit(tmv::LOC_SLOT1, mcpu, tmv::TYPE_MCPU);
  ASSERT_EQ(ioxd.getDevPresence(again, present), 0);
  EXPECT_FALSE(present);
  ASSERT_EQ(again.initTMVComponentType(), 0);
  EXPECT_EQ(again.typeCode, tmv::TYPE_NONE);

  // The hardware access daemon answers presence only to its own object id.
  DevPresentProxy wrongId(1, IOXD_DOOR, nullptr);
  present = true;
  EXPECT_EQ(wrongId.getDevPresence(board, present), tmv::proto::D_E_OBJECT);
  EXPECT_TRUE(present);
}

TEST_F(ProxyTest, SeepromReadsAnswerPerModule) {
  const int cpu = 6;
  const int mcpu = expanderWith(tmv::TYPE_MCPU);
  ASSERT_EQ(sim.setSeepromAnswers(cpu, 0b10100101, 0x80000001u), 0);
  ASSERT_EQ(sim.setMcatAnswers(mcpu, 0b0110), 0);
  Slot0CSRProxy slot0(tmv::proto::SLOT0_CSR_ID_BASE + cpu, IOXD_DOOR);
  Slot1CSRProxy slot1(tmv::proto::SLOT1_CSR_ID_BASE + mcpu, IOXD_DOOR);
  char buf[10];
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(slot0.readLocalSeeprom(i, 0, buf, sizeof buf) == 0, ((0b10100101 >> i) & 1) != 0)
        << "E-cache " << i;
  for (int j = 0; j < 32; ++j)
    EXPECT_EQ(slot0.readDIMMSeeprom(j, 0, buf, sizeof buf) == 0, j == 0 || j == 31) << "DIMM " << j;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(slot1.readMcatSeeprom(i, 0, buf, sizeof buf) == 0, i == 1 || i == 2) << "Mcat " << i;

  // Another expander's board is addressed by its own object id and still answers fully.
  Slot0CSRProxy other(tmv::proto::SLOT0_CSR_ID_BASE + cpu + 1, IOXD_DOOR);
  EXPECT_EQ(other.readLocalSeeprom(1, 0, buf, sizeof buf), 0);
  // An unpowered board's SEEPROMs do not answer.
  ASSERT_EQ(sim.setPowered(unit(tmv::LOC_SLOT0, cpu + 1), false), 0);
  EXPECT_EQ(other.readLocalSeeprom(1, 0, buf, sizeof buf), tmv::proto::D_E_NO_ANSWER);
  // A length the daemon would refuse is refused before any call.
  const auto before = sim.callCount(platsim::Op::ReadLocalSeeprom);
  EXPECT_EQ(slot0.readLocalSeeprom(0, 0, buf, -1), tmv::E_INVALID);
  EXPECT_EQ(slot0.readLocalSeeprom(0, 0, nullptr, 10), tmv::E_INVALID);
  EXPECT_EQ(sim.callCount(platsim::Op::ReadLocalSeeprom), before);
}

TEST_F(ProxyTest, SeepromBytesAreCopiedUpToTheLength) {
  Slot0CSRProxy slot0(tmv::proto::SLOT0_CSR_ID_BASE + 0, IOXD_DOOR);
  char a[10], b[10];
  std::fill(std::begin(a), std::end(a), 'x');
  std::fill(std::begin(b), std::end(b), 'x');
  ASSERT_EQ(slot0.readLocalSeeprom(0, 0, a, 10), 0);
  ASSERT_EQ(slot0.readLocalSeeprom(1, 0, b, 10), 0);
  EXPECT_NE(std::string(a, 10), std::string(b, 10)) << "modules answer their own contents";
  // A read at the end of the image copies fewer bytes and leaves the rest alone.
  char tail[10];
  std::fill(std::begin(tail), std::end(tail), 'x');
  ASSERT_EQ(slot0.readLocalSeeprom(0, tmv::proto::SEEPROM_IMAGE_BYTES - 4, tail, 10), 0);
  EXPECT_EQ(std::string(tail + 4, 6), "xxxxxx");
}

// A daemon that is not running: every operation fails at once (the long timeout makes a
// wait obvious) and leaves its out-parameters alone.
TEST(ProxyDownTest, EveryOperationFailsAndLeavesOutputsAlone) {
  simtest::TempRunDir run;
  simtest::ScopedEnv timeout("TMV_DOOR_TIMEOUT_MS", "60000");
  TMVComponent c = unit(tmv::LOC_SLOT1, 2, tmv::TYPE_HPCI);
  const TMVComponent original = c;

  PmonDataServiceProxy pmon(0, PMON_DOOR);
  Config config;
  config.setHPCassettePresence(0, 0, 0);
  EXPECT_EQ(pmon.getDevicePresData(config), DOOR_E_UNREACHABLE);
  EXPECT_EQ(config.getHPCassettePresence(0, 0), 0);
  tmv::OnOff state = tmv::OFF;
  EXPECT_EQ(pmon.getPowerState(c, state), DOOR_E_UNREACHABLE);
  EXPECT_EQ(state, tmv::OFF);

  EXPECT_EQ(FRUDataProxy(0, SEPD_DOOR).getBoardType(c), DOOR_E_UNREACHABLE);
  EXPECT_EQ(FRUContainerProxy(1, SEPD_DOOR).purgeSeepromInfo(1), DOOR_E_UNREACHABLE);
  bool present = true;
  EXPECT_EQ(DevPresentProxy(738, IOXD_DOOR, nullptr).getDevPresence(c, present),
            DOOR_E_UNREACHABLE);
  EXPECT_TRUE(present);
  EXPECT_EQ(c.initTMVComponentType(), DOOR_E_UNREACHABLE);
  EXPECT_EQ(c, original);
  char buf[10] = {};
  EXPECT_EQ(Slot0CSRProxy(632, IOXD_DOOR).readLocalSeeprom(0, 0, buf, 10), DOOR_E_UNREACHABLE);
  EXPECT_EQ(Slot0CSRProxy(632, IOXD_DOOR).readDIMMSeeprom(0, 0, buf, 10), DOOR_E_UNREACHABLE);
  EXPECT_EQ(Slot1CSRProxy(650, IOXD_DOOR).readMcatSeeprom(0, 0, buf, 10), DOOR_E_UNREACHABLE);
  // A null door name cannot be served by anybody.
  EXPECT_NE(PmonDataServiceProxy(0, nullptr).getPowerState(c, state), 0);
}

TEST_F(ProxyTest, SlowDaemonGivesTimeoutAndOthersAreServed) {
  simtest::ScopedEnv timeout("TMV_DOOR_TIMEOUT_MS", "100");
  platsim::Fault slow;
  slow.op = platsim::Op::GetPowerState;
  slow.unit = unit(tmv::LOC_PS, 1);
  slow.delayMs = 30000;  // cut short when the simulator stops
  ASSERT_EQ(sim.injectFault(slow), 0);

  PmonDataServiceProxy pmon(0, PMON_DOOR);
  TMVComponent ps1 = unit(tmv::LOC_PS, 1), ps2 = unit(tmv::LOC_PS, 2);
  tmv::OnOff state = tmv::OFF;
  EXPECT_EQ(pmon.getPowerState(ps1, state), DOOR_E_TIMEOUT);
  EXPECT_EQ(state, tmv::OFF);
  // The fault is per unit: another power supply answers at once.
  EXPECT_EQ(pmon.getPowerState(ps2, state), 0);
  EXPECT_EQ(state, tmv::ON);
}

TEST_F(ProxyTest, TryAgainAnswersElevenExactlyNTimes) {
  platsim::Fault f;
  f.op = platsim::Op::GetPowerState;
  f.unit = unit(tmv::LOC_SLOT0, 4);
  f.tryAgain = 3;
  ASSERT_EQ(sim.injectFault(f), 0);
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  TMVComponent board = unit(tmv::LOC_SLOT0, 4), other = unit(tmv::LOC_SLOT0, 5);
  tmv::OnOff state = tmv::OFF;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pmon.getPowerState(board, state), PMON_TRY_AGAIN) << "call " << i;
    EXPECT_EQ(pmon.getPowerState(other, state), 0) << "other unit, call " << i;
  }
  state = tmv::OFF;
  EXPECT_EQ(pmon.getPowerState(board, state), 0);
  EXPECT_EQ(state, tmv::ON);
  EXPECT_EQ(sim.callCount(platsim::Op::GetPowerState), 7u);  // 3 + 3 + 1
}

TEST_F(ProxyTest, ErrorCodeFaultOnAnyUnitAndClear) {
  platsim::Fault f;
  f.op = platsim::Op::GetDevPresence;
  f.anyUnit = true;
  f.code = 77;
  ASSERT_EQ(sim.injectFault(f), 0);
  DevPresentProxy ioxd(738, IOXD_DOOR, nullptr);
  TMVComponent a = unit(tmv::LOC_FT, 0), b = unit(tmv::LOC_EXB, 9);
  bool present = false;
  EXPECT_EQ(ioxd.getDevPresence(a, present), 77);
  EXPECT_EQ(ioxd.getDevPresence(b, present), 77);
  EXPECT_FALSE(present);
  // Other operations are not affected.
  EXPECT_EQ(a.initTMVComponentType(), 0);
  sim.clearFaults();
  EXPECT_EQ(ioxd.getDevPresence(b, present), 0);
  EXPECT_TRUE(present);
}

}  // namespace
