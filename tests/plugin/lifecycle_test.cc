// Registration, init and fini: the record, the start condition, the debug switch, failed
// inits and init after fini.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "DoorIo.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "doornames.h"
#include "harness.h"

namespace fruevent_test {
namespace {

class LifecycleTest : public PluginHarness {
 protected:
  void SetUp() override {
    PluginHarness::SetUp();
    stageUnitSysroot(runDir() + "/sysroot", {{ft, FANTRAY_CONFIGFILE}});
  }
  bool doorServed() { return FRUTree::checkDoorOK(FRU_EVENT_DOOR); }

  TMVComponent ft{tmv::LOC_FT, 0, tmv::TYPE_FANTRAY};
};

TEST_F(LifecycleTest, RegisteredAtLoadWithItsRecord) {
  bool found = false;
  for (const vexa::PluginInfo& p : vexa::plugins()) {
    if (p.name != "KRLQ_tmvfruevent") continue;
    found = true;
    EXPECT_EQ(1, p.version);
    EXPECT_EQ(0, p.critical);
  }
  EXPECT_TRUE(found);
  // A refused registration is written to the system log, debugging or not.
  FRUEventPluginRegistration();  // the name is taken already
  EXPECT_EQ(std::vector<std::string>{"failed in FRUEventPluginRegistration, retval is 12"},
            syslogLines());
}

// The door check of the start condition, over every kind of file at the path.
TEST_F(LifecycleTest, CheckDoorOKAcceptsOnlyALiveDoor) {
  std::string regular = runDir() + "/regular", dir = runDir() + "/dir", dead = runDir() + "/dead",
              missing = runDir() + "/missing";
  std::ofstream(regular) << "x";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  int s = socket(AF_UNIX, tmv::door::io::SOCKET_TYPE, 0);
  sockaddr_un addr;
  socklen_t addrLen = 0;
  ASSERT_TRUE(tmv::door::io::makeAddress(dead, addr, addrLen));
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), addrLen));
  close(s);  // the socket file stays, nobody serves it
  ASSERT_EQ(0, startSimulator());

  EXPECT_FALSE(FRUTree::checkDoorOK(regular.c_str()));
  EXPECT_FALSE(FRUTree::checkDoorOK(dir.c_str()));
  EXPECT_FALSE(FRUTree::checkDoorOK(dead.c_str()));
  EXPECT_FALSE(FRUTree::checkDoorOK(missing.c_str()));
  EXPECT_TRUE(FRUTree::checkDoorOK(PMON_DOOR));
}

TEST_F(LifecycleTest, WithoutALiveMonitoringDoorTheTreeIsKept) {
  FRUTree* tree = FRUTree::instance();
  ASSERT_EQ(0, tree->initFRUTree());
  vexa_nodehdl_t before = 0;
  ASSERT_EQ(0, ptree_get_node_by_path("/frutree", &before));
  // A regular file at the monitoring door's path: no reset, no rebuild.
  std::ofstream(PMON_DOOR) << "not a door";
  initPlugin();
  waitForRebuild();
  drain();
  vexa_nodehdl_t after = 0;
  ASSERT_EQ(0, ptree_get_node_by_path("/frutree", &after));
  EXPECT_EQ(before, after);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(doorServed());
  finiPlugin();
  EXPECT_FALSE(doorServed());
  EXPECT_EQ(nullptr, FRUTree::_instance);
}

TEST_F(LifecycleTest, WithALiveMonitoringDoorTheTreeIsResetAndRebuilt) {
  ASSERT_EQ(0, FRUTree::instance()->initFRUTree());
  ASSERT_EQ(0, startSimulator());
  initPlugin();
  waitForRebuild();
  drain();
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ("vexa-fru-removed", ev[0].name);
  EXPECT_EQ("frutree", ev[0].fruName);
  EXPECT_EQ(1, intProp(ft.vexaFruPath(), "STATE"));  // learned by the rebuild
}

