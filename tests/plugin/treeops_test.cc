// The tree operations of FRUTree (skeleton, unit sub-tree, power property, announcement,
// removal, reset) against the real tree library, each failing step injected through the
// tree's fault seam. A small system root of our own keeps the expectations exact.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "FRUState.h"
#include "FRUTree.h"
#include "harness.h"
#include "msgcat.h"
#include "nvpost.h"

namespace fruevent_test {
namespace {

// These paths follow the node names in the two configurations SetUp writes: the root file creates
// "/frutree" and "loc", and the unit file adds "fru" below "loc". Renaming a node there means
// changing the path here.
const char* kLoc = "/frutree/loc";
const char* kFru = "/frutree/loc/fru";
const char* kUnitConf = "/etc/opt/KRLQTMV/TMV1.5/config/fru/unit.conf";
// Unlike the configured 0, so a stored value can be told from an untouched one. The same number
// must come back as the event's "ContainerInfo" and as the simulator's purge record.
constexpr unsigned kInfo = 0x01020304;

// The helpers and fields below are public because the table's `after` callbacks are plain lambdas
// that receive the fixture by reference; "remove/post", for one, reads `fruHandle`.
class TreeOpsTest : public PluginHarness {
 protected:
  // Ends with a tree object but no "/frutree" node: nothing is parsed until build() runs, and that
  // is the state Stage::Empty stands for. The simulator has to run because removeFRU purges
  // through it.
  void SetUp() override {
    PluginHarness::SetUp();
    root_ = runDir() + "/sysroot";
    // STATE starts at 0, so a later 1 can only come from the operation under test.
    writeFile(VEXAFRUTREE_CONFIGFILE,
              "node frutree frutree {\n"
              "  node loc location {\n"
              "    prop STATE int32 0\n"
              "  }\n"
              "}\n");
    // The child "part" makes the unit two nodes deep. The tests that count live nodes rely on
    // this: destroying the unit lowers the count by exactly 2.
    writeFile(kUnitConf,
              "node fru fru {\n"
              "  prop STATE int32 0\n"
              "  prop ContainerInfo uint32 0\n"
              "  node part part {\n"
              "  }\n"
              "}\n");
    // From here on the library finds the absolute configuration paths below `root_`, so the
    // operations can be given kUnitConf without the prefix.
    vexa::setSysroot(root_);
    ASSERT_EQ(0, startSimulator());
    tree = FRUTree::instance();
    ASSERT_NE(nullptr, tree);
  }

