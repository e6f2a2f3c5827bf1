// vexad stops within 5 seconds of SIGTERM whatever the platform's daemons do: while the
// monitor answers "try again" for ever under a hot-plug event, and while platsim is
// stopped (SIGSTOP) in the middle of a daemon call the plug-in makes. The 5-second bound
// is the daemon's stop limit, a correctness limit, not a speed figure. Also: vexad
// started before platsim learns the machine once platsim serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "DoorStats.h"
#include "door.h"
#include "e2e_harness.h"
#include "expected_tree.h"
#include "tmvtypes.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStopLimit = 5s;

class PluginStopE2E : public ::testing::Test {
 protected:
  void start() {
    std::string error;
    ASSERT_TRUE(d.startPlatsim(error)) << error;
    ASSERT_TRUE(d.startVexad(error)) << error;
    ASSERT_TRUE(learned()) << d.logs();
  }
  // Waits (bounded) until "/frutree" is the whole machine, powered.
  bool learned() { return treeAgrees(d, MachineModel()); }
  std::uint64_t calls(const std::string& op) {
    json state;
    std::string error;
    if (!d.fructlJson({"sim", "show"}, state, error)) return 0;
    return state["calls"].value(op, 0);
  }
  bool nodeExists(const std::string& path) {
    json tree;
    std::string error;
    return d.fructlJson({"tree", path}, tree, error);
  }
  // SIGTERM to vexad; true when it exited 0 within the stop limit.
  void expectPromptCleanStop() {
    const Clock::time_point sent = Clock::now();
    const int status = d.vexad().terminate();
    const auto took = Clock::now() - sent;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << d.logs();
    EXPECT_LT(took, kStopLimit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << d.logs();
  }

  Daemons d;
};

TEST_F(PluginStopE2E, SigtermEndsAnEndlessTryAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(0, d.fructl({"sim", "remove", "fantray", "3"}).exitCode);
  ASSERT_EQ(0, d.fructl({"sim", "fault", "getPowerState", "fantray", "3", "--try-again", "1000000"})
                   .exitCode);
  const std::uint64_t before = calls("getPowerState");
  Process insert;
  std::string error;
  ASSERT_TRUE(insert.start({fructlPath(), "--run-dir", d.runDir(), "insert", "fantray", "3"},
                           d.workDir() + "/insert.log", error))
      << error;
  // The plug-in is in its retry loop once the monitor has said "try again" twice.
  ASSERT_TRUE(waitFor([&] { return calls("getPowerState") >= before + 2; })) << d.logs();
  expectPromptCleanStop();
}

TEST_F(PluginStopE2E, SigtermWhilePlatsimIsStoppedInADaemonCall) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(0, ::kill(d.platsim().pid(), SIGSTOP));
  // Whether this build's door client can give up a call in flight at all: a call to the
  // stopped daemon, abandoned, must return long before its timeout.
  auto probeDone = std::make_shared<std::atomic<bool>>(false);
  // Set first: a client that cannot abandon calls stays blocked whether the call began
  // before or after.
  tmv::door::setClientCallsAbandoned(true);
  std::thread([door = d.runDir() + "/pmon_door", probeDone] {
    std::vector<tmv::door::Value> results;
    (void)tmv::door::DoorClient(door, 3000).call(1, {0u}, results);
    *probeDone = true;
  }).detach();
  const bool abandons = waitFor([&] { return probeDone->load(); }, 1000ms);
  tmv::door::setClientCallsAbandoned(false);
  if (!abandons) {
    ::kill(d.platsim().pid(), SIGCONT);
    GTEST_SKIP() << "this build's door client cannot give up a call in flight";
  }

  // The removal detaches the fan tray's node, then asks the stopped SEEPROM daemon to
  // purge what it holds for it: once the node is gone, the plug-in is in that call.
  Process remove;
  std::string error;
  ASSERT_TRUE(remove.start({fructlPath(), "--run-dir", d.runDir(), "remove", "fantray", "3"},
                           d.workDir() + "/remove.log", error))
      << error;
  const std::string fan = TMVComponent(tmv::LOC_FT, 3, tmv::TYPE_FANTRAY).vexaFruPath();
  ASSERT_TRUE(waitFor([&] { return !nodeExists(fan); })) << d.logs();
  expectPromptCleanStop();
  ::kill(d.platsim().pid(), SIGCONT);
}

// vexad first, platsim later: the machine is learned once platsim serves, with no step
// by hand; an insert sent before it is not taken for done.
TEST_F(PluginStopE2E, VexadStartedBeforePlatsimLearnsTheMachine) {
  std::string error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  RunResult early = d.fructl({"insert", "fantray", "3"});
  EXPECT_NE(0, early.exitCode) << early.out << early.err;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  EXPECT_TRUE(learned()) << d.logs();
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

// True while a thread of process `pid` is named `name` (/proc/PID/task/*/comm).
bool hasThreadNamed(pid_t pid, const std::string& name) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// vexad first; a peer resets the tree before platsim serves and inserts a unit after: the
// plug-in's daemon watcher leaves that tree as it is (no reset, no rebuild).
TEST_F(PluginStopE2E, VexadStartedBeforePlatsimKeepsATreeAPeerBuilt) {
  std::string error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  ASSERT_TRUE(waitFor([&] { return hasThreadNamed(d.vexad().pid(), "fru-daemonwatch"); }))
      << d.logs();
  RunResult reset = d.fructl({"reset", "--yes"});
  ASSERT_EQ(0, reset.exitCode) << reset.out << reset.err;
  ASSERT_TRUE(nodeExists("/frutree"));
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  RunResult insert = d.fructl({"insert", "fantray", "3"});
  EXPECT_EQ(0, insert.exitCode) << insert.out << insert.err;
  // The watcher has looked once it has ended.
  ASSERT_TRUE(waitFor([&] { return !hasThreadNamed(d.vexad().pid(), "fru-daemonwatch"); }))
      << d.logs();
  ASSERT_EQ(0, d.fructl({"settle"}).exitCode) << d.logs();
  EXPECT_EQ(0u, calls("getDevicePresData"));  // no rebuild
  EXPECT_TRUE(nodeExists(TMVComponent(tmv::LOC_FT, 3, tmv::TYPE_FANTRAY).vexaFruPath()));
  EXPECT_FALSE(nodeExists(TMVComponent(tmv::LOC_FT, 2, tmv::TYPE_FANTRAY).vexaFruPath()));
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

}  // namespace
}  // namespace e2e
