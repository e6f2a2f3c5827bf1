// The simulator's life cycle, its control door and the answers that depend on the
// component named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ContainerNum.h"
#include "Expanders.h"
#include "Machine.h"
#include "SimControlClient.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "daemonproto.h"
#include "proxies.h"

namespace {

using SimulatorTest = simtest::RunningSimulator;

TEST_F(SimulatorTest, StartIsIdempotentAndStopRemovesTheDoors) {
  EXPECT_EQ(sim.start(), 0);
  for (const char* door : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR, PLATSIM_DOOR})
    EXPECT_TRUE(std::filesystem::exists(door)) << door;
  sim.stop();
  sim.stop();
  for (const char* door : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR, PLATSIM_DOOR})
    EXPECT_FALSE(std::filesystem::exists(door)) << door;
  // And it serves again after a restart.
  ASSERT_EQ(sim.start(), 0);
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_NONE);
  bool present = false;
  EXPECT_EQ(DevPresentProxy(738, IOXD_DOOR, nullptr).getDevPresence(ft, present), 0);
  EXPECT_TRUE(present);
}

TEST_F(SimulatorTest, SecondSimulatorOnTheSameRunDirectoryIsRefused) {
  platsim::Simulator other{platsim::defaultMachine()};
  EXPECT_NE(other.start(), 0);
  // The first one still serves.
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_NONE);
  bool present = false;
  EXPECT_EQ(DevPresentProxy(738, IOXD_DOOR, nullptr).getDevPresence(ft, present), 0);
}

TEST_F(SimulatorTest, FaultsThroughTheControlDoorAndShow) {
  platsim::SimControlClient control;
  platsim::Fault f;
  f.op = platsim::Op::GetBoardType;
  f.unit = TMVComponent(tmv::LOC_PS, 3, tmv::TYPE_NONE);
  f.code = 4242;
  ASSERT_EQ(control.injectFault(f), 0);

  TMVComponent ps3(tmv::LOC_PS, 3, tmv::TYPE_NONE), ps2(tmv::LOC_PS, 2, tmv::TYPE_NONE);
  FRUDataProxy sepd(0, SEPD_DOOR);
  EXPECT_EQ(sepd.getBoardType(ps3), 4242);
  EXPECT_EQ(sepd.getBoardType(ps2), 0);

  std::string text;
  ASSERT_EQ(control.show(text), 0);
  const nlohmann::json state = nlohmann::json::parse(text);
  ASSERT_EQ(state["faults"].size(), 1u);
  EXPECT_EQ(state["faults"][0]["op"], "getBoardType");
  EXPECT_EQ(state["faults"][0]["unit"], "ps 3");
  EXPECT_EQ(state["faults"][0]["code"], 4242);
  EXPECT_EQ(state["calls"]["getBoardType"], 2);
  EXPECT_EQ(state["machine"]["powerSupplies"].size(), 6u);

  // A fault on a unit the machine does not have, and an out-of-range delay, are refused.
  platsim::Fault bad = f;
  bad.unit = TMVComponent(tmv::LOC_PS, 6, tmv::TYPE_NONE);
  EXPECT_EQ(control.injectFault(bad), tmv::proto::D_E_NO_DEVICE);
  bad = f;
  bad.delayMs = 3600 * 1000;
  EXPECT_EQ(control.injectFault(bad), tmv::proto::D_E_ARGUMENT);

  ASSERT_EQ(control.clearFaults(), 0);
  EXPECT_EQ(sepd.getBoardType(ps3), 0);
}

TEST_F(SimulatorTest, ReinjectingReplacesAndAnEmptyFaultRemoves) {
  platsim::Fault f;
  f.op = platsim::Op::GetPowerState;
  f.anyUnit = true;
  f.code = 5;
  ASSERT_EQ(sim.injectFault(f), 0);
  f.code = 6;
  ASSERT_EQ(sim.injectFault(f), 0);
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  TMVComponent ft(tmv::LOC_FT, 1, tmv::TYPE_NONE);
  tmv::OnOff s;
  EXPECT_EQ(pmon.getPowerState(ft, s), 6);
  f.code = 0;
  ASSERT_EQ(sim.injectFault(f), 0);
  EXPECT_EQ(pmon.getPowerState(ft, s), 0);
}