 public:
  // Joins the two as strings on purpose: `abs` starts with a slash, and the path operator "/"
  // would drop `root_` for an absolute right-hand side. An existing file is replaced, which the
  // unparsable-root test uses to cut the root file short.
  void writeFile(const std::string& abs, const std::string& text) {
    std::filesystem::path p = root_ + abs;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Brings the fixture unit to the stage an operation starts from.
  void build() { ASSERT_EQ(0, tree->initFRUTree()); }
  // Leaves the location's STATE at 1 and the unit's at 0, with no event posted. The handle is kept
  // because a removed unit can no longer be looked up by its path.
  void insert() {
    build();
    ASSERT_EQ(0, tree->insertFRU(kLoc, kFru, kUnitConf, kInfo));
    ASSERT_EQ(0, ptree_get_node_by_path(kFru, &fruHandle));
  }
  // Power-on posts an added event, so the drain lets its delivery and completion finish before the
  // caller goes on.
  void powerOn() {
    insert();
    ASSERT_EQ(0, tree->poweronFRU(kLoc, kFru));
    drain();
  }

  std::string root_;
  FRUTree* tree = nullptr;
  vexa_nodehdl_t fruHandle = 0;  // the unit's node once inserted
};

// Expects exactly one report of `id` with the arguments (op, site, code).
void expectReport(PluginHarness& h, const std::vector<tmv::log::Record>& recs, int id,
                  const std::vector<tmv::log::Arg>& args) {
  (void)h;
  std::vector<tmv::log::Record> hits;
  for (const auto& r : recs)
    if (r.id == id) hits.push_back(r);
  // Has to be fatal: with no hit there would be no hits[0] to read below.
  ASSERT_EQ(1u, hits.size()) << "message " << id;
  EXPECT_EQ(4, hits[0].level);
  EXPECT_EQ(args, hits[0].args) << hits[0].text;
}

using tmv::log::Arg;
using A = std::vector<Arg>;

// Each stage includes the one before it: Built has the skeleton, Inserted adds the unit, PoweredOn
// sets the unit's STATE to 1.
enum class Stage { Empty, Built, Inserted, PoweredOn };
enum class Call { Init, Insert, PowerOn, Add, PowerOff, Remove, Destroy };

// One failing step: bring the tree to `stage`, make the library call `op` that concerns `match`
// fail with `code`, run `call`, then compare the result, the reports, the events and the tree.
struct Row {
  const char* label;
  Stage stage;
  Call call;
  vexa::Op op;
  std::string match;
  // The injected code is not always the result. A refused post fails with 10, which postVEXAEvent
  // reports, but its caller reports and returns kPostFailed; hence code 10 and rc kPostFailed in
  // those rows.
  int code;
  int rc;  // expected result
  // Reports expected, in any order: (identifier, arguments).
  std::vector<std::pair<int, A>> reports;
  // What the tree shows afterwards.
  std::function<void(TreeOpsTest&)> after;
  // Events posted before the failing step (they are not taken back).
  std::size_t posted = 0;
};

// One constant in two roles: it is the identifier of postVEXAEvent's own report and also the
// result its callers pass on.
const int kPostFailed = PTREE_POST_EVENT_FAILED;

// Runs when the tests are registered, before a fixture exists, so a row can't hold the tree or a
// handle and its check gets the fixture as a parameter. In most reports the number after the
// method name is the site: insertFRU's lookup 1 is the location, lookup 2 the unit.
std::vector<Row> rows() {
  using vexa::Op;
  // Makes a check that the location's STATE is `v`. The rows that use it capture by value, because
  // they outlive this function and a reference to it would dangle.
  auto locState = [](int v) {
    return [v](TreeOpsTest& t) { EXPECT_EQ(v, t.intProp(kLoc, "STATE")); };
  };
  return {
      // initFRUTree: no root; the root file does not parse.
      {"init/root",
       Stage::Empty,
       Call::Init,
       Op::GetRoot,
       "",
       1,
       1,
       {{GET_ROOT_FAILED, A{1}}},
       [](TreeOpsTest& t) { EXPECT_FALSE(t.nodeExists("/frutree")); }},
      {"init/parse",
       Stage::Empty,
       Call::Init,
       Op::ParseConfigFile,
       VEXAFRUTREE_CONFIGFILE,
       8,
       8,
       {{PARSE_CONFIG_FILE_FAILED, A{"initFRUTree", 1, 8}}},
       [](TreeOpsTest& t) { EXPECT_FALSE(t.nodeExists("/frutree")); }},
      // insertFRU: every step; earlier steps are not undone.
      {"insert/loc",
       Stage::Built,
       Call::Insert,
       Op::GetNodeByPath,
       kLoc,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"insertFRU", 1, 9}}},
       [=](TreeOpsTest& t) {
         // The location is looked up first, so a failure here leaves the skeleton as it was built.
         locState(0)(t);
         EXPECT_FALSE(t.nodeExists(kFru));
       }},
      {"insert/parse",
       Stage::Built,
       Call::Insert,
       Op::ParseConfigFile,
       kUnitConf,
       8,
       8,
       {{PARSE_CONFIG_FILE_FAILED, A{"insertFRU", 1, 8}}},
       [=](TreeOpsTest& t) {
         // Parsing comes before the location's STATE is set, so a bad unit file never marks the
         // location as occupied.
         locState(0)(t);
         EXPECT_FALSE(t.nodeExists(kFru));
       }},
      {"insert/locstate",
       Stage::Built,
       Call::Insert,
       Op::UpdatePropval,
       "STATE",
       4,
       4,
       {{UPDATE_PROPVAL_BY_NAME_FAILED, A{"insertFRU", 1, 4}}},
       [=](TreeOpsTest& t) {
         // The unit is already parsed when the location's update fails: its nodes exist while the
         // location still reads 0.
         locState(0)(t);
         EXPECT_TRUE(t.nodeExists(kFru));  // parsed nodes stay
       }},
      {"insert/fru",
       Stage::Built,
       Call::Insert,
       Op::GetNodeByPath,
       kFru,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"insertFRU", 2, 9}}},
       [=](TreeOpsTest& t) {
         // The second lookup comes after the location's update, which therefore stays at 1.
         locState(1)(t);
         // This looks the unit up again; it works because the test clears the faults before it
         // calls the row's check.
         EXPECT_EQ(0, t.intProp(kFru, "ContainerInfo"));
       }},
      {"insert/info",
       Stage::Built,
       Call::Insert,
       Op::UpdatePropval,
       "ContainerInfo",
       5,
       5,
       {{UPDATE_PROPVAL_BY_NAME_FAILED, A{"insertFRU", 2, 5}}},
       [=](TreeOpsTest& t) {
         // The last step of an insert: only the container information is lacking, and it keeps its
         // configured 0.
         locState(1)(t);
         EXPECT_EQ(0, t.intProp(kFru, "ContainerInfo"));
       }},
      // poweronFRU: a failed update posts nothing; a refused post leaves STATE 1.
      {"poweron/fru",
       Stage::Inserted,
       Call::PowerOn,
       Op::GetNodeByPath,
       kFru,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"poweronFRU", 1, 9}}},
       [](TreeOpsTest& t) { EXPECT_EQ(0, t.intProp(kFru, "STATE")); }},
      {"poweron/state",
       Stage::Inserted,
       Call::PowerOn,
       Op::UpdatePropval,
       "STATE",
       4,
       4,
       {{UPDATE_PROPVAL_BY_NAME_FAILED, A{"poweronFRU", 1, 4}}},
       [](TreeOpsTest& t) { EXPECT_EQ(0, t.intProp(kFru, "STATE")); }},
      {"poweron/loc",
       Stage::Inserted,
       Call::PowerOn,
       Op::GetNodeByPath,
       kLoc,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"poweronFRU", 2, 9}}},
       [](TreeOpsTest& t) { EXPECT_EQ(1, t.intProp(kFru, "STATE")); }},
      {"poweron/info",
       Stage::Inserted,
       Call::PowerOn,
       Op::GetPropval,
       "ContainerInfo",
       4,
       4,
       {{GET_PROPVAL_BY_NAME_FAILED, A{"postVEXAEvent", 1, 4}},
        {POST_VEXA_EVENT_FAILED, A{"poweronFRU", 1, 4}}},
       [](TreeOpsTest& t) { EXPECT_EQ(1, t.intProp(kFru, "STATE")); }},
      {"poweron/post",
       Stage::Inserted,
       Call::PowerOn,
       Op::PostEvent,
       "vexa-fru-added",
       10,
       kPostFailed,
       {{PTREE_POST_EVENT_FAILED, A{"postVEXAEvent", 1, 10}},
        {POST_VEXA_EVENT_FAILED, A{"poweronFRU", 1, kPostFailed}}},
       [](TreeOpsTest& t) { EXPECT_EQ(1, t.intProp(kFru, "STATE")); }},
      // addFRU
      {"add/fru",
       Stage::Inserted,
       Call::Add,
       Op::GetNodeByPath,
       kFru,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"addFRU", 1, 9}}},
       nullptr},
      {"add/loc",
       Stage::Inserted,
       Call::Add,
       Op::GetNodeByPath,
       kLoc,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"addFRU", 2, 9}}},
       nullptr},
      {"add/post",
       Stage::Inserted,
       Call::Add,
       Op::PostEvent,
       "",
       10,
       kPostFailed,
       {{PTREE_POST_EVENT_FAILED, A{"postVEXAEvent", 1, 10}},
        {POST_VEXA_EVENT_FAILED, A{"addFRU", 1, kPostFailed}}},
       nullptr},
      // poweroffFRU: the location must exist before STATE changes.
      {"poweroff/fru",
       Stage::PoweredOn,
       Call::PowerOff,
       Op::GetNodeByPath,
       kFru,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"poweroffFRU", 1, 9}}},
       [](TreeOpsTest& t) { EXPECT_EQ(1, t.intProp(kFru, "STATE")); }},
      {"poweroff/loc",
       Stage::PoweredOn,
       Call::PowerOff,
       Op::GetNodeByPath,
       kLoc,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"poweroffFRU", 2, 9}}},
       [](TreeOpsTest& t) { EXPECT_EQ(1, t.intProp(kFru, "STATE")); }},
      {"poweroff/state",
       Stage::PoweredOn,
       Call::PowerOff,
       Op::UpdatePropval,
       "STATE",
       4,
       4,
       {{UPDATE_PROPVAL_BY_NAME_FAILED, A{"poweroffFRU", 1, 4}}},
       [](TreeOpsTest& t) { EXPECT_EQ(1, t.intProp(kFru, "STATE")); }},
      // removeFRU: nothing purged unless the event was accepted.
      {"remove/loc",
       Stage::Inserted,
       Call::Remove,
       Op::GetNodeByPath,
       kLoc,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"removeFRU", 1, 9}}},
       [=](TreeOpsTest& t) {
         // Nothing has been touched yet: the unit is attached, the location holds the 1 that the
         // insert gave it, and the simulator was asked for no purge.
         EXPECT_TRUE(t.nodeExists(kFru));
         locState(1)(t);
         EXPECT_TRUE(t.sim().purges().empty());
       }},
      {"remove/fru",
       Stage::Inserted,
       Call::Remove,
       Op::GetNodeByPath,
       kFru,
       9,
       9,
       {{GET_NODE_BY_PATH_FAILED, A{"removeFRU", 2, 9}}},
       [](TreeOpsTest& t) {
         EXPECT_TRUE(t.nodeExists(kFru));
         EXPECT_TRUE(t.sim().purges().empty());
       }},
      {"remove/info",
       Stage::Inserted,
       Call::Remove,
       Op::GetPropval,
       "ContainerInfo",
       4,
       4,
       {{GET_PROPVAL_BY_NAME_FAILED, A{"removeFRU", 1, 4}}},
       [](TreeOpsTest& t) {
         // The container information is read while the unit is still attached, so a failed read
         // stops the removal before the node is detached.
         EXPECT_TRUE(t.nodeExists(kFru));
         EXPECT_TRUE(t.sim().purges().empty());
       }},
      {"remove/delete",
       Stage::Inserted,
       Call::Remove,
       Op::DeleteNode,
       "",
       3,
       3,
       {{DELETE_NODE_FAILED, A{"removeFRU", 1, 3}}},
       [](TreeOpsTest& t) { EXPECT_TRUE(t.nodeExists(kFru)); }},
      {"remove/post",
       Stage::Inserted,
       Call::Remove,
       Op::PostEvent,
       "vexa-fru-removed",
       10,
       kPostFailed,
       {{PTREE_POST_EVENT_FAILED, A{"postVEXAEvent", 1, 10}},
        {POST_VEXA_EVENT_FAILED, A{"removeFRU", 1, kPostFailed}}},
       [=](TreeOpsTest& t) {
         // The unit is detached before the event is posted. A refused post thus leaves the path
         // gone, but the location's STATE and the purge, which come later, are not reached.
         EXPECT_FALSE(t.nodeExists(kFru));
         locState(1)(t);
         EXPECT_TRUE(t.sim().purges().empty());
         // No completion will run: the detached node is destroyed at once.
         vexa::NodeView v;
         EXPECT_EQ(PTREE_ESTALE_HANDLE, vexa::snapshotHandle(t.fruHandle, v, 0));
       }},
      {"remove/locstate",
       Stage::Inserted,
       Call::Remove,
       Op::UpdatePropval,
       "STATE",
       4,
       4,
       {{UPDATE_PROPVAL_BY_NAME_FAILED, A{"removeFRU", 1, 4}}},
       [=](TreeOpsTest& t) {
         // The location's STATE is the very last step: by now the event is out, which is why this
         // row expects one posted event, and the purge has been made.
         EXPECT_FALSE(t.nodeExists(kFru));
         locState(1)(t);
         EXPECT_EQ(std::vector<unsigned>{kInfo}, t.sim().purges());
       },
       1},
      // destroyFRUTree: a failure before the registry is cleared returns at once.
      {"destroy/lookup",
       Stage::Inserted,
       Call::Destroy,
       Op::GetNodeByPath,
       "/frutree",
       2,
       2,
       {{GET_NODE_BY_PATH_FAILED, A{"destroyFRUTree", 1, 2}}},
       [](TreeOpsTest& t) { EXPECT_TRUE(t.nodeExists(kFru)); }},
      {"destroy/root",
       Stage::Inserted,
       Call::Destroy,
       Op::GetRoot,
       "",
       1,
       1,
       {{GET_ROOT_FAILED, A{1}}},
       [](TreeOpsTest& t) { EXPECT_TRUE(t.nodeExists(kFru)); }},
      {"destroy/delete",
       Stage::Inserted,
       Call::Destroy,
       Op::DeleteNode,
       "",
       3,
       3,
       {{DELETE_NODE_FAILED, A{"destroyFRUTree", 1, 3}}},
       [](TreeOpsTest& t) { EXPECT_TRUE(t.nodeExists(kFru)); }},
      {"destroy/post",
       Stage::Inserted,
       Call::Destroy,
       Op::PostEvent,
       "",
       10,
       kPostFailed,
       {{PTREE_POST_EVENT_FAILED, A{"postVEXAEvent", 1, 10}},
        {POST_VEXA_EVENT_FAILED, A{"destroyFRUTree", 1, kPostFailed}}},
       [](TreeOpsTest& t) { EXPECT_FALSE(t.nodeExists("/frutree")); }},
      {"destroy/parse",
       Stage::Inserted,
       Call::Destroy,
       Op::ParseConfigFile,
       VEXAFRUTREE_CONFIGFILE,
       8,
       8,
       {{PARSE_CONFIG_FILE_FAILED, A{"initFRUTree", 1, 8}}},
       [](TreeOpsTest& t) { EXPECT_FALSE(t.nodeExists("/frutree")); },
       1},
  };
}

