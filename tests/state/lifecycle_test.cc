// The life cycle of one unit as a table: (starting state, event, daemon answers) ->
// (power state, tree, events posted, result, messages).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "ptree.h"
#include "state_fixture.h"
#include "tmvlog.h"

namespace state_test {
namespace {

enum class Start { None, Off, On };
enum class Event { Insert, PowerOn, PowerOff, Remove };

constexpr int kNoState = -1;
constexpr std::optional<std::int64_t> kNoNode = std::nullopt;

struct Row {
  const char* name;
  Start start;
  Event event;
  // Daemon answers during the event.
  bool powered = true;
  int pmonFault = 0;                       // getPowerState answers this code
  std::optional<vexa::Fault> treeFault{};  // one tree call fails
  // Expected.
  int rc = 0;
  int power = kNoState;
  std::optional<std::int64_t> locState{};  // "STATE" of the location node
  std::optional<std::int64_t> fruState{};  // "STATE" of the unit's node (nullopt: no node)
  std::vector<std::string> events{};
  std::vector<int> messageIds{};  // each must have been reported; none when empty
};

const char* const ADDED = "vexa-fru-added";
const char* const REMOVED = "vexa-fru-removed";

const TMVComponent kUnit = fanTray(2);
const std::string kFruPath = fanTray(2).vexaFruPath();

std::vector<Row> rows() {
  return {
      // Insertion of a unit that has no state.
      {.name = "InsertUnpowered",
       .start = Start::None,
       .event = Event::Insert,
       .powered = false,
       .power = FRU_POWER_OFF,
       .locState = 1,
       .fruState = 0,
       .events = {ADDED}},
      {.name = "InsertPowered",
       .start = Start::None,
       .event = Event::Insert,
       .power = FRU_POWER_ON,
       .locState = 1,
       .fruState = 1,
       .events = {ADDED, ADDED}},
      // The monitor fails: level-1 report, the unit counts as unpowered.
      {.name = "InsertMonitorFails",
       .start = Start::None,
       .event = Event::Insert,
       .pmonFault = 2004,
       .power = FRU_POWER_OFF,
       .locState = 1,
       .fruState = 0,
       .events = {ADDED},
       .messageIds = {0}},
      // The unit's file cannot be parsed: that code, nothing posted, and no state left
      // that would answer "already inserted" to the next insert.
      {.name = "InsertBuildFails",
       .start = Start::None,
       .event = Event::Insert,
       .treeFault = vexa::Fault{vexa::Op::ParseConfigFile, PTREE_EPARSE, 0, 1, FANTRAY_CONFIGFILE},
       .rc = PTREE_EPARSE,
       .power = kNoState,
       .locState = 0,
       .fruState = kNoNode,
       .messageIds = {INSERT_FRU_FAILED}},
      {.name = "InsertKnownUnit",
       .start = Start::On,
       .event = Event::Insert,
       .power = FRU_POWER_ON,
       .locState = 1,
       .fruState = 1},

      // Power on.
      {.name = "PowerOnFromOff",
       .start = Start::Off,
       .event = Event::PowerOn,
       .power = FRU_POWER_ON,
       .locState = 1,
       .fruState = 1,
       .events = {ADDED}},
      // The added event is refused: pending for good, the refusal's code returned.
      {.name = "PowerOnEventRefused",
       .start = Start::Off,
       .event = Event::PowerOn,
       .treeFault = vexa::Fault{vexa::Op::PostEvent, PTREE_EQUEUE_FULL, 0, 1, ADDED},
       .rc = PTREE_POST_EVENT_FAILED,
       .power = FRU_POWER_ON_PENDING,
       .locState = 1,
       .fruState = 1,
       .messageIds = {POWER_ON_FRU_FAILED}},
      {.name = "PowerOnWhenOn",
       .start = Start::On,
       .event = Event::PowerOn,
       .power = FRU_POWER_ON,
       .locState = 1,
       .fruState = 1},
      {.name = "PowerOnUnknown", .start = Start::None, .event = Event::PowerOn, .locState = 0},

      // Power off.
      {.name = "PowerOffFromOn",
       .start = Start::On,
       .event = Event::PowerOff,
       .power = FRU_POWER_OFF,
       .locState = 1,
       .fruState = 0},
      // The property update fails: still FRU_POWER_OFF, the code returned.
      {.name = "PowerOffUpdateFails",
       .start = Start::On,
       .event = Event::PowerOff,
       .treeFault = vexa::Fault{vexa::Op::UpdatePropval, PTREE_ESIZE, 0, 1, "STATE"},
       .rc = PTREE_ESIZE,
       .power = FRU_POWER_OFF,
       .locState = 1,
       .fruState = 1,
       .messageIds = {POWER_OFF_FRU_FAILED}},
      {.name = "PowerOffWhenOff",
       .start = Start::Off,
       .event = Event::PowerOff,
       .power = FRU_POWER_OFF,
       .locState = 1,
       .fruState = 0},
      {.name = "PowerOffUnknown", .start = Start::None, .event = Event::PowerOff, .locState = 0},

      // Removal.
      {.name = "RemoveOn",
       .start = Start::On,
       .event = Event::Remove,
       .locState = 0,
       .fruState = kNoNode,
       .events = {REMOVED}},
      // The unit's node cannot be found: reported, the state goes anyway.
      {.name = "RemoveNodeMissing",
       .start = Start::Off,
       .event = Event::Remove,
       .treeFault = vexa::Fault{vexa::Op::GetNodeByPath, PTREE_ENODE_NOT_FOUND, 0, 100, kFruPath},
       .locState = 1,
       .fruState = 0,
       .messageIds = {REMOVE_FRU_FAILED}},
      {.name = "RemoveUnknown", .start = Start::None, .event = Event::Remove, .locState = 0},
  };
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class LifeCycleTest : public StateTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LifeCycleTest, Row) {
  const Row& row = GetParam();
  startEmpty();
  TMVComponent c = kUnit;
  if (row.start != Start::None) {
    ASSERT_EQ(0, insert(c, row.start == Start::On));
    drain();
    ASSERT_EQ(row.start == Start::On ? FRU_POWER_ON : FRU_POWER_OFF, power(c));
  }
  clearEvents();
  const std::size_t before = messages().size();

  ASSERT_EQ(0, sim().setPresent(c, true));
  ASSERT_EQ(0, sim().setPowered(c, row.powered));
  if (row.pmonFault != 0) {
    platsim::Fault f;
    f.op = platsim::Op::GetPowerState;
    f.unit = c;
    f.code = row.pmonFault;
    sim().injectFault(f);
  }
  if (row.treeFault) vexa::injectFault(*row.treeFault);

  int rc = -12345;
  switch (row.event) {
    case Event::Insert:
      rc = tree()->insertFRU(c);
      break;
    case Event::PowerOn:
      rc = tree()->poweronFRU(c);
      break;
    case Event::PowerOff:
      rc = tree()->poweroffFRU(c);
      break;
    case Event::Remove:
      rc = tree()->removeFRU(c);
      break;
  }
  drain();
  vexa::clearFaults();

  EXPECT_EQ(row.rc, rc);
  EXPECT_EQ(row.power, power(c));
  EXPECT_EQ(row.locState, intProp(FRUState::getLocPath(kFruPath), "STATE"));
  EXPECT_EQ(row.fruState, intProp(kFruPath, "STATE"));
  EXPECT_EQ(row.events, eventNames());
  std::vector<int> ids = messageIdsSince(before);
  if (row.messageIds.empty()) {
    EXPECT_TRUE(ids.empty()) << ids.size() << " messages";
  }
  for (int id : row.messageIds)
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), id)) << "message " << id;
}

