// Class selection, the power-supply and cassette type checks, configuration files,
// readiness per class, the CSB's pre-power-on step and the cassette's power rule.

#include <typeindex>

#include "ptree.h"
#include "state_fixture.h"
#include "tmvlog.h"

namespace state_test {
namespace {

// Checks which state class, configuration file and final type the registry settles on for a
// component, and then how those classes behave as power changes. Most tests call create() on a
// full simulated machine and inspect the state it returns. The last two use startEmpty() and
// insert() instead, and so exercise power-on during insertion, with its events and messages. The
// registry's map, the message log and the simulator's faults and counts carry over within a test,
// so the cassette and readiness loops clear what a row must not inherit.
const std::string kDir = "/etc/opt/KRLQTMV/TMV1.5/config/fru/";

class TypesTest : public StateTest {
 protected:
  // Every unit present; the plug-in is not started, so nothing is registered.
  void startFull(const platsim::Machine& m = platsim::defaultMachine()) {
    ASSERT_EQ(0, startSimulator(m));
  }
  // Takes the component by reference because creation may rewrite its typeCode, and some tests
  // check the caller's copy afterwards.
  FRUState* create(TMVComponent& c) {
    registry()->lockFRUState(c);
    FRUState* s = registry()->createFRUState(c);
    registry()->unlockFRUState(c);
    return s;
  }
};

TMVComponent board(tmv::TMVComponentType_t type) {
  return slot1(exbWith(type));
}
// Returns the first matching card. A miss is recorded with ADD_FAILURE, since ASSERT macros need a
// void function, and yields the LOC_NONE placeholder, which validate() refuses.
TMVComponent cardOf(tmv::TMVComponentType_t boardType, tmv::TMVComponentType_t cardType) {
  for (const TMVComponent& c : tmv::cardComponents(exbWith(boardType), boardType))
    if (c.typeCode == cardType) return c;
  ADD_FAILURE() << "no card " << cardType << " on board " << boardType;
  return component(tmv::LOC_NONE, -1);
}

struct ClassRow {
  TMVComponent c;
  std::optional<std::type_index> cls;  // nullopt: no state
  std::string file;                    // configuration file (when a state is made)
  int message = 0;                     // message reported when no state is made
  const char* why;
};

TEST_F(TypesTest, ClassAndFilePerLocationAndSlot1Type) {
  startFull();
  using tmv::TMVComponentLocation_t;
  // A mezzanine in slot 1 is a valid component without a state class, so it passes validation and
  // is refused with INVALID_ARG_RECEIVED. A component that fails validate(), such as a CPU in slot
  // 1, gives INVALID_COMPONENT.
  TMVComponent mezz = component(tmv::LOC_SLOT1, exbWith(tmv::TYPE_HPCI), tmv::TYPE_MEZZ);
  const std::vector<ClassRow> rows = {
      {fanTray(0), typeid(FTFRUState), kDir + "fantray.conf", 0, "fan tray"},
      {component(tmv::LOC_PS, 1), typeid(PSFRUState), kDir + "powersupply.conf", 0, "PS"},
      {csb(0), typeid(CSBFRUState), kDir + "csb0.conf", 0, "CSB 0, unpadded"},
      {csb(1), typeid(CSBFRUState), kDir + "csb1.conf", 0, "CSB 1"},
      {component(tmv::LOC_SC, 1, tmv::TYPE_SC), typeid(SCFRUState), kDir + "sc.conf", 0, "SC"},
      {component(tmv::LOC_SCPER, 0, tmv::TYPE_SCPER), typeid(SCPerFRUState), kDir + "scper.conf", 0,
       "SC peripheral"},
      {exb(0), typeid(EXBFRUState), kDir + "exb0.conf", 0, "expander 0, unpadded"},
      {exb(17), typeid(EXBFRUState), kDir + "exb17.conf", 0, "expander 17"},
      {cpu(9), typeid(CPUFRUState), kDir + "cpu.conf", 0, "slot 0: CPU"},
      {board(tmv::TYPE_HPCI), typeid(HPCIFRUState), kDir + "hpci.conf", 0, "slot 1 type 2"},
      {board(tmv::TYPE_V2HPCIX), typeid(V2HPCIXFRUState), kDir + "v2hpcix.conf", 0, "type 3"},
      {board(tmv::TYPE_MCPU), typeid(MCPUFRUState), kDir + "mcpu.conf", 0, "type 4"},
      {board(tmv::TYPE_WPCI), typeid(WPCIFRUState), kDir + "wpci.conf", 0, "type 5"},
      {board(tmv::TYPE_HPCIX), typeid(HPCIXFRUState), kDir + "hpcix.conf", 0, "type 7"},
      {cardOf(tmv::TYPE_HPCI, tmv::TYPE_C3V), typeid(IOCassFRUState), kDir + "c3v.conf", 0,
       "3.3V cassette"},
      {cardOf(tmv::TYPE_HPCI, tmv::TYPE_C5V), typeid(IOCassFRUState), kDir + "c5v.conf", 0,
       "5V cassette"},
      {cardOf(tmv::TYPE_WPCI, tmv::TYPE_PAROLI), typeid(IOCassFRUState), kDir + "pars.conf", 0,
       "Paroli card"},
      {mezz, std::nullopt, "", INVALID_ARG_RECEIVED, "slot 1, a type without a class"},
      {tmv::centerplaneComponent(), std::nullopt, "", INVALID_ARG_RECEIVED,
       "location 4 has no class"},
      {component(tmv::LOC_RESERVED8, 0), std::nullopt, "", INVALID_COMPONENT, "location 8"},
      {component(tmv::LOC_SLOT1, 0, tmv::TYPE_CPU), std::nullopt, "", INVALID_COMPONENT,
       "slot 1, an invalid type"},
  };
  for (ClassRow row : rows) {
    SCOPED_TRACE(row.why);
    const std::size_t before = messages().size();
    FRUState* s = create(row.c);
    if (!row.cls) {
      EXPECT_EQ(nullptr, s);
      std::vector<int> ids = messageIdsSince(before);
      ASSERT_EQ(1u, ids.size());
      EXPECT_EQ(row.message, ids[0]);
      continue;
    }
    ASSERT_NE(nullptr, s);
    // typeid of the dereferenced pointer gives the dynamic class, so the match is exact: a derived
    // class would not pass for its base.
    EXPECT_EQ(*row.cls, std::type_index(typeid(*s)));
    EXPECT_EQ(row.file, s->getConfigFileName());
  }
}

// The file names are read when asked for, so the constant can be pointed elsewhere.
TEST_F(TypesTest, FileConstantsAreReadAtCallTime) {
  startFull();
  TMVComponent ft = fanTray(1);
  FRUState* s = create(ft);
  ASSERT_NE(nullptr, s);
  const char* saved = FANTRAY_CONFIGFILE;
  FANTRAY_CONFIGFILE = "/elsewhere/fantray.conf";
  // EXPECT rather than ASSERT matters here: a fatal failure would return before the constant is
  // restored and upset later tests in the process.
  EXPECT_EQ("/elsewhere/fantray.conf", s->getConfigFileName());
  FANTRAY_CONFIGFILE = saved;
  EXPECT_STREQ("/etc/opt/KRLQTMV/TMV1.5/config/fru/spci.conf", SPCI_CONFIGFILE);
}

TEST_F(TypesTest, PowerSupplyNeedsAKnownModel) {
  platsim::Machine m = platsim::defaultMachine();
  m.powerSupplies[2].type = tmv::TYPE_NONE;
  startFull(m);

  TMVComponent known = component(tmv::LOC_PS, 1);
  ASSERT_NE(nullptr, create(known));
  EXPECT_EQ(m.powerSupplies[1].type, known.typeCode) << "the caller's component is updated";

  TMVComponent none = component(tmv::LOC_PS, 2);
  EXPECT_EQ(nullptr, create(none));
  TMVComponent failing = component(tmv::LOC_PS, 3);
  platsim::Fault f;
  f.op = platsim::Op::GetBoardType;
  // Only power supply 3 fails its query; supply 2 answers with TYPE_NONE. Neither gets a state,
  // and together they account for the two messages expected below.
  f.unit = failing;
  f.code = 2004;
  sim().injectFault(f);
  EXPECT_EQ(nullptr, create(failing));
  EXPECT_EQ(2u, messages(FRUEVENT_BOARD_TYPE_FAILED).size());
}

struct CassetteRow {
  tmv::TMVComponentType_t boardType;
  tmv::TMVComponentType_t givenType;
  bool v3x;        // what the SEEPROM would report (35 when true)
  bool sepdFails;  // the type query fails
  tmv::TMVComponentType_t wantType;
  std::string file;
  bool asksSepd;
  const char* why;
};

// On hPCI and wPCI boards the result is 33 (TYPE_C3V) without a query. Both hPCIX boards ask once
// and take the answer, 33 or 35 (TYPE_C3VX); a failed query leaves the given type.
TEST_F(TypesTest, CassetteTypeIsSettledOnlyOnHpcixBoards) {
  const CassetteRow rows[] = {
      {tmv::TYPE_HPCI, tmv::TYPE_C3VX, true, false, tmv::TYPE_C3V, "c3v.conf", false,
       "35 on an hPCI board becomes 33 without asking"},
      {tmv::TYPE_WPCI, tmv::TYPE_C3V, true, false, tmv::TYPE_C3V, "c3v.conf", false,
       "wPCI: 33 without asking"},
      {tmv::TYPE_HPCIX, tmv::TYPE_C3V, true, false, tmv::TYPE_C3VX, "c3vx.conf", true,
       "hPCIX: the SEEPROM says 35"},
      {tmv::TYPE_V2HPCIX, tmv::TYPE_C3VX, false, false, tmv::TYPE_C3V, "c3v.conf", true,
       "V2 hPCIX: the SEEPROM says 33"},
      {tmv::TYPE_HPCIX, tmv::TYPE_C3VX, false, true, tmv::TYPE_C3VX, "c3vx.conf", true,
       "query fails: reported, the given type stays"},
  };
  for (const CassetteRow& row : rows) {
    SCOPED_TRACE(row.why);
    platsim::Machine m = platsim::defaultMachine();
    const int n = exbWith(row.boardType);
    for (auto& c : m.expanders[n].slot1.cassettes) c.v3x = row.v3x;
    // Restarting for each row hands the changed machine to the simulator and starts its call count
    // afresh, which the GetBoardType check below relies on.
    stopSimulator();
    ASSERT_EQ(0, startSimulator(m));
    // Rows 3 and 5 use the same card slot, whose container number ignores the cassette type, so a
    // state kept from row 3 could be found in row 5.
    registry()->clearFRUStateMap();

    TMVComponent c = cardOf(row.boardType, tmv::TYPE_C3V);
    c.typeCode = row.givenType;
    if (row.sepdFails) {
      platsim::Fault f;
      f.op = platsim::Op::GetBoardType;
      f.anyUnit = true;
      f.code = 2004;
      sim().injectFault(f);
    }
    const std::size_t before = messages(FRUEVENT_BOARD_TYPE_FAILED).size();
    FRUState* s = create(c);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(row.wantType, c.typeCode);
    EXPECT_EQ(row.wantType, s->component.typeCode);
    EXPECT_EQ(kDir + row.file, s->getConfigFileName());
    // A failed query counts as well, so the last row also expects 1, which shows there is no
    // retry.
    EXPECT_EQ(row.asksSepd ? 1u : 0u, sim().callCount(platsim::Op::GetBoardType));
    EXPECT_EQ(before + (row.sepdFails ? 1u : 0u), messages(FRUEVENT_BOARD_TYPE_FAILED).size());
  }
}

// The three flags are the areSeepromsReady() results expected with the power off, pending and on.
struct ReadyRow {
  TMVComponent c;
  std::vector<TMVComponent> ancestors;  // registered first
  bool off, pending, on;
  const char* why;
};

// The base rule ignores the unit's own power and asks that its ancestors be registered, the
// grandparent included. The CSB, expander, CPU and MCPU rows turn true only at FRU_POWER_ON.
TEST_F(TypesTest, ReadinessPerClassAcrossPowerStates) {
  startFull();
  const int h = exbWith(tmv::TYPE_HPCI), mc = exbWith(tmv::TYPE_MCPU);
  const std::vector<ReadyRow> rows = {
      {fanTray(0), {}, true, true, true, "base rule: no ancestor to wait for"},
      {component(tmv::LOC_SC, 0, tmv::TYPE_SC), {csb(0)}, true, true, true, "SC, CSB known"},
      {csb(1), {}, false, false, true, "CSB: power-on completed"},
      {exb(h), {}, false, false, true, "expander board: power-on completed"},
      {cpu(h), {exb(h)}, false, false, true, "CPU: power-on completed"},
      {slot1(mc), {exb(mc)}, false, false, true, "MCPU: power-on completed"},
      {slot1(h), {exb(h)}, true, true, true, "hPCI: base rule"},
      {firstCard(h), {exb(h), slot1(h)}, true, true, true, "cassette: base rule"},
      {slot1(h), {}, false, false, false, "hPCI waiting for its expander"},
      {firstCard(h), {slot1(h)}, false, false, false, "cassette, grandparent missing"},
  };
  for (ReadyRow row : rows) {
    SCOPED_TRACE(row.why);
    // Without this, the expander registered for an earlier row would still be known, and the hPCI
    // board meant to wait for it would come out ready.
    registry()->clearFRUStateMap();
    for (TMVComponent a : row.ancestors) ASSERT_NE(nullptr, create(a));
    FRUState* s = create(row.c);
    ASSERT_NE(nullptr, s);
    // The field is set directly, so no power-on sequence runs and one state object serves for all
    // three checks.
    s->powerState = FRU_POWER_OFF;
    EXPECT_EQ(row.off, s->areSeepromsReady());
    s->powerState = FRU_POWER_ON_PENDING;
    EXPECT_EQ(row.pending, s->areSeepromsReady());
    s->powerState = FRU_POWER_ON;
    EXPECT_EQ(row.on, s->areSeepromsReady());
  }
}

TEST_F(TypesTest, CsbPowerOnPowersTheLocationFourComponent) {
  platsim::Machine m = emptyMachine();
  startEmpty(m);
  const TMVComponent cp = tmv::centerplaneComponent();
  ASSERT_EQ(0, insert(csb(0)));
  drain();
  EXPECT_EQ(1, intProp(cp.vexaFruPath(), "STATE"));
  const auto added = eventNodes("vexa-fru-added");
  // Keeps the part after the last slash: /frutree/chassis/CP/centerplane gives centerplane, the
  // form the event's node names take.
  const std::string cpName = cp.vexaFruPath().substr(cp.vexaFruPath().rfind('/') + 1);
  EXPECT_NE(added.end(), std::find(added.begin(), added.end(), cpName));
  EXPECT_EQ(FRU_POWER_ON, power(csb(0)));

  // Without the location-4 node every CSB power-on fails with the tree's code, the
  // message names the location-4 component, and the CSB stays off.
  vexa::injectFault({vexa::Op::GetNodeByPath, PTREE_ENODE_NOT_FOUND, 0, 1000, cp.vexaFruPath()});
  // The fault is set after CSB 0 has powered on, so only CSB 1 meets it; insert() hands back the
  // tree's own code.
  EXPECT_EQ(PTREE_ENODE_NOT_FOUND, insert(csb(1)));
  EXPECT_EQ(FRU_POWER_OFF, power(csb(1)));
  auto failed = messages(POWER_ON_FRU_FAILED);
  ASSERT_EQ(1u, failed.size());
  ASSERT_FALSE(failed[0].args.empty());
  EXPECT_EQ(tmv::log::Arg(cp.msgString()), failed[0].args[0]);
}

TEST_F(TypesTest, CassettePowersOnWhenInsertedWhateverTheMonitorSays) {
  startEmpty();
  const int h = exbWith(tmv::TYPE_HPCI);
  ASSERT_EQ(0, insert(exb(h), false));
  ASSERT_EQ(0, insert(slot1(h), false));
  // Inserting the two boards may query power, so the baseline is taken after them; the cassette
  // alone must add nothing.
  const auto queries = sim().callCount(platsim::Op::GetPowerState);
  ASSERT_EQ(0, insert(firstCard(h), false));
  EXPECT_EQ(queries, sim().callCount(platsim::Op::GetPowerState));
  drain();
  EXPECT_EQ(FRU_POWER_ON, power(firstCard(h)));
  // The slot-1 board stays off: powering the cassette neither waits for its parent nor changes it.
  EXPECT_EQ(FRU_POWER_OFF, power(slot1(h)));
}

}  // namespace
}  // namespace state_test
