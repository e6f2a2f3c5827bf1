// Hot-plug: the simulator changes the hardware, then calls the plug-in's door with the
// event's method and the unit, and hands back the plug-in's status.
#include <gtest/gtest.h>

#include "Expanders.h"
#include "Machine.h"
#include "PluginDoorFixture.h"
#include "SimControlClient.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "UnitSyntax.h"
#include "daemonproto.h"
#include "proxies.h"

namespace {

using tmvtest::expanderWith;

// Drives hot-plug events along two routes: through the control door with SimControlClient, and by
// direct calls on the simulator. The client returns its own result and hands the plug-in's status
// back through a reference, while the direct calls fold both into one int. The recording plug-in
// behind the door notes each call and answers 23 unless a hook decides otherwise. A text that does
// not parse is recorded here as a failure without ending the test, so the caller still gets a
// component back.
TMVComponent parse(const std::string& text) {
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  std::string error;
  EXPECT_EQ(tmv::parseUnit(text, c, error), 0) << error;
  return c;
}

class HotPlugTest : public simtest::SimWithPluginDoor {
 protected:
  platsim::SimControlClient control;
};

TEST_F(HotPlugTest, EachVerbReachesThePluginWithItsMethodAndChangesTheHardware) {
  using Flags = std::pair<bool, bool>;  // present, powered after the verb
  struct Case {
    const char* verb;
    const char* unit;
    unsigned method;
    Flags after;
  };
  // The cases share one machine, so their order matters: ps 4 must be removed before its insert
  // can show it coming back without power. The methods are 1 insert, 2 remove, 3 power on and 4
  // power off.
  const Case cases[] = {
      {"poweroff", "fantray 2", 4, {true, false}},
      {"poweron", "fantray 2", 3, {true, true}},
      {"remove", "ps 4", 2, {false, false}},
      // A unit comes back with the power it had (none, after its removal).
      {"insert", "ps 4", 1, {true, false}},
      {"poweron", "ps 4", 3, {true, true}},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    const TMVComponent unit = parse(c.unit);
    // Both start at -1, so a verb matching none of the branches below fails the check on `rc`
    // instead of passing unnoticed.
    int pluginStatus = -1, rc = -1;
    const std::string verb = c.verb;
    if (verb == "insert") rc = control.insert(unit, pluginStatus);
    if (verb == "remove") rc = control.remove(unit, pluginStatus);
    if (verb == "poweron") rc = control.powerOn(unit, pluginStatus);
    if (verb == "poweroff") rc = control.powerOff(unit, pluginStatus);
    ASSERT_EQ(rc, 0) << c.verb << " " << c.unit;
    EXPECT_EQ(pluginStatus, 23) << "the plug-in's status is handed back";
    const auto calls = plugin.calls();
    // Exactly one more call per verb: a missing or repeated event fails at the verb that caused
    // it.
    ASSERT_EQ(calls.size(), ++n);
    EXPECT_EQ(calls.back().method, c.method) << c.verb;
    EXPECT_EQ(calls.back().component.location, unit.location);
    EXPECT_EQ(calls.back().component.number, unit.number);
    const platsim::Machine m = sim.machine();
    // Any location other than a fan tray is looked up among the power supplies, so a case for
    // another kind of unit needs its own branch here.
    const platsim::Unit& u =
        unit.location == tmv::LOC_FT ? m.fanTrays[unit.number] : m.powerSupplies[unit.number];
    EXPECT_EQ(Flags(u.present, u.powered), c.after) << c.verb << " " << c.unit;
  }
  EXPECT_EQ(sim.stats().hotPlugCalls, n);
}

TEST_F(HotPlugTest, ThePluginSeesTheNewHardwareWhileHandlingTheEvent) {
  // As the real plug-in does, ask the monitor for power from inside the event.
  plugin.hook = [](const TMVComponent& c) {
    TMVComponent copy = c;
    tmv::OnOff state = tmv::OFF;
    const int rc = PmonDataServiceProxy(0, PMON_DOOR).getPowerState(copy, state);
    // 100 and 101 differ from the usual 23, so the results below prove that the hook ran and which
    // state it saw. The query reaches the simulator while the hot-plug call is still waiting for
    // the plug-in, so that call must not hold a lock the query needs.
    return rc != 0 ? rc : state == tmv::ON ? 100 : 101;
  };
  const TMVComponent board(tmv::LOC_SLOT0, 3, tmv::TYPE_NONE);
  EXPECT_EQ(sim.hotPowerOff(board), 101);
  EXPECT_EQ(sim.hotPowerOn(board), 100);
}

TEST_F(HotPlugTest, TheUnitIsSentWithTheTypesTheHardwareReports) {
  const int hpcix = expanderWith(tmv::TYPE_HPCIX);
  ASSERT_GE(hpcix, 0);
  // The board comes out with its cards; then it and a card go in, named without types.
  ASSERT_EQ(sim.hotRemove(TMVComponent(tmv::LOC_SLOT1, hpcix, tmv::TYPE_NONE)), 23);
  EXPECT_EQ(sim.hotInsert(TMVComponent(tmv::LOC_SLOT1, hpcix, tmv::TYPE_NONE)), 23);
  EXPECT_EQ(sim.hotInsert(parse("cassette " + std::to_string(hpcix) + " c5v 0")), 23);
  const auto calls = plugin.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].component.typeCode, tmv::TYPE_HPCIX) << "board type filled in";
  EXPECT_EQ(calls[2].component.typeCode, tmv::TYPE_C5V);
  EXPECT_EQ(calls[2].component.parentType, tmv::TYPE_HPCIX) << "carrying board filled in";
  EXPECT_EQ(calls[2].component.unitIndex, 0);
}