// A fault on a unit also catches the purge of that unit's container.
TEST_F(SimulatorTest, PurgeFaultMatchesTheUnitsContainer) {
  const TMVComponent board(tmv::LOC_SLOT0, 7, tmv::TYPE_CPU);
  tmv::ContainerInfo_t info = 0, other = 0;
  ASSERT_EQ(ContainerNum().getContainerInfo(board, info), 0);
  ASSERT_EQ(ContainerNum().getContainerInfo(TMVComponent(tmv::LOC_SLOT0, 8, tmv::TYPE_CPU), other),
            0);
  platsim::Fault f;
  f.op = platsim::Op::PurgeSeepromInfo;
  f.unit = board;
  f.code = 99;
  ASSERT_EQ(sim.injectFault(f), 0);
  FRUContainerProxy sepd(1, SEPD_DOOR);
  EXPECT_EQ(sepd.purgeSeepromInfo(info), 99);
  EXPECT_EQ(sepd.purgeSeepromInfo(other), 0);
  EXPECT_EQ(sim.purges(), std::vector<unsigned>{other}) << "a refused purge is not recorded";
}

TEST_F(SimulatorTest, CassetteTypesFollowTheBoardAndTheSlot) {
  const int v2 = tmvtest::expanderWith(tmv::TYPE_V2HPCIX);
  ASSERT_GE(v2, 0);
  auto cassette = [&](tmv::TMVComponentType_t t, int pos) {
    TMVComponent c(tmv::LOC_SLOT1, v2, t);
    c.unitIndex = static_cast<signed char>(pos);
    c.parentType = tmv::TYPE_V2HPCIX;
    return c;
  };
  ASSERT_EQ(sim.setBoardType(cassette(tmv::TYPE_C3V, 0), tmv::TYPE_C3VX), 0);
  // Only a 3.3V cassette can be a 3.3V-X one.
  EXPECT_NE(sim.setBoardType(cassette(tmv::TYPE_C5V, 0), tmv::TYPE_C3VX), 0);
  FRUDataProxy sepd(0, SEPD_DOOR);
  struct Case {
    tmv::TMVComponentType_t type;
    int position;
    tmv::TMVComponentType_t expected;
  };
  for (const Case& c : {Case{tmv::TYPE_C3V, 0, tmv::TYPE_C3VX},   // made 3.3V-X above
                        Case{tmv::TYPE_C3VX, 0, tmv::TYPE_C3VX},  // asked again after the fix-up
                        Case{tmv::TYPE_C3V, 1, tmv::TYPE_C3V},    // untouched slot
                        Case{tmv::TYPE_C5V, 0, tmv::TYPE_C5V}}) {
    TMVComponent comp = cassette(c.type, c.position);
    ASSERT_EQ(sepd.getBoardType(comp), 0);
    EXPECT_EQ(comp.typeCode, c.expected) << c.type << "/" << c.position;
  }
  // A card named on a board type the machine does not have there is not in the machine.
  TMVComponent wrong = cassette(tmv::TYPE_C3V, 0);
  wrong.parentType = tmv::TYPE_HPCI;
  EXPECT_EQ(sepd.getBoardType(wrong), tmv::proto::D_E_NO_DEVICE);
}

