// What a failure leaves behind: a failed insert never turns into a later "already
// inserted", a board powered on too early is powered by a later power-on, a daemon's
// answer that names no valid unit is refused with a status, and modules are never taken
// for boards.

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "ContainerNum.h"
#include "DoorStats.h"
#include "ReadFile.h"
#include "doornames.h"
#include "ptree.h"
#include "state_fixture.h"
#include "tmvlog.h"

namespace state_test {
namespace {

class RecoveryTest : public StateTest {
 protected:
  // "STATE" of the unit's location node and of its own node (nullopt: no node).
  std::optional<std::int64_t> locState(const TMVComponent& c) {
    return intProp(FRUState::getLocPath(c.vexaFruPath()), "STATE");
  }
  std::optional<std::int64_t> fruState(const TMVComponent& c) {
    return intProp(c.vexaFruPath(), "STATE");
  }
  // The handlers, on a copy (they may settle the component's type).
  int insertNow(TMVComponent c) { return tree()->insertFRU(c); }
  // `fn` on a thread of its own (the component locks are recursive, so only another
  // thread sees a lock left held); its answer, or nullopt when it has not returned
  // within the deadline (a correctness bound: what the tests run there needs no daemon
  // and no lock but its groups'). The thread is left to itself then.
  static std::optional<int> elsewhere(std::function<int()> fn) {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> answer = done->get_future();
    std::thread([done, fn = std::move(fn)] { done->set_value(fn()); }).detach();
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
  // A power-off event for `c`, elsewhere.
  static std::optional<int> powerOffElsewhere(const TMVComponent& c) {
    return elsewhere(
        [other = TMVComponent(c)]() mutable { return FRUTree::instance()->poweroffFRU(other); });
  }
  int powerOnNow(TMVComponent c) { return tree()->poweronFRU(c); }
};

// One tree call of the unit's build fails.
struct BuildFault {
  const char* name;
  vexa::Fault fault;
};

void PrintTo(const BuildFault& f, std::ostream* os) {
  *os << f.name;
}

const TMVComponent kFan = fanTray(2);

std::vector<BuildFault> buildFaults() {
  const std::string fru = kFan.vexaFruPath();
  const std::string loc = FRUState::getLocPath(fru);
  return {
      // The location is gone, as while a reset replaces "/frutree" or before the first.
      {"NoLocationNode", {vexa::Op::GetNodeByPath, PTREE_ENODE_NOT_FOUND, 0, 1, loc}},
      // Nothing is attached.
      {"FileNotParsed", {vexa::Op::ParseConfigFile, PTREE_EPARSE, 0, 1, FANTRAY_CONFIGFILE}},
      // The file's nodes are attached, then a step fails: they must not stay behind, or
      // the next build would fail on the names they hold.
      {"LocationStateNotWritten", {vexa::Op::UpdatePropval, PTREE_FAILURE, 0, 1, "STATE"}},
      {"FruNodeNotFound", {vexa::Op::GetNodeByPath, PTREE_ENODE_NOT_FOUND, 0, 1, fru}},
      {"ContainerInfoNotWritten", {vexa::Op::UpdatePropval, PTREE_FAILURE, 0, 1, "ContainerInfo"}},
  };
}

class FailedBuildTest : public RecoveryTest, public ::testing::WithParamInterface<BuildFault> {};

TEST_P(FailedBuildTest, LeavesNothingAndTheNextInsertBuildsTheUnit) {
  startEmpty();
  vexa::injectFault(GetParam().fault);
  EXPECT_NE(0, insert(kFan));
  drain();
  vexa::clearFaults();
  EXPECT_EQ(nullptr, state(kFan));
  EXPECT_FALSE(nodeExists(kFan.vexaFruPath()));
  EXPECT_EQ(0, locState(kFan));
  EXPECT_TRUE(eventNames().empty());

  // The next insert is a real one, not "already inserted".
  ASSERT_EQ(0, insertNow(kFan));
  drain();
  EXPECT_EQ(1, locState(kFan));
  EXPECT_EQ(1, fruState(kFan));
  tmv::ContainerInfo_t info = 0;
  ASSERT_EQ(0, ContainerNum().getContainerInfo(kFan, info));
  EXPECT_EQ(info, intProp(kFan.vexaFruPath(), "ContainerInfo"));
  EXPECT_EQ(FRU_POWER_ON, power(kFan));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailedBuildTest, ::testing::ValuesIn(buildFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit file whose node has another name than the unit's FRU path: the build attaches
// it, then fails to find the unit's node (9). Everything it attached is taken back, so
// that once the file is right the next insert builds the unit (not 8, a name clash).
TEST_F(RecoveryTest, FailedBuildTakesBackNodesOfAnyName) {
  const std::string sysroot = runDir() + "/sysroot";
  fruevent_test::stageUnitSysroot(sysroot, {{kFan, FANTRAY_CONFIGFILE}});
  const std::string file = vexa::resolveUnderSysroot(FANTRAY_CONFIGFILE);
  const std::string right = tmvtest::readFile(file);
  const std::string leaf = kFan.vexaFruPath().substr(kFan.vexaFruPath().rfind('/') + 1);
  std::ofstream(file, std::ios::trunc)
      << "node " << leaf << "-misnamed fru {\n  prop STATE int32 0\n"
      << "  prop ContainerInfo uint32 0\n  node inner misc {\n  }\n}\n";
  startEmpty();
  const std::string loc = FRUState::getLocPath(kFan.vexaFruPath());
  vexa::NodeView before;
  ASSERT_EQ(0, vexa::snapshot(loc, before));
  const std::size_t nodes = vexa::liveNodeCount();

  EXPECT_EQ(PTREE_ENODE_NOT_FOUND, insert(kFan));
  drain();
  EXPECT_EQ(1u, messages(GET_NODE_BY_PATH_FAILED).size());  // what the insert reports
  vexa::NodeView after;
  ASSERT_EQ(0, vexa::snapshot(loc, after));
  EXPECT_TRUE(after.children.empty()) << after.children.front().name << " stayed";
  EXPECT_EQ(before.children.size(), after.children.size());
  EXPECT_EQ(nodes, vexa::liveNodeCount());  // destroyed, not only detached
  EXPECT_EQ(0, locState(kFan));
  EXPECT_EQ(nullptr, state(kFan));
  EXPECT_TRUE(events().empty());

  std::ofstream(file, std::ios::trunc) << right;
  ASSERT_EQ(0, insertNow(kFan));
  drain();
  EXPECT_EQ(1, locState(kFan));
  EXPECT_EQ(1, fruState(kFan));
}

// A child inserted by its parent whose build fails keeps its state (the parent's insert
// reports the failure); an insert event for it later builds it instead of answering
// "already inserted".
TEST_F(RecoveryTest, ChildWhoseBuildFailedIsBuiltByItsNextInsert) {
  startEmpty();
  ASSERT_EQ(0, insert(cpu(7)));  // waits for its expander board
  ASSERT_FALSE(nodeExists(cpu(7).vexaFruPath()));
  vexa::injectFault({vexa::Op::ParseConfigFile, PTREE_EPARSE, 0, 1, CPU_CONFIGFILE});
  EXPECT_EQ(PTREE_EPARSE, insert(exb(7)));
  drain();
  vexa::clearFaults();
  ASSERT_TRUE(nodeExists(exb(7).vexaFruPath()));
  ASSERT_FALSE(nodeExists(cpu(7).vexaFruPath()));

  ASSERT_EQ(0, insertNow(cpu(7)));
  drain();
  EXPECT_EQ(1, fruState(cpu(7)));
  EXPECT_EQ(FRU_POWER_ON, power(cpu(7)));
}

// Before the platform's daemons: the plug-in starts without "/frutree", and inserts fail
// without leaving anything; once the daemons serve, the machine is learned with no
// manual step, and the units that failed are among it.
TEST_F(RecoveryTest, StartedBeforeTheDaemonsLearnsTheMachineOnceTheyServe) {
  setDebug(true);
  initPlugin();
  ASSERT_FALSE(nodeExists("/frutree"));
  EXPECT_EQ(PTREE_ENODE_NOT_FOUND, insertNow(kFan));
  EXPECT_EQ(nullptr, state(kFan));

  ASSERT_EQ(0, startSimulator(platsim::defaultMachine()));
  FRUTree::waitForDaemonWatch();
  waitForRebuild();
  drain();
  for (const TMVComponent& c : tmv::machineComponents()) {
    if (!tmv::isUnit(c)) continue;
    TMVComponent u = c;
    EXPECT_NE(nullptr, registry()->getFRUState(u)) << u.msgString();
    EXPECT_EQ(1, fruState(u)) << u.msgString();
  }
  EXPECT_EQ(19u, sim().callCount(platsim::Op::GetDevicePresData));  // one rebuild
}

// A peer reset the tree (and inserted a unit) before the daemons served: the watcher
// leaves what it built and learns nothing (no reset, no rebuild).
TEST_F(RecoveryTest, DaemonWatcherKeepsATreeAPeerBuilt) {
  initPlugin();
  std::vector<tmv::door::Value> results;
  ASSERT_EQ(0, call(0, {}, results));  // a peer's reset: "/frutree" exists from here on
  ASSERT_EQ(1u, results.size());
  ASSERT_EQ(tmv::door::Value(0), results[0]);
  drain();
  clearEvents();
  ASSERT_TRUE(nodeExists("/frutree"));

  ASSERT_EQ(0, startSimulator(platsim::defaultMachine()));
  // The peer's insert may come before or after the watcher's look: either way it stays.
  EXPECT_EQ(0, unitCall(1, kFan));
  FRUTree::waitForDaemonWatch();
  waitForRebuild();
  drain();
  EXPECT_EQ(0u, sim().callCount(platsim::Op::GetDevicePresData));  // no rebuild
  EXPECT_TRUE(eventNodes("vexa-fru-removed").empty());             // "/frutree" was not reset
  const std::string fanLeaf = kFan.vexaFruPath().substr(kFan.vexaFruPath().rfind('/') + 1);
  for (const std::string& added : eventNodes("vexa-fru-added")) EXPECT_EQ(fanLeaf, added);
  EXPECT_EQ(1, fruState(kFan));
  EXPECT_FALSE(nodeExists(exb(0).vexaFruPath()));
}

TEST_F(RecoveryTest, FiniEndsTheWaitForTheDaemonsAtOnce) {
  initPlugin();  // no simulator: the watcher waits
  std::future<void> fini = std::async(std::launch::async, [&] { finiPlugin(); });
  // A correctness bound (the daemon must stop within 5 s), not a speed figure.
  ASSERT_EQ(std::future_status::ready, fini.wait_for(std::chrono::seconds(5)));
  ASSERT_EQ(0, startSimulator(emptyMachine()));
  EXPECT_EQ(0u, sim().callCount(platsim::Op::GetDevicePresData));
}

// A power-on that arrives while the board waits for its expander marks it pending; when
// the expander arrives and the power query fails, the board is built unpowered, and a
// later power-on powers it, with its modules.
TEST_F(RecoveryTest, BoardPoweredOnBeforeItsExpanderIsPoweredByALaterPowerOn) {
  startEmpty();
  const TMVComponent board = cpu(7);
  ASSERT_EQ(0, insert(board));
  (void)powerOnNow(board);
  platsim::Fault f;
  f.op = platsim::Op::GetPowerState;
  f.unit = board;
  f.code = 2004;
  ASSERT_EQ(0, sim().injectFault(f));
  (void)insert(exb(7));
  drain();
  sim().clearFaults();
  ASSERT_EQ(0, fruState(board));
  EXPECT_EQ(FRU_POWER_OFF, power(board));

  EXPECT_EQ(0, powerOnNow(board));
  drain();
  EXPECT_EQ(1, fruState(board));
  EXPECT_EQ(FRU_POWER_ON, power(board));
  for (const TMVComponent& module : tmv::subFRUComponents(board))
    EXPECT_TRUE(nodeExists(module.vexaFruPath())) << module.msgString();
}

// The power supply's model comes from its SEEPROM: only the models the platform knows
// make a state; any other answer is refused with the insert handler's status.
struct ModelCase {
  tmv::TMVComponentType_t model;
  bool tracked;
};

class PowerSupplyModelTest : public RecoveryTest,
                             public ::testing::WithParamInterface<ModelCase> {};

TEST_P(PowerSupplyModelTest, OnlyKnownModelsAreTracked) {
  startEmpty();
  const TMVComponent ps = component(tmv::LOC_PS, 1);
  ASSERT_EQ(0, sim().setBoardType(ps, GetParam().model));
  ASSERT_EQ(0, sim().setPresent(ps, true));
  // Through the door, as a daemon would send it.
  EXPECT_EQ(GetParam().tracked ? 0 : -1, unitCall(1, ps));
  drain();
  const FRUState* s = registry()->getFRUState(number(TMVComponent(tmv::LOC_PS, 1, tmv::TYPE_PS_A)));
  EXPECT_EQ(GetParam().tracked, s != nullptr);
  EXPECT_EQ(GetParam().tracked ? 1 : 0, locState(ps));
  EXPECT_EQ(GetParam().tracked, messages(FRUEVENT_BOARD_TYPE_FAILED).empty());
}

INSTANTIATE_TEST_SUITE_P(Models, PowerSupplyModelTest,
                         ::testing::Values(ModelCase{tmv::TYPE_PS_A, true},
                                           ModelCase{tmv::TYPE_PS_B, true},
                                           ModelCase{tmv::TYPE_NONE, false},   // no model
                                           ModelCase{99, false},               // unknown
                                           ModelCase{tmv::TYPE_CPU, false}));  // another kind

// A SEEPROM daemon that reports one fixed type for every component.
class FixedTypeSeeprom : public DoorService {
 public:
  explicit FixedTypeSeeprom(tmv::TMVComponentType_t type) : DoorService(true), type_(type) {}
  void methodDispatch() override {
    setReturn(0);
    setReturn(static_cast<int>(type_));
    doorReturn();
  }

 private:
  tmv::TMVComponentType_t type_;
};

struct CassetteCase {
  const char* name;
  tmv::TMVComponentType_t reported;
  tmv::TMVComponentType_t settled;  // TYPE_NONE: refused
};

void PrintTo(const CassetteCase& c, std::ostream* os) {
  *os << c.name;
}

class CassetteTypeTest : public RecoveryTest, public ::testing::WithParamInterface<CassetteCase> {};

// The 3.3V cassette of an hPCIX board takes the type its SEEPROM reports: 35, or 33 when
// it reports none. A type that names another container, or none, is refused.
TEST_P(CassetteTypeTest, TypeIsSettledThenChecked) {
  DoorServer server(0);
  FixedTypeSeeprom seeprom(GetParam().reported);
  ASSERT_EQ(0, server.registerObj(&seeprom, 0));
  ASSERT_EQ(0, server.doorCreate(SEPD_DOOR, 0));
  const int e = exbWith(tmv::TYPE_HPCIX);
  TMVComponent card(tmv::LOC_SLOT1, e, tmv::TYPE_C3V);
  card.unitIndex = 0;
  card.parentType = tmv::TYPE_HPCIX;
  ASSERT_EQ(0, registry()->lockFRUState(card));
  FRUState* s = registry()->createFRUState(card);
  registry()->unlockFRUState(card);
  if (GetParam().settled == tmv::TYPE_NONE) {
    EXPECT_EQ(nullptr, s);
    EXPECT_FALSE(messages(FRUEVENT_BOARD_TYPE_FAILED).empty());
  } else {
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(GetParam().settled, s->component.typeCode);
  }
  server.shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Reports, CassetteTypeTest,
    ::testing::Values(CassetteCase{"ThreeThreeX", tmv::TYPE_C3VX, tmv::TYPE_C3VX},
                      CassetteCase{"None", tmv::TYPE_NONE, tmv::TYPE_C3V},
                      CassetteCase{"Unknown", 99, tmv::TYPE_NONE},
                      CassetteCase{"FiveVolt", tmv::TYPE_C5V, tmv::TYPE_NONE},  // another slot
                      CassetteCase{"Paroli", tmv::TYPE_PAROLI, tmv::TYPE_NONE}),
    [](const auto& info) { return std::string(info.param.name); });

// Modules live and die with their board: an insert refuses one that the location
// would otherwise take, with a status and a report under "insertFRU"; methods 2-4 find
// no state for it and answer 0 without a report, as for a unit never inserted. The
// tree is unchanged either way, also when the module's node is in it.
TEST_F(RecoveryTest, ModulesAreRefusedAtInsertOnly) {
  startEmpty(platsim::defaultMachine());
  const int mcpu = exbWith(tmv::TYPE_MCPU), hpcix = exbWith(tmv::TYPE_HPCIX);
  struct Owner {
    TMVComponent board;
    int insertAnswer;  // what an insert of one of its modules answers
    const char* reportedBy;
  };
  // Slot-1 modules have types no slot-1 unit has: the location's own check refuses
  // them first, with its answer and report.
  const Owner owners[] = {
      {exb(2), INVALID_ARG_RECEIVED, "insertFRU"},
      {cpu(2), INVALID_ARG_RECEIVED, "insertFRU"},
      {slot1(mcpu), -1, "createFRUState"},
      {slot1(hpcix), -1, "createFRUState"},
      {slot1(exbWith(tmv::TYPE_WPCI)), -1, "createFRUState"},
  };
  const std::size_t nodes = vexa::liveNodeCount();
  for (const Owner& o : owners) {
    std::vector<TMVComponent> subs = tmv::subFRUComponents(o.board);
    ASSERT_FALSE(subs.empty()) << o.board.msgString();
    for (const TMVComponent& m : {subs.front(), subs.back()}) {
      ASSERT_TRUE(nodeExists(m.vexaFruPath())) << m.msgString();
      std::size_t from = messages().size();
      EXPECT_EQ(o.insertAnswer, unitCall(1, m)) << m.msgString();
      drain();
      std::vector<std::string> by;
      for (const auto& r : messages(INVALID_ARG_RECEIVED))
        by.push_back(std::get<std::string>(r.args.at(0)));
      EXPECT_EQ(from + 1, messages().size()) << m.msgString();
      EXPECT_EQ(std::vector<std::string>{o.reportedBy}, by) << m.msgString();
      tmv::log::stopRecording();
      tmv::log::startRecording();
      for (unsigned method : {3u, 4u, 2u}) {
        EXPECT_EQ(0, unitCall(method, m)) << "method " << method << " " << m.msgString();
        drain();
      }
      EXPECT_TRUE(messages().empty()) << m.msgString() << ": " << messages().front().text;
      EXPECT_TRUE(nodeExists(m.vexaFruPath())) << m.msgString();
      TMVComponent copy = m;
      EXPECT_EQ(nullptr, registry()->getFRUState(copy));
    }
  }
  EXPECT_EQ(nodes, vexa::liveNodeCount());
  EXPECT_TRUE(events().empty());
}

// An insert that creates no state still releases its unit's lock group: a later call
// for the group, from another thread (the locks are recursive), goes through. A lock
// left held would hang that call; the deadline turns it into a failure.
TEST_F(RecoveryTest, InsertWithoutAStateReleasesItsLockGroup) {
  startEmpty(platsim::defaultMachine());
  const int mcpu = exbWith(tmv::TYPE_MCPU);
  const struct {
    const char* name;
    TMVComponent refused;
    TMVComponent sameGroup;
  } cases[] = {
      {"slot-1 type no unit has", component(tmv::LOC_SLOT1, 3, tmv::TYPE_MEZZ), exb(3)},
      {"module of a CPU board", tmv::subFRUComponents(cpu(2)).front(), cpu(2)},
      {"module of an MCPU board", tmv::subFRUComponents(slot1(mcpu)).front(), exb(mcpu)},
      {"already known", exb(4), exb(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)unitCall(1, c.refused);  // on a door thread
    EXPECT_EQ(std::optional<int>(0), powerOffElsewhere(c.sameGroup))
        << "the lock group stayed held";
    drain();
  }
}

// The completion of a power-on finishes it under the unit's lock and lets the lock go:
// a later call for the group from another thread goes through (the completion runs on
// the tree's own thread, which stays alive, so a lock it kept would block every door
// call of the group for good).
TEST_F(RecoveryTest, CompletionReleasesTheLockGroup) {
  startEmpty();
  ASSERT_EQ(0, insert(kFan));
  drain();  // the power-on's completion has run
  // Fan tray 5: the same lock group, never inserted.
  ASSERT_EQ(std::optional<int>(0), powerOffElsewhere(fanTray(5)))
      << "the completion kept the fan trays' lock";
  EXPECT_EQ(FRU_POWER_ON, power(kFan));
}

// A reset takes every lock group in turn and lets each go: afterwards a call for a group
// from another thread goes through.
TEST_F(RecoveryTest, ResetReleasesEveryLockGroup) {
  startEmpty();
  ASSERT_EQ(std::optional<int>(0), elsewhere([] { return FRUTree::instance()->destroyFRUTree(); }))
      << "the reset waited for a lock group held";
  for (const TMVComponent& c : {fanTray(1), exb(0), exb(17), csb(1)}) {
    EXPECT_EQ(std::optional<int>(0), powerOffElsewhere(c))
        << c.msgString() << "'s group stayed held";
  }
}

// Power-off of a unit that is already off, and power-on of one already on, change
// nothing and answer 0: no event, no report, no module node touched.
TEST_F(RecoveryTest, RepeatedPowerEventsChangeNothing) {
  startEmpty();
  ASSERT_EQ(0, insert(exb(6)));
  ASSERT_EQ(0, insert(cpu(6)));
  drain();
  ASSERT_EQ(FRU_POWER_ON, power(cpu(6)));
  clearEvents();
  const std::size_t reported = messages().size();
  TMVComponent c = cpu(6);
  EXPECT_EQ(0, tree()->poweronFRU(c));
  drain();
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(0, sim().setPowered(c, false));
  EXPECT_EQ(0, tree()->poweroffFRU(c));
  drain();
  clearEvents();
  EXPECT_EQ(0, tree()->poweroffFRU(c));
  drain();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(reported, messages().size()) << messages().back().text;
  EXPECT_EQ(FRU_POWER_OFF, power(c));
}

// Components that the existing checks refuse keep exactly their answer and report: the
// module refusal comes after them.
struct RefusedCase {
  const char* name;
  unsigned method;
  TMVComponent component;
  int answer;
  std::vector<std::pair<int, std::string>> reports;  // (identifier, first argument)
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedTest : public RecoveryTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, KeepsTheAnswerAndReportOfTheCheckThatRefusesIt) {
  startEmpty(platsim::defaultMachine());
  tmv::log::stopRecording();
  tmv::log::startRecording();
  const std::size_t nodes = vexa::liveNodeCount();
  EXPECT_EQ(GetParam().answer, unitCall(GetParam().method, GetParam().component));
  drain();
  std::vector<std::pair<int, std::string>> reports;
  for (const auto& r : messages()) {
    const auto* first = r.args.empty() ? nullptr : std::get_if<std::string>(&r.args.front());
    reports.emplace_back(r.id, first != nullptr ? *first : "");
  }
  EXPECT_EQ(GetParam().reports, reports);
  EXPECT_EQ(nodes, vexa::liveNodeCount());
  EXPECT_TRUE(events().empty());
}

const TMVComponent kCenterplane = tmv::centerplaneComponent();
// A slot-1 component of type 39 (a mezzanine): no slot-1 unit has that type.
const TMVComponent kSlot1Mezzanine = component(tmv::LOC_SLOT1, 3, tmv::TYPE_MEZZ);

INSTANTIATE_TEST_SUITE_P(
    ByExistingChecks, RefusedTest,
    ::testing::Values(
        // Location 4 has no component lock: the lock table's answer, nothing reported.
        RefusedCase{"CenterplaneInsert", 1, kCenterplane, INVALID_ARG_RECEIVED, {}},
        RefusedCase{"CenterplaneRemove", 2, kCenterplane, INVALID_ARG_RECEIVED, {}},
        RefusedCase{"CenterplanePowerOn", 3, kCenterplane, INVALID_ARG_RECEIVED, {}},
        RefusedCase{"CenterplanePowerOff", 4, kCenterplane, INVALID_ARG_RECEIVED, {}},
        // A type no slot-1 unit has: createFRUState's refusal and report.
        RefusedCase{"Slot1Type39Insert",
                    1,
                    kSlot1Mezzanine,
                    -1,
                    {{INVALID_ARG_RECEIVED, "createFRUState"}}},
        // No state for it: 0 and nothing reported, as for a unit never inserted.
        RefusedCase{"Slot1Type39PowerOn", 3, kSlot1Mezzanine, 0, {}},
        RefusedCase{"Slot1Type39Remove", 2, kSlot1Mezzanine, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace state_test