TEST_F(LifecycleTest, DebugSwitchOnWithEmptyValueOffWhenUnset) {
  ASSERT_EQ(0, startSimulator());
  // Unset: a whole init, door call and fini write nothing to the system log.
  initPlugin();
  waitForRebuild();
  EXPECT_EQ(0, unitCall(4, ft));
  finiPlugin();
  EXPECT_TRUE(syslogLines().empty());
  EXPECT_FALSE(FRUTree::debugOn());

  setDebug(true);  // FRUEVENT_DEBUG="" switches it on
  initPlugin();
  EXPECT_TRUE(FRUTree::instance()->fruEventDebug);
  waitForRebuild();
  // Completions run on the tree's own thread: let the rebuild's finish before fini, so
  // that fini's line is the last one.
  vexa::drainEvents();
  finiPlugin();
  auto lines = syslogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("Inside FRUEventPluginInit", lines.front());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Finished FRUEventPluginInit"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "insertFRU for " + ft.msgString()), lines.end());
  EXPECT_EQ("FRUEventPluginFini has been called", lines.back());
}

TEST_F(LifecycleTest, FiniAfterEachFailedInitThenInitWorks) {
  // No door server: nothing else is created.
  fruevent::testing::failServerAllocations(1);
  initPlugin();
  EXPECT_EQ(std::vector<std::string>{"Instantiate server object failed"}, syslogLines());
  EXPECT_EQ(nullptr, FRUTree::_instance);
  EXPECT_FALSE(doorServed());
  finiPlugin();

  // A door server but no tree object: the server serves nothing.
  clearSyslog();
  fruevent::testing::failTreeAllocations(2);
  initPlugin();
  EXPECT_EQ(nullptr, FRUTree::instance());  // logged again at every call that finds none
  EXPECT_EQ((std::vector<std::string>{"Instantiate frutree object failed",
                                      "Instantiate frutree object failed"}),
            syslogLines());
  EXPECT_FALSE(doorServed());
  finiPlugin();

  // Init after fini: a new tree object and a new door server.
  initPlugin();
  ASSERT_NE(nullptr, FRUTree::_instance);
  EXPECT_TRUE(doorServed());
  ASSERT_EQ(0, FRUTree::instance()->initFRUTree());
  EXPECT_EQ(0, unitCall(1, ft));
  drain();
  EXPECT_EQ(1, intProp(ft.vexaFruPath().substr(0, ft.vexaFruPath().rfind('/')), "STATE"));
  finiPlugin();
  EXPECT_EQ(nullptr, FRUTree::_instance);
  initPlugin();
  EXPECT_TRUE(doorServed());
  finiPlugin();
}

// open and fstat interrupted by a signal are retried until they complete, and each
// other failure is an answer at once.
namespace interrupted {
std::atomic<int> opens{0}, fstats{0};
int openEintr = 0, fstatEintr = 0, openErrno = 0;
int open(const char* path, int flags) {
  if (opens++ < openEintr) {
    errno = EINTR;
    return -1;
  }
  if (openErrno != 0) {
    errno = openErrno;
    return -1;
  }
  return ::open(path, flags);
}
int fstat(int fd, struct stat* st) {
  if (fstats++ < fstatEintr) {
    errno = EINTR;
    return -1;
  }
  return ::fstat(fd, st);
}
}  // namespace interrupted

TEST_F(LifecycleTest, CheckDoorOKRetriesAnInterruptedOpenAndFstat) {
  ASSERT_EQ(0, startSimulator());
  struct Case {
    int openEintr, fstatEintr, openErrno;
    bool ok;
    int opens, fstats;
  };
  const Case cases[] = {
      {3, 0, 0, true, 4, 1},        // open interrupted three times
      {0, 2, 0, true, 1, 3},        // fstat interrupted twice
      {1, 1, 0, true, 2, 2},        // both
      {0, 0, ENOENT, false, 1, 0},  // another failure: no retry
      {2, 0, EACCES, false, 3, 0},  // interrupted, then refused
  };
  fruevent::testing::setDoorCheckCalls(interrupted::open, interrupted::fstat);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.openEintr) + " " + std::to_string(c.fstatEintr) + " " +
                 std::to_string(c.openErrno));
    interrupted::opens = 0;
    interrupted::fstats = 0;
    interrupted::openEintr = c.openEintr;
    interrupted::fstatEintr = c.fstatEintr;
    interrupted::openErrno = c.openErrno;
    EXPECT_EQ(c.ok, FRUTree::checkDoorOK(PMON_DOOR));
    EXPECT_EQ(c.opens, interrupted::opens.load());
    EXPECT_EQ(c.fstats, interrupted::fstats.load());
  }
  fruevent::testing::setDoorCheckCalls(nullptr, nullptr);
  EXPECT_TRUE(FRUTree::checkDoorOK(PMON_DOOR));
}

}  // namespace
}  // namespace fruevent_test