TEST_F(SimulatorTest, MalformedRequestsAreAnsweredAndTheDaemonKeepsServing) {
  tmv::door::DoorClient pmon(PMON_DOOR);
  struct Case {
    unsigned method;
    std::vector<tmv::door::Value> params;
    int expected;
  };
  const Case cases[] = {
      // No object id.
      {tmv::proto::PMON_GET_POWER_STATE, {}, tmv::proto::D_E_ARGUMENT},
      // The component is missing.
      {tmv::proto::PMON_GET_POWER_STATE, {0u}, tmv::proto::D_E_ARGUMENT},
      // A string where the component belongs.
      {tmv::proto::PMON_GET_POWER_STATE, {0u, std::string("x")}, tmv::proto::D_E_ARGUMENT},
      // A method the daemon does not have.
      {77, {0u}, tmv::proto::D_E_METHOD},
  };
  for (const Case& c : cases) {
    std::vector<tmv::door::Value> results;
    ASSERT_EQ(pmon.call(c.method, c.params, results), 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<std::int32_t>(results[0]), c.expected) << c.method;
  }
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_NONE);
  tmv::OnOff s = tmv::OFF;
  EXPECT_EQ(PmonDataServiceProxy(0, PMON_DOOR).getPowerState(ft, s), 0);
  EXPECT_EQ(s, tmv::ON);
}