INSTANTIATE_TEST_SUITE_P(FanTray, LifeCycleTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

class LifeCycleDetailTest : public StateTest {};

// The monitor's failure is the one level-1 report, with its code and the unit.
TEST_F(LifeCycleDetailTest, FailedPowerQueryIsALevelOneReport) {
  startEmpty();
  TMVComponent c = kUnit;
  platsim::Fault f;
  f.op = platsim::Op::GetPowerState;
  f.unit = c;
  f.code = 2004;
  sim().injectFault(f);
  ASSERT_EQ(0, insert(c));
  auto free = messages(0);
  ASSERT_EQ(1u, free.size());
  EXPECT_EQ(1, free[0].level);
  EXPECT_EQ("isFRUPowered failed 2004, " + c.msgString(), free[0].text);
}

// "Try again" twice, then powered: the query waits 2 seconds per retry and the unit
// powers on. The one slow test of the suite (about four seconds).
TEST_F(LifeCycleDetailTest, TryAgainIsRetriedEveryTwoSeconds) {
  startEmpty();
  TMVComponent c = kUnit;
  platsim::Fault f;
  f.op = platsim::Op::GetPowerState;
  f.unit = c;
  f.tryAgain = 2;
  sim().injectFault(f);
  const auto queries = sim().callCount(platsim::Op::GetPowerState);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, insert(c));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(4));
  drain();
  EXPECT_EQ(FRU_POWER_ON, power(c));
  EXPECT_EQ(queries + 3, sim().callCount(platsim::Op::GetPowerState));
  EXPECT_TRUE(messages(0).empty());
}