// Supplies the fixture's own paths and container information, so that a row needs to name only the
// operation.
int run(FRUTree* tree, Call call) {
  switch (call) {
    case Call::Init:
      return tree->initFRUTree();
    case Call::Insert:
      return tree->insertFRU(kLoc, kFru, kUnitConf, kInfo);
    case Call::PowerOn:
      return tree->poweronFRU(kLoc, kFru);
    case Call::Add:
      return tree->addFRU(kLoc, kFru);
    case Call::PowerOff:
      return tree->poweroffFRU(kLoc, kFru);
    case Call::Remove:
      return tree->removeFRU(kLoc, kFru);
    case Call::Destroy:
      return tree->destroyFRUTree();
  }
  return -1;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a failing case would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.label;
}

// One case per row, so that a broken site shows alongside every other, not instead of
// them. Each starts from the fixture's fresh tree and simulator (a fresh record of
// purges).
class FailingStepTest : public TreeOpsTest, public ::testing::WithParamInterface<Row> {};

// The order matters: reach the stage, discard what that produced, plant the fault, run the
// operation, let completions finish, clear the fault, and only then look at the tree.
TEST_P(FailingStepTest, ReportsItsSiteAndReturnsTheCode) {
  const Row& row = GetParam();
  switch (row.stage) {
    // SetUp has parsed nothing, so there is nothing to prepare.
    case Stage::Empty:
      break;
    case Stage::Built:
      build();
      break;
    case Stage::Inserted:
      insert();
      break;
    case Stage::PoweredOn:
      powerOn();
      break;
  }
  // Events of the preparation must be delivered before they are cleared, or a late one would be
  // counted against `row.posted`.
  drain();
  clearEvents();
  // Starts a new recording, so that the reports compared below are those of the failing call.
  tmv::log::stopRecording();
  tmv::log::startRecording();
  // The rows compare the whole purge list, for example with {kInfo}, so it has to be empty at this
  // point.
  std::size_t purgesBefore = sim().purges().size();
  ASSERT_EQ(0u, purgesBefore);
  std::size_t liveBefore = vexa::liveNodeCount();

  // Planted only after the stage is reached. In "poweroff/state" an earlier fault on "STATE" would
  // already have hit the insert or the power-on of the preparation.
  vexa::injectFault({row.op, row.code, 0, 1, row.match});
  EXPECT_EQ(row.rc, run(tree, row.call));
  // Detached nodes are destroyed by the completion of their event, so the live count further down
  // needs this wait.
  drain();
  // The row's check looks up the same paths and properties that were made to fail, so no fault may
  // be left over.
  vexa::clearFaults();

  auto recs = messages();
  // Equal counts together with exactly one match for each expected report mean that no other
  // report was written.
  EXPECT_EQ(row.reports.size(), recs.size());
  for (const auto& [id, args] : row.reports) expectReport(*this, recs, id, args);
  EXPECT_EQ(row.posted, events().size());
  // The addFRU rows have no check, since their results, reports and events say enough.
  if (row.after) row.after(*this);
  // Nothing is left detached and undestroyed.
  if (row.call == Call::Remove || row.call == Call::Destroy) {
    // Not an equality: "remove/loc" leaves all nodes alive, while "remove/post" destroys the unit
    // and its child and ends two lower.
    EXPECT_LE(vexa::liveNodeCount(), liveBefore);
  }
}

