// The plug-in's door through real door calls: every method, a malformed request, an
// unknown method and an unauthorised caller.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ContainerNum.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "doornames.h"
#include "harness.h"
#include "msgcat.h"

namespace fruevent_test {
namespace {

using tmv::door::Value;

class DoorTest : public FanTrayHarness {
 protected:
  void SetUp() override {
    FanTrayHarness::SetUp();  // the monitoring door is live: reset, then the rebuild
    fru = ft.vexaFruPath();
    loc = fru.substr(0, fru.rfind('/'));
  }

  std::string fru, loc;
};

TEST_F(DoorTest, UnitMethodsDriveTheUnitThroughItsLifeCycle) {
  // The rebuild has learned the fan tray (the only unit the staged tree can hold).
  ASSERT_TRUE(nodeExists(fru));
  EXPECT_EQ(0, unitCall(2, ft));  // remove
  drain();
  EXPECT_FALSE(nodeExists(fru));
  EXPECT_EQ(0, intProp(loc, "STATE"));

  EXPECT_EQ(0, unitCall(1, ft));  // insert: powered, so powered on as well
  drain();
  EXPECT_EQ(1, intProp(loc, "STATE"));
  EXPECT_EQ(1, intProp(fru, "STATE"));
  tmv::ContainerInfo_t info = 0;
  ASSERT_EQ(0, ContainerNum().getContainerInfo(ft, info));
  EXPECT_EQ(info, intProp(fru, "ContainerInfo"));
  EXPECT_EQ(0, unitCall(1, ft));  // already inserted: nothing changes

  std::vector<Value> results;
  ASSERT_EQ(0, call(5, {static_cast<std::int32_t>(tmv::LOC_FT), 0u}, results));
  EXPECT_EQ((std::vector<Value>{1u, 0}), results);

  EXPECT_EQ(0, unitCall(4, ft));  // power off
  drain();
  EXPECT_EQ(0, intProp(fru, "STATE"));
  EXPECT_EQ(0, unitCall(4, ft));  // already off: nothing
  EXPECT_EQ(0, unitCall(3, ft));  // power on
  drain();
  EXPECT_EQ(1, intProp(fru, "STATE"));

  ASSERT_EQ(0, call(0, {}, results));  // reset
  EXPECT_EQ((std::vector<Value>{0}), results);
  drain();
  EXPECT_FALSE(nodeExists(fru));
  EXPECT_EQ(0, intProp(loc, "STATE"));
  EXPECT_EQ(nullptr, FRUStateManager::instance()->getFRUState(ft));
}

TEST_F(DoorTest, UnitWithoutStateOrLockIsLeftAlone) {
  ASSERT_EQ(0, unitCall(2, ft));
  drain();
  for (unsigned m : {2u, 3u, 4u}) EXPECT_EQ(0, unitCall(m, ft)) << "method " << m;
  // A location without a component lock: the lock's code, nothing looked up.
  EXPECT_EQ(INVALID_ARG_RECEIVED, unitCall(1, TMVComponent(tmv::LOC_EXB, 18, tmv::TYPE_EXB)));
  std::vector<Value> results;
  ASSERT_EQ(0, call(5, {static_cast<std::int32_t>(tmv::LOC_FT), 0u}, results));
  EXPECT_EQ((std::vector<Value>{0u, 0}), results);  // not ready: no state
}

TEST_F(DoorTest, MalformedRequestsGetAnErrorAndTheDoorKeepsServing) {
  std::vector<Value> results;
  // Parameters of the wrong type or missing: the placeholder has no lock.
  ASSERT_EQ(0, call(1, {7}, results));
  EXPECT_EQ((std::vector<Value>{static_cast<std::int32_t>(INVALID_ARG_RECEIVED)}), results);
  ASSERT_EQ(0, call(3, {}, results));
  EXPECT_EQ((std::vector<Value>{static_cast<std::int32_t>(INVALID_ARG_RECEIVED)}), results);
  ASSERT_EQ(0, call(5, {ft}, results));
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(Value{0u}, results[0]);
  EXPECT_NE(Value{0}, results[1]);
  // An id above 5 is not dispatched; the caller is released with an error, not a hang.
  EXPECT_EQ(tmv::door::DOOR_E_NO_REPLY, call(6, {}, results));
  EXPECT_EQ(tmv::door::DOOR_E_NO_REPLY, call(0xffffffffu, {ft}, results));
  EXPECT_TRUE(nodeExists(fru));
  EXPECT_EQ(0, unitCall(1, ft));
}

TEST_F(DoorTest, UnauthorisedCallerReachesNoHandler) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  // Let another user reach the socket at all, so that the framework's own check decides.
  ASSERT_EQ(0, chmod(runDir().c_str(), 0755));
  ASSERT_EQ(0, chmod(FRU_EVENT_DOOR, 0666));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    std::vector<Value> results;
    int rc = tmv::door::DoorClient(FRU_EVENT_DOOR).call(2, {ft}, results);
    _exit(rc == tmv::door::DOOR_E_ACCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the caller was not refused with DOOR_E_ACCESS";
  drain();
  EXPECT_TRUE(nodeExists(fru));  // the removal never ran
}

}  // namespace
}  // namespace fruevent_test