TEST_F(SimulatorTest, SeepromReadArgumentsAreChecked) {
  tmv::door::DoorClient ioxd(IOXD_DOOR);
  struct Case {
    unsigned method;
    unsigned id;
    int number;
    int len;
    int expected;
  };
  using namespace tmv::proto;
  const Case cases[] = {
      {IOXD_READ_LOCAL_SEEPROM, SLOT0_CSR_ID_BASE + 17, 7, 10, 0},  // last E-cache, last exb
      {IOXD_READ_LOCAL_SEEPROM, SLOT0_CSR_ID_BASE + 18, 0, 10, D_E_OBJECT},  // no expander 18
      {IOXD_READ_LOCAL_SEEPROM, SLOT1_CSR_ID_BASE, 0, 10, D_E_OBJECT},       // a slot-1 id
      {IOXD_READ_LOCAL_SEEPROM, SLOT0_CSR_ID_BASE, 8, 10, D_E_ARGUMENT},     // E-cache 8
      {IOXD_READ_DIMM_SEEPROM, SLOT0_CSR_ID_BASE, 31, 10, 0},                // last DIMM
      {IOXD_READ_DIMM_SEEPROM, SLOT0_CSR_ID_BASE, 32, 10, D_E_ARGUMENT},     // DIMM 32
      {IOXD_READ_DIMM_SEEPROM, SLOT0_CSR_ID_BASE, 0, MAX_SEEPROM_READ + 1, D_E_ARGUMENT},
      {IOXD_READ_MCAT_SEEPROM, SLOT1_CSR_ID_BASE, 4, 10, D_E_ARGUMENT},  // Mcat 4
  };
  for (const Case& c : cases) {
    std::vector<tmv::door::Value> results;
    ASSERT_EQ(ioxd.call(c.method, {c.id, std::int32_t(c.number), 0u, std::int32_t(c.len)}, results),
              0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(std::get<std::int32_t>(results[0]), c.expected)
        << "method " << c.method << " id " << c.id << " number " << c.number;
  }
}

// Each daemon answers only for the objects it serves, as the hardware access daemon
// always did: a client using another object's id is told so, and nothing changes.
TEST_F(SimulatorTest, EveryDaemonChecksTheObjectId) {
  using namespace tmv::proto;
  const TMVComponent ps1(tmv::LOC_PS, 1, tmv::TYPE_NONE);
  tmv::ContainerInfo_t info = 0;
  ASSERT_EQ(ContainerNum().getContainerInfo(TMVComponent(tmv::LOC_SLOT0, 2, tmv::TYPE_CPU), info),
            0);
  struct Case {
    const char* door;
    unsigned method;
    std::vector<tmv::door::Value> params;
    int expected;
  };
  const Case cases[] = {
      // The monitoring daemon serves object PMON_DATA_ID only.
      {PMON_DOOR, PMON_GET_DEVICE_PRES_DATA, {PMON_DATA_ID}, 0},
      {PMON_DOOR, PMON_GET_DEVICE_PRES_DATA, {PMON_DATA_ID + 1}, D_E_OBJECT},
      {PMON_DOOR, PMON_GET_POWER_STATE, {PMON_DATA_ID, ps1}, 0},
      {PMON_DOOR, PMON_GET_POWER_STATE, {DEV_PRESENT_ID, ps1}, D_E_OBJECT},
      // Board types are the FRU data object's, purges the FRU container object's.
      {SEPD_DOOR, SEPD_GET_BOARD_TYPE, {SEPD_FRU_DATA_ID, ps1}, 0},
      {SEPD_DOOR, SEPD_GET_BOARD_TYPE, {SEPD_FRU_CONTAINER_ID, ps1}, D_E_OBJECT},
      {SEPD_DOOR, SEPD_PURGE_SEEPROM_INFO, {SEPD_FRU_DATA_ID, unsigned(info)}, D_E_OBJECT},
      {SEPD_DOOR, SEPD_PURGE_SEEPROM_INFO, {7u, unsigned(info)}, D_E_OBJECT},
      // The hardware access daemon's presence object.
      {IOXD_DOOR, IOXD_GET_DEV_PRESENCE, {DEV_PRESENT_ID + 1, ps1}, D_E_OBJECT},
      // An argument error is found before the object id is looked at.
      {PMON_DOOR, PMON_GET_POWER_STATE, {7u}, D_E_ARGUMENT},
  };
  for (const Case& c : cases) {
    std::vector<tmv::door::Value> results;
    ASSERT_EQ(tmv::door::DoorClient(c.door).call(c.method, c.params, results), 0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(std::get<std::int32_t>(results[0]), c.expected) << c.door << " method " << c.method;
  }
  EXPECT_TRUE(sim.purges().empty()) << "a purge of another object was recorded";
  EXPECT_EQ(FRUContainerProxy(SEPD_FRU_CONTAINER_ID, SEPD_DOOR).purgeSeepromInfo(info), 0);
  EXPECT_EQ(sim.purges(), std::vector<unsigned>{info});
}

// The purge record keeps the most recent purges, so that show keeps answering however
// long platsim runs; the count of all of them goes on.
TEST(MachineStateTest, ThePurgeRecordIsBoundedAndShowStillFitsOneReply) {
  platsim::MachineState state(platsim::defaultMachine());
  constexpr unsigned kPurges = 100000;  // far more than one reply could list
  for (unsigned i = 0; i < kPurges; ++i) ASSERT_EQ(state.purge(0x7f000000u + i), 0);
  const std::vector<unsigned> kept = state.purges();
  ASSERT_EQ(kept.size(), platsim::MAX_PURGE_RECORD);
  EXPECT_EQ(kept.front(), 0x7f000000u + kPurges - platsim::MAX_PURGE_RECORD) << "oldest kept";
  EXPECT_EQ(kept.back(), 0x7f000000u + kPurges - 1) << "newest last";
  EXPECT_EQ(state.stats().purges, kPurges);
  const std::string shown = state.json();
  EXPECT_LT(shown.size(), tmv::door::MAX_BYTES_VALUE) << "show no longer fits in one reply";
  const nlohmann::json j = nlohmann::json::parse(shown);
  EXPECT_EQ(j["purgesTotal"], kPurges);
  EXPECT_EQ(j["purges"].size(), platsim::MAX_PURGE_RECORD);
}

TEST_F(SimulatorTest, ShowAnswersThroughTheControlDoorAfterMorePurgesThanItKeeps) {
  FRUContainerProxy sepd(tmv::proto::SEPD_FRU_CONTAINER_ID, SEPD_DOOR);
  for (unsigned i = 0; i < platsim::MAX_PURGE_RECORD + 3; ++i)
    ASSERT_EQ(sepd.purgeSeepromInfo(i), 0);
  std::string text;
  ASSERT_EQ(platsim::SimControlClient().show(text), 0);
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["purgesTotal"], platsim::MAX_PURGE_RECORD + 3);
  EXPECT_EQ(j["purges"].front(), 3u);
}

}  // namespace