TEST_F(HotPlugTest, InsertingAnotherBoardTypeReplacesTheBoard) {
  const int mcpu = expanderWith(tmv::TYPE_MCPU);
  ASSERT_GE(mcpu, 0);
  ASSERT_EQ(sim.hotRemove(TMVComponent(tmv::LOC_SLOT1, mcpu, tmv::TYPE_NONE)), 23);
  ASSERT_EQ(sim.hotInsert(TMVComponent(tmv::LOC_SLOT1, mcpu, tmv::TYPE_WPCI)), 23);
  // The new board came in empty; its Paroli card goes in after it.
  ASSERT_EQ(sim.hotInsert(parse("paroli " + std::to_string(mcpu) + " 0")), 23);
  TMVComponent asked(tmv::LOC_SLOT1, mcpu, tmv::TYPE_NONE);
  ASSERT_EQ(asked.initTMVComponentType(), 0);
  EXPECT_EQ(asked.typeCode, tmv::TYPE_WPCI);
  // The wPCI board's Paroli cards are now in the presence snapshot.
  Config config;
  ASSERT_EQ(PmonDataServiceProxy(0, PMON_DOOR).getDevicePresData(config), 0);
  EXPECT_EQ(config.getParoliCardPresence(mcpu, 0), 0);
}

TEST_F(HotPlugTest, UnitsTheMachineDoesNotHaveNeverReachThePlugin) {
  const int mcpu = expanderWith(tmv::TYPE_MCPU);
  int pluginStatus = -1;
  // An MCPU board carries no cassettes.
  EXPECT_EQ(control.insert(parse("cassette " + std::to_string(mcpu) + " c3v 0"), pluginStatus),
            tmv::proto::D_E_NO_DEVICE);
  // Still the starting value: a refusal leaves the plug-in status untouched.
  EXPECT_EQ(pluginStatus, -1);
  // Powering on an absent unit is refused as well.
  ASSERT_EQ(sim.setPresent(parse("sc 1"), false), 0);
  EXPECT_EQ(control.powerOn(parse("sc 1"), pluginStatus), tmv::proto::D_E_NO_DEVICE);
  // Holds for setPresent too, which changes the machine without raising a hot-plug event.
  EXPECT_TRUE(plugin.calls().empty());
}

// What a real slot could not do is refused before the hardware changes or the plug-in
// hears of it: a unit into an occupied slot (of any type), a unit out of an empty one.
// A unit pulled out takes what it carries with it.
TEST_F(HotPlugTest, WhatARealSlotCannotDoIsRefused) {
  const int mcpu = expanderWith(tmv::TYPE_MCPU);
  const int hpcix = expanderWith(tmv::TYPE_HPCIX);
  ASSERT_GE(mcpu, 0);
  ASSERT_GE(hpcix, 0);
  const std::string m = std::to_string(mcpu), h = std::to_string(hpcix);
  struct Case {
    const char* verb;
    std::string unit;
    int rc;
  };
  const Case cases[] = {
      {"insert", "fantray 2", tmv::proto::SIM_E_OCCUPIED},                 // present and powered
      {"insert", "slot1 " + m + " hpci", tmv::proto::SIM_E_OCCUPIED},      // another type
      {"insert", "slot1 " + m, tmv::proto::SIM_E_OCCUPIED},                // the same board
      {"insert", "cassette " + h + " c3v 0", tmv::proto::SIM_E_OCCUPIED},  // a card
      {"remove", "ps 4", 0},                                               // then it is out ...
      {"remove", "ps 4", tmv::proto::SIM_E_EMPTY},  // ... and cannot be again
      {"insert", "ps 4", 0},
      {"remove", "exb " + h, 0},  // takes its boards:
      {"remove", "slot0 " + h, tmv::proto::SIM_E_EMPTY},
      {"remove", "slot1 " + h, tmv::proto::SIM_E_EMPTY},
      {"remove", "cassette " + h + " c3v 0", tmv::proto::SIM_E_EMPTY},
      {"insert", "exb " + h, 0},  // back, empty
      {"insert", "slot1 " + h + " hpcix", 0},
      {"insert", "cassette " + h + " c3v 0", 0},
      {"remove", "csb 1", 0},  // takes SC and SCPER
      {"remove", "sc 1", tmv::proto::SIM_E_EMPTY},
      {"remove", "scper 1", tmv::proto::SIM_E_EMPTY},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.unit);
    const platsim::Machine before = sim.machine();
    int pluginStatus = -1;
    const int rc = std::string(c.verb) == "insert" ? control.insert(parse(c.unit), pluginStatus)
                                                   : control.remove(parse(c.unit), pluginStatus);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      ++calls;
      continue;
    }
    EXPECT_EQ(pluginStatus, -1);
    const platsim::Machine after = sim.machine();
    EXPECT_EQ(after.expanders[static_cast<std::size_t>(mcpu)].slot1.type,
              before.expanders[static_cast<std::size_t>(mcpu)].slot1.type)
        << "a refused insert changes no board type";
    EXPECT_EQ(plugin.calls().size(), calls) << "a refusal never reaches the plug-in";
  }
}

TEST_F(HotPlugTest, APluginThatIsNotServedGivesTheDoorsCode) {
  pluginServer.shutdown();
  int pluginStatus = -1;
  // The client's own result carries the door's code, and the status stays at -1 because no plug-in
  // answered.
  EXPECT_EQ(control.remove(parse("exb 4"), pluginStatus), tmv::door::DOOR_E_UNREACHABLE);
  EXPECT_EQ(pluginStatus, -1);
  // A direct call has only its return value, so the door's code appears where the plug-in's status
  // would be.
  EXPECT_EQ(sim.hotInsert(parse("exb 4")), tmv::door::DOOR_E_UNREACHABLE);
}

}  // namespace