// "insert/ContainerInfo" -> "insert_ContainerInfo": a test name of its row's label.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.label;
  // Parameter names may hold only letters, digits and underscores, and must be unique. Two labels
  // that differ only in a replaced character, such as "a/b" and "a-b", would clash.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailingStepTest, ::testing::ValuesIn(rows()), rowName);

// The counterpart of the "insert/" rows: with no step failing, the location reads 1 and the unit
// carries its container information and its child.
TEST_F(TreeOpsTest, InsertBuildsTheUnitAndRecordsItsContainerInfo) {
  build();
  ASSERT_EQ(0, tree->insertFRU(kLoc, kFru, kUnitConf, kInfo));
  drain();
  EXPECT_EQ(1, intProp(kLoc, "STATE"));
  EXPECT_EQ(kInfo, intProp(kFru, "ContainerInfo"));
  EXPECT_TRUE(nodeExists(std::string(kFru) + "/part"));
  EXPECT_TRUE(events().empty());  // inserting announces nothing
  EXPECT_TRUE(messages().empty());
}

TEST_F(TreeOpsTest, PowerOnOffAndAddSetStateAndAnnounce) {
  insert();
  ASSERT_EQ(0, tree->poweronFRU(kLoc, kFru));
  drain();
  EXPECT_EQ(1, intProp(kFru, "STATE"));
  ASSERT_EQ(0, tree->addFRU(kLoc, kFru));
  ASSERT_EQ(0, tree->addFRU(kLoc, kFru));  // repeats are not suppressed
  drain();
  EXPECT_EQ(1, intProp(kFru, "STATE"));
  ASSERT_EQ(0, tree->poweroffFRU(kLoc, kFru));
  drain();
  EXPECT_EQ(0, intProp(kFru, "STATE"));
  auto ev = events();
  // One event from the power-on and one from each of the two addFRU calls.
  ASSERT_EQ(3u, ev.size());  // power-off posts nothing
  for (const SeenEvent& e : ev) EXPECT_EQ("vexa-fru-added", e.name);
  EXPECT_TRUE(messages().empty());
}