// A pending power-on is finished only by its own event's completion; power-off in
// between wins and a late completion does not resurrect it.
TEST_F(LifeCycleDetailTest, CompletionAfterPowerOffChangesNothing) {
  startEmpty();
  TMVComponent c = kUnit;
  ASSERT_EQ(0, insert(c, false));
  drain();
  // Hold the group's lock so the completion waits behind the power-off.
  ASSERT_EQ(0, registry()->lockFRUState(c));
  ASSERT_EQ(0, tree()->poweronFRU(c));
  EXPECT_EQ(FRU_POWER_ON_PENDING, power(c));
  EXPECT_FALSE(state(c)->isPowerOff());
  ASSERT_EQ(0, tree()->poweroffFRU(c));
  EXPECT_EQ(FRU_POWER_OFF, power(c));
  ASSERT_EQ(0, registry()->unlockFRUState(c));
  drain();
  EXPECT_EQ(FRU_POWER_OFF, power(c));
}

TEST(LocPathTest, CutsAtTheLastSlash) {
  struct {
    const char* path;
    const char* loc;
  } rows[] = {
      {"/a/b/c", "/a/b"},  // three elements: the first two
      {"/a", ""},          // only "/" is the first character
      {"abc", "abc"},      // no "/": unchanged
      {"", ""},            // empty
      {"/a/b/", "/a/b"},   // trailing "/"
  };
  for (const auto& r : rows) EXPECT_EQ(r.loc, FRUState::getLocPath(r.path)) << r.path;
}

// Holds the event thread inside one consumer until released: completions wait meanwhile,
// so a power-on stays pending for as long as the test needs.
class EventThreadHold {
 public:
  EventThreadHold() {
    id_ = vexa::subscribe([this](const char*, const void*) {
      std::unique_lock<std::mutex> lock(mu_);
      // Bounded: a test that never releases fails instead of holding the events for good.
      if (!released_.wait_for(lock, std::chrono::seconds(20), [this] { return free_; }))
        ADD_FAILURE() << "the event thread was held for 20 s";
    });
  }
  ~EventThreadHold() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_ = true;
    }
    released_.notify_all();
    if (id_ != 0) vexa::unsubscribe(id_);
    id_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool free_ = false;
  int id_ = 0;
};

// A power-on event for a unit whose power-on is pending changes nothing and answers 0:
// no second announcement, no rebuilt sub-FRUs.
TEST_F(LifeCycleDetailTest, PowerOnWhilePendingChangesNothing) {
  startEmpty();
  const TMVComponent board = cpu(7);
  ASSERT_EQ(0, insert(exb(7)));
  drain();
  EventThreadHold hold;
  ASSERT_EQ(0, insert(board));
  ASSERT_EQ(FRU_POWER_ON_PENDING, power(board));
  const std::uint64_t posted = vexa::eventsPosted();
  const std::size_t reported = messages().size();
  TMVComponent again = board;
  EXPECT_EQ(0, tree()->poweronFRU(again));
  EXPECT_EQ(posted, vexa::eventsPosted());
  EXPECT_EQ(reported, messages().size());
  EXPECT_EQ(FRU_POWER_ON_PENDING, power(board));
  hold.release();
  drain();
  EXPECT_EQ(FRU_POWER_ON, power(board));
}

// remove() of a powered CPU board whose module-node removal fails: the failure is in its
// result (never reported as success), and the board's own node still goes.
struct ModuleRemovalFault {
  const char* name;
  vexa::Op op;
  int code;
  bool byPath;  // the fault matches the first module's FRU path
};

void PrintTo(const ModuleRemovalFault& f, std::ostream* os) {
  *os << f.name;
}

class ModuleRemovalTest : public StateTest,
                          public ::testing::WithParamInterface<ModuleRemovalFault> {};

TEST_P(ModuleRemovalTest, FailureIsInRemovesResult) {
  startEmpty();
  const TMVComponent board = cpu(7);
  ASSERT_EQ(0, insert(exb(7)));
  ASSERT_EQ(0, insert(board));
  drain();
  const std::vector<TMVComponent> modules = tmv::subFRUComponents(board);
  ASSERT_FALSE(modules.empty());
  ASSERT_TRUE(nodeExists(modules.front().vexaFruPath()));

  vexa::injectFault({GetParam().op, GetParam().code, 0, 1,
                     GetParam().byPath ? modules.front().vexaFruPath() : ""});
  TMVComponent c = board;
  ASSERT_EQ(0, registry()->lockFRUState(c));
  FRUState* s = registry()->getFRUState(c);
  ASSERT_NE(nullptr, s);
  const int result = s->remove();
  registry()->discardFRUState(s);
  (void)registry()->unlockFRUState(c);
  vexa::clearFaults();
  drain();
  EXPECT_EQ(GetParam().code, result & GetParam().code);
  EXPECT_NE(0, result);
  EXPECT_FALSE(nodeExists(board.vexaFruPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModuleRemovalTest,
    ::testing::Values(
        // The module's node is not where its record says.
        ModuleRemovalFault{"NodeNotFound", vexa::Op::GetNodeByPath, PTREE_ENODE_NOT_FOUND, true},
        // The first node detached (the first module's) cannot be.
        ModuleRemovalFault{"NotDetached", vexa::Op::DeleteNode, PTREE_FAILURE, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace state_test
