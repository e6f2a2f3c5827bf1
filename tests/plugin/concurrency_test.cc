// Fini against door calls in progress and a running rebuild, and a door insert racing
// the rebuild. Runs under ThreadSanitizer too.
#include <future>
#include <thread>

#include "FRUState.h"
#include "FRUTree.h"
#include "doornames.h"
#include "harness.h"

namespace fruevent_test {
namespace {

class ConcurrencyTest : public PluginHarness {
 protected:
  void SetUp() override {
    PluginHarness::SetUp();
    stageUnitSysroot(runDir() + "/sysroot", {{ft, FANTRAY_CONFIGFILE}});
  }
  TMVComponent ft{tmv::LOC_FT, 0, tmv::TYPE_FANTRAY};
};

TEST_F(ConcurrencyTest, FiniWaitsForDoorCallsInProgress) {
  setDebug(true);
  initPlugin();  // no monitoring daemon yet: no rebuild until it serves
  ASSERT_EQ(0, startSimulator());
  FRUTree::waitForDaemonWatch();  // the daemons serve: reset and rebuild
  waitForRebuild();
  drain();
  ASSERT_EQ(0, unitCall(2, ft));  // gone again, so that the insert below asks the monitor
  drain();
  clearSyslog();
  platsim::Fault slow;
  slow.op = platsim::Op::GetPowerState;
  slow.anyUnit = true;
  slow.delayMs = 200;  // keeps the insert inside the plug-in while fini starts
  sim().injectFault(slow);

  std::future<int> insert = std::async(std::launch::async, [&] { return unitCall(1, ft); });
  ASSERT_TRUE(waitForSyslog("insertFRU for " + ft.msgString()));
  std::future<int> ready = std::async(std::launch::async, [&] {
    std::vector<tmv::door::Value> results;
    return call(5, {static_cast<std::int32_t>(tmv::LOC_FT), 1u}, results);
  });
  finiPlugin();
  // Both calls were answered in full, and the object they used is gone only now.
  EXPECT_EQ(0, insert.get());
  int r = ready.get();
  EXPECT_TRUE(r == 0 || r == tmv::door::DOOR_E_UNREACHABLE || r == tmv::door::DOOR_E_SHUTDOWN) << r;
  EXPECT_EQ(nullptr, FRUTree::_instance);
  EXPECT_EQ(0u, FRUTree::eventsOutstanding());
  std::string fru = ft.vexaFruPath();
  // Powered when the monitor answered before fini began; unpowered when fini abandoned
  // the query in flight. Built either way.
  std::optional<std::int64_t> power = intProp(fru, "STATE");
  EXPECT_TRUE(power == 1 || power == 0) << (power ? std::to_string(*power) : "no node");
  EXPECT_NE(0, unitCall(2, ft));  // the door is gone
}

TEST_F(ConcurrencyTest, FiniDuringRebuildStopsAndWaitsForItsThreads) {
  setDebug(true);
  ASSERT_EQ(0, startSimulator());
  platsim::Fault slow;
  slow.op = platsim::Op::GetDevPresence;
  slow.anyUnit = true;
  slow.delayMs = 5;
  sim().injectFault(slow);
  initPlugin();
  ASSERT_TRUE(waitForSyslog("insertFRU for"));
  finiPlugin();
  // Every thread has ended and every event completed: none touches the tree object.
  EXPECT_EQ(nullptr, FRUTree::_instance);
  EXPECT_EQ(0u, FRUTree::eventsOutstanding());
  std::uint64_t queries = sim().callCount(platsim::Op::GetDevPresence);
  drain();
  EXPECT_EQ(queries, sim().callCount(platsim::Op::GetDevPresence));
  EXPECT_EQ(nullptr, FRUTree::_instance);  // no late thread created a fresh object

  // The next init rebuilds again, to the end.
  sim().clearFaults();
  initPlugin();
  waitForRebuild();
  drain();
  EXPECT_EQ(1, intProp(ft.vexaFruPath(), "STATE"));
}

TEST_F(ConcurrencyTest, DoorInsertRacingTheRebuildInsertsOnce) {
  setDebug(true);
  ASSERT_EQ(0, startSimulator());
  std::future<int> insert;
  {
    // The door exists before the rebuild starts: race it with the rebuild's own insert.
    initPlugin();
    insert = std::async(std::launch::async, [&] { return unitCall(1, ft); });
  }
  EXPECT_EQ(0, insert.get());
  waitForRebuild();
  drain();
  vexa_nodehdl_t node = 0;
  ASSERT_EQ(0, ptree_get_node_by_path(ft.vexaFruPath().c_str(), &node));
  int added = 0;
  for (const SeenEvent& e : events())
    if (e.name == "vexa-fru-added" && e.attr("vexa-fru-handle") == node) ++added;
  EXPECT_EQ(2, added);  // one insert: its announcement and its power-on
  int already = 0;
  for (const std::string& l : syslogLines())
    if (l == "insertFRU: " + ft.msgString() + " is already inserted") ++already;
  EXPECT_EQ(1, already);
}

}  // namespace
}  // namespace fruevent_test