TEST_F(TreeOpsTest, RemoveDetachesAnnouncesPurgesAndEmptiesTheLocation) {
  insert();
  vexa_nodehdl_t fru = 0;
  ASSERT_EQ(0, ptree_get_node_by_path(kFru, &fru));
  // Counted before the removal, as the baseline for the nodes destroyed by the completion.
  std::size_t live = vexa::liveNodeCount();
  ASSERT_EQ(0, tree->removeFRU(kLoc, kFru));
  drain();
  EXPECT_FALSE(nodeExists(kFru));
  EXPECT_EQ(0, intProp(kLoc, "STATE"));
  EXPECT_EQ(std::vector<unsigned>{kInfo}, sim().purges());
  // Readable and detached during delivery, destroyed with its child after completion.
  auto ev = events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("vexa-fru-removed", ev[0].name);
  EXPECT_TRUE(ev[0].fruReadable);
  EXPECT_FALSE(ev[0].fruAttached);
  EXPECT_EQ(fru, ev[0].attr("vexa-fru-handle"));
  vexa::NodeView v;
  EXPECT_EQ(PTREE_ESTALE_HANDLE, vexa::snapshotHandle(fru, v, 0));
  // The unit and its child "part".
  EXPECT_EQ(live - 2, vexa::liveNodeCount());
}

// The purge sits between the announcement and the location's update. When it fails, the event has
// been sent and the unit is gone, but the location still reads 1.
TEST_F(TreeOpsTest, RemoveReportsAFailedPurgeAndKeepsTheLocationState) {
  insert();
  platsim::Fault f;
  f.op = platsim::Op::PurgeSeepromInfo;
  f.anyUnit = true;
  f.code = 77;
  sim().injectFault(f);
  EXPECT_EQ(77, tree->removeFRU(kLoc, kFru));
  drain();
  auto recs = messages(SEPD_FAILURE);
  ASSERT_EQ(1u, recs.size());
  // This report has no site number, only the method and the daemon's code, which removeFRU also
  // returns unchanged.
  EXPECT_EQ((A{"removeFRU", 77}), recs[0].args);
  EXPECT_EQ(1, intProp(kLoc, "STATE"));
  EXPECT_FALSE(nodeExists(kFru));
  ASSERT_EQ(1u, events().size());  // the event went out before the purge
}

TEST_F(TreeOpsTest, ResetAnnouncesTheDetachedSubtreeAndRebuildsTheSkeleton) {
  insert();
  vexa_nodehdl_t root = 0, old = 0;
  ASSERT_EQ(0, ptree_get_root(&root));
  ASSERT_EQ(0, ptree_get_node_by_path("/frutree", &old));
  // A registered unit state, created under its lock, so that the reset has something to forget.
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_FANTRAY);
  ASSERT_EQ(0, FRUStateManager::instance()->lockFRUState(ft));
  FRUState* st = FRUStateManager::instance()->createFRUState(ft);
  FRUStateManager::instance()->unlockFRUState(ft);
  ASSERT_NE(nullptr, st);

  // Detaches the old "/frutree", announces it, clears the registry and parses the root file again,
  // in that order; the checks below follow these effects.
  ASSERT_EQ(0, tree->destroyFRUTree());
  drain();
  auto ev = events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("vexa-fru-removed", ev[0].name);
  EXPECT_EQ(root, ev[0].attr("vexa-parent-handle"));
  EXPECT_EQ(old, ev[0].attr("vexa-fru-handle"));
  // The whole tree hangs directly below the root, so the event names a parent but no location.
  EXPECT_FALSE(ev[0].attr("vexa-location-handle"));
  EXPECT_EQ("frutree", ev[0].fruName);
  EXPECT_FALSE(ev[0].fruAttached);
  vexa::NodeView v;
  // The completion has run by now and destroyed the old tree, so its handle is stale even though a
  // new "/frutree" exists.
  EXPECT_EQ(PTREE_ESTALE_HANDLE, vexa::snapshotHandle(old, v, 0));
  // A fresh skeleton, and no unit known any more.
  EXPECT_EQ(0, intProp(kLoc, "STATE"));
  EXPECT_FALSE(nodeExists(kFru));
  EXPECT_EQ(nullptr, FRUStateManager::instance()->getFRUState(ft));

  // Without "/frutree": nothing to announce, the skeleton is parsed all the same.
  vexa::resetTree();
  clearEvents();
  ASSERT_EQ(0, tree->destroyFRUTree());
  drain();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(nodeExists(kLoc));
}

// ---- Events as a consumer sees them ----------------------------------------------------

TEST_F(TreeOpsTest, AddedEventCarriesHandlesAndContainerInfoInOrder) {
  insert();
  vexa_nodehdl_t loc = 0;
  ASSERT_EQ(0, ptree_get_node_by_path(kLoc, &loc));
  ASSERT_EQ(0, tree->addFRU(kLoc, kFru));
  drain();
  auto ev = events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("vexa-fru-added", ev[0].name);
  ASSERT_EQ(3u, ev[0].attrs.size());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"vexa-parent-handle", "uint64"}, {"vexa-fru-handle", "uint64"}, {"ContainerInfo", "uint32"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, ev[0].attrs[i].name);
    EXPECT_EQ(want[i].second, ev[0].attrs[i].type);
  }
  // For an added unit the parent is its location node.
  EXPECT_EQ(loc, ev[0].attrs[0].value);
  EXPECT_EQ(fruHandle, ev[0].attrs[1].value);
  EXPECT_EQ(kInfo, ev[0].attrs[2].value);
  EXPECT_TRUE(ev[0].fruAttached);
}

// Only the exact names are treated as added or removed events.
TEST_F(TreeOpsTest, EventNamesAreComparedExactly) {
  // Passes the location where a unit's handle is expected. The location has no "ContainerInfo", so
  // a comparison by prefix would fail the first post instead of sending it.
  build();
  vexa_nodehdl_t loc = 0;
  ASSERT_EQ(0, ptree_get_node_by_path(kLoc, &loc));  // has no "ContainerInfo"
  char addedLike[] = "vexa-fru-added-x";
  ASSERT_EQ(0, tree->postVEXAEvent(addedLike, 0, 0, loc));  // no "ContainerInfo" read
  char removedLike[] = "vexa-fru-removedx";
  // If the completion took this name for a removal it would destroy the location, which the check
  // for kLoc after the drain would show.
  ASSERT_EQ(0, tree->postVEXAEvent(removedLike, 0, 0, loc));  // completion destroys nothing
  char other[] = "other";
  // Handles of 0 are left out of the list, so this event carries no attribute at all.
  ASSERT_EQ(0, tree->postVEXAEvent(other, 0, 0, 0));  // an empty list
  drain();
  auto ev = events();
  ASSERT_EQ(3u, ev.size());
  EXPECT_EQ(1u, ev[0].attrs.size());
  EXPECT_TRUE(ev[2].attrs.empty());
  EXPECT_TRUE(nodeExists(kLoc));
  // The exact added name needs the FRU node's "ContainerInfo": the tree's code, no post.
  char added[] = "vexa-fru-added";
  // The property's own error is returned, not kPostFailed, because the post was never attempted;
  // the event count stays at 3.
  EXPECT_EQ(PTREE_EPROP_NOT_FOUND, tree->postVEXAEvent(added, 0, 0, loc));
  drain();
  EXPECT_EQ(3u, events().size());
  // The post that was given up must not leave an event counted as outstanding.
  EXPECT_EQ(0u, FRUTree::eventsOutstanding());
}

// The completion acts on the exact names only: a name that merely starts or ends like
// one finishes no power-on and destroys no node, whatever its list carries.
TEST_F(TreeOpsTest, CompletionComparesEventNamesExactly) {
  using vexad::test::NvItem;
  // Calls the completion handler directly, with lists that carry what both actions need, so that
  // only the event name can keep it from acting.
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_FANTRAY);
  FRUStateManager* mgr = FRUStateManager::instance();
  ASSERT_EQ(0, mgr->lockFRUState(ft));
  FRUState* st = mgr->createFRUState(ft);
  ASSERT_NE(nullptr, st);
  st->powerState = FRU_POWER_ON_PENDING;
  // The completion finds the unit's state through this number, so the list below has to carry the
  // state's own value rather than kInfo.
  const unsigned info = st->containerInfo;
  mgr->unlockFRUState(ft);
  insert();
  ASSERT_EQ(0, ptree_delete_node(fruHandle));  // detached: a completion could destroy it
  // Taken after the detaching, so that a later drop can only come from a completion that destroyed
  // the node.
  const std::size_t live = vexa::liveNodeCount();

  auto complete = [](const char* name, const std::vector<NvItem>& items) {
    void* list = vexad::test::makeNvList(items);
    ASSERT_NE(nullptr, list);
    // The name has to be a heap copy because the handler frees it; a string literal would not do.
    completionHandler(strdup(name), list, 0);  // releases both
  };
  NvItem added;
  added.name = "ContainerInfo";
  added.kind = NvItem::Kind::UINT32;
  added.u = info;
  NvItem removed;
  removed.name = "vexa-fru-handle";
  removed.u = fruHandle;
  // One name too long, one too short by a letter, one with a letter in front, and the common stem
  // of both names.
  for (const char* near : {"vexa-fru-added-x", "vexa-fru-adde", "xvexa-fru-added", "vexa-fru"}) {
    SCOPED_TRACE(near);
    complete(near, {added, removed});
    ASSERT_EQ(0, mgr->lockFRUState(ft));
    EXPECT_EQ(FRU_POWER_ON_PENDING, mgr->getFRUState(ft)->powerState);
    mgr->unlockFRUState(ft);
  }
  for (const char* near : {"vexa-fru-removedx", "vexa-fru-remove", "xvexa-fru-removed"}) {
    SCOPED_TRACE(near);
    complete(near, {removed, added});
    EXPECT_EQ(live, vexa::liveNodeCount());
  }
  // The exact names do both.
  complete("vexa-fru-added", {added});
  ASSERT_EQ(0, mgr->lockFRUState(ft));
  EXPECT_EQ(FRU_POWER_ON, mgr->getFRUState(ft)->powerState);
  mgr->unlockFRUState(ft);
  complete("vexa-fru-removed", {removed});
  EXPECT_EQ(live - 2, vexa::liveNodeCount());  // the unit's node and its part
}

// The post itself succeeds. The lacking handle is noticed only by the completion, so the report
// appears after the drain and the call still returns 0.
TEST_F(TreeOpsTest, RemovedEventWithoutFruHandleDestroysNothing) {
  build();
  vexa_nodehdl_t loc = 0;
  ASSERT_EQ(0, ptree_get_node_by_path(kLoc, &loc));
  std::size_t live = vexa::liveNodeCount();
  char removed[] = "vexa-fru-removed";
  ASSERT_EQ(0, tree->postVEXAEvent(removed, loc, 0, 0));
  drain();
  auto recs = messages(NVLIST_LOOKUP_FAILED);
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ((A{"completionHandler", 1, 0}), recs[0].args);
  EXPECT_EQ(live, vexa::liveNodeCount());
}

TEST_F(TreeOpsTest, AddedEventCompletionFinishesThePowerOn) {
  insert();
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_FANTRAY);
  FRUStateManager* mgr = FRUStateManager::instance();
  ASSERT_EQ(0, mgr->lockFRUState(ft));
  FRUState* st = mgr->createFRUState(ft);
  ASSERT_NE(nullptr, st);
  st->powerState = FRU_POWER_ON_PENDING;
  // Needed for the second insert: the event must carry this value for the completion to find the
  // pending state.
  unsigned info = st->containerInfo;
  mgr->unlockFRUState(ft);
  // The fixture node stands in for the fan tray's: it carries its container information.
  vexa::resetTree();
  build();
  ASSERT_EQ(0, tree->insertFRU(kLoc, kFru, kUnitConf, info));
  ASSERT_EQ(0, tree->poweronFRU(kLoc, kFru));
  drain();
  ASSERT_EQ(0, mgr->lockFRUState(ft));
  EXPECT_EQ(FRU_POWER_ON, mgr->getFRUState(ft)->powerState);
  mgr->unlockFRUState(ft);
}

TEST_F(TreeOpsTest, DebugTracesOfAPostedEvent) {
  insert();
  vexa_nodehdl_t loc = 0;
  ASSERT_EQ(0, ptree_get_node_by_path(kLoc, &loc));
  // On for this one call only, so the log holds the trace of a single post and can be compared as
  // a whole, order included.
  tree->fruEventDebug = true;
  ASSERT_EQ(0, tree->addFRU(kLoc, kFru));
  tree->fruEventDebug = false;
  drain();
  char buf[64];
  std::vector<std::string> want = {"location handle event name: vexa-location-handle",
                                   "fru handle event name:      vexa-fru-handle",
                                   "parent handle event name:   vexa-parent-handle",
                                   "event name:                 vexa-fru-added"};
  // Handles differ from run to run, so the two lines that print them in hexadecimal are composed
  // here. There is no line for a location node, since addFRU passes the location as the parent.
  std::snprintf(buf, sizeof buf, "parent node is              %llx",
                static_cast<unsigned long long>(loc));
  want.push_back(buf);
  std::snprintf(buf, sizeof buf, "fru node is                 %llx",
                static_cast<unsigned long long>(fruHandle));
  want.push_back(buf);
  EXPECT_EQ(want, syslogLines());
}

// The reset's two quiet paths. Without "/frutree": no event, and still every state is
// deleted and the root file parsed. With a root file that cannot be parsed: the old
// "/frutree" is already gone (announced), the registry is already empty, and the
// result is the parser's.
TEST_F(TreeOpsTest, ResetWithoutFrutreeStillForgetsEveryUnit) {
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_FANTRAY);
  ASSERT_EQ(0, FRUStateManager::instance()->lockFRUState(ft));
  ASSERT_NE(nullptr, FRUStateManager::instance()->createFRUState(ft));
  FRUStateManager::instance()->unlockFRUState(ft);
  // Confirms the premise: SetUp makes the tree object but no nodes, so there is nothing to detach
  // or announce.
  ASSERT_FALSE(nodeExists("/frutree"));
  ASSERT_EQ(0, tree->destroyFRUTree());
  drain();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(nullptr, FRUStateManager::instance()->getFRUState(ft));
  EXPECT_TRUE(nodeExists(kLoc));
}

TEST_F(TreeOpsTest, ResetWithAnUnparsableRootFileHasAlreadyForgottenEverything) {
  insert();
  vexa_nodehdl_t old = 0;
  ASSERT_EQ(0, ptree_get_node_by_path("/frutree", &old));
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_FANTRAY);
  ASSERT_EQ(0, FRUStateManager::instance()->lockFRUState(ft));
  ASSERT_NE(nullptr, FRUStateManager::instance()->createFRUState(ft));
  FRUStateManager::instance()->unlockFRUState(ft);
  // The root node is never closed, so the parse at the end of the reset fails, after the
  // irreversible steps have been taken.
  writeFile(VEXAFRUTREE_CONFIGFILE, "node frutree {\n");  // cut short
  const std::size_t before = messages().size();

  EXPECT_EQ(PTREE_EPARSE, tree->destroyFRUTree());
  drain();
  EXPECT_FALSE(nodeExists("/frutree"));
  EXPECT_EQ(nullptr, FRUStateManager::instance()->getFRUState(ft));
  auto ev = events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("vexa-fru-removed", ev[0].name);
  EXPECT_EQ(old, ev[0].attr("vexa-fru-handle"));
  auto all = messages();
  // Exactly one report is added, the parser's; those before it are not this test's concern.
  ASSERT_EQ(before + 1, all.size());
  EXPECT_EQ(PARSE_CONFIG_FILE_FAILED, all.back().id);
}

// A reset whose first four steps fail returns before it forgets anything: every state
// stays registered, and "/frutree" stays unless it was already detached (a refused
// announcement destroys the detached tree: nobody else holds it).
TEST_F(TreeOpsTest, ResetThatFailsEarlyForgetsNothing) {
  // `rc` is the injected code for the first three cases. For "announce" it is kPostFailed, because
  // the caller replaces the queue's error with its own.
  struct Case {
    const char* name;
    vexa::Fault fault;
    int rc;
    bool frutreeStays;
  };
  const Case cases[] = {
      {"lookup", {vexa::Op::GetNodeByPath, PTREE_FAILURE, 0, 1, "/frutree"}, PTREE_FAILURE, true},
      {"root", {vexa::Op::GetRoot, PTREE_FAILURE, 0, 1, ""}, PTREE_FAILURE, true},
      {"delete", {vexa::Op::DeleteNode, PTREE_FAILURE, 0, 1, ""}, PTREE_FAILURE, true},
      {"announce",
       {vexa::Op::PostEvent, PTREE_EQUEUE_FULL, 0, 1, "vexa-fru-removed"},
       kPostFailed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "announce" case leaves no "/frutree", so each case starts from an empty tree and a fresh
    // skeleton.
    vexa::resetTree();
    build();
    TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_FANTRAY);
    ASSERT_EQ(0, FRUStateManager::instance()->lockFRUState(ft));
    (void)FRUStateManager::instance()->createFRUState(ft);
    FRUStateManager::instance()->unlockFRUState(ft);
    // From the second case on the state is still registered, as the case before forgot nothing.
    // What counts is therefore this lookup, not the result of createFRUState.
    ASSERT_NE(nullptr, FRUStateManager::instance()->getFRUState(ft));
    clearEvents();
    vexa::injectFault(c.fault);
    EXPECT_EQ(c.rc, tree->destroyFRUTree());
    // The checks below look up "/frutree" themselves, which the "lookup" fault concerns.
    vexa::clearFaults();
    drain();
    EXPECT_NE(nullptr, FRUStateManager::instance()->getFRUState(ft));
    // Only the refused announcement comes after the detaching; the other three failures stop the
    // reset while the tree is still in place.
    EXPECT_EQ(c.frutreeStays, nodeExists("/frutree"));
    EXPECT_TRUE(events().empty());
  }
}
}  // namespace
}  // namespace fruevent_test
