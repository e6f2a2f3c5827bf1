// In-process host for the FRU event plug-in: the real plug-in library (linked into the
// test, so its static initialiser has registered it with the tree library at load time),
// the real tree library with its fault-injection seam, the logger's recording sink and
// the system-log capture, and optionally the in-process simulator of the platform's
// daemons.
//
// How to use it (tests/plugin and tests/state):
//   - link the static library `fruevent_harness` (it brings tmvfruevent, vexatree,
//     platsimcore and GoogleTest) and derive the fixture from PluginHarness:
//       class MyTest : public PluginHarness {};
//       TEST_F(MyTest, Something) {
//         ASSERT_EQ(0, startSimulator());       // default machine; or pass an edited one
//         initPlugin();                          // FRUEventPluginInit, as the daemon does
//         waitForRebuild(); drain();             // the start-up rebuild and its events
//         EXPECT_EQ(1, intProp("/frutree/...", "STATE"));
//       }
//   - SetUp gives every test a fresh temporary run directory (door files), the staged
//     configuration under TMV_TEST_SYSROOT as the system root, an empty tree, no tree
//     faults, an empty FRU state registry, FRUEVENT_DEBUG unset, and recording of
//     messages, system-log lines and events. TearDown finishes the plug-in if the test
//     left it running, stops the simulator and removes the run directory.
//   - call setDebug(true) before initPlugin() for the debug traces.
//   - events() lists what a consumer saw, in order; drain() waits until every event
//     accepted so far has been delivered and completed.
//
// Thread safety: the recorders may be fed from any thread; the fixture's own methods are
// called from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Simulator.h"
#include "TMVComponent.h"
#include "TempDir.h"
#include "door.h"
#include "eventattr.h"
#include "tmvlog.h"
#include "vexa.h"

namespace fruevent_test {

// One event as a consumer saw it during delivery.
struct SeenEvent {
  std::string name;
  std::vector<EventAttr> attrs;
  // The node named by "vexa-fru-handle", read through its handle during delivery.
  bool fruReadable = false;
  bool fruAttached = false;
  std::string fruName;

  // The attribute's value, or nullopt when the list has no such attribute.
  std::optional<std::uint64_t> attr(const std::string& n) const;
};

class PluginHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // ---- Simulator -----------------------------------------------------------------------
  // Starts the in-process simulator on the test's run directory. 0 or its error.
  int startSimulator();
  int startSimulator(const platsim::Machine& machine);
  platsim::Simulator& sim() { return *sim_; }
  void stopSimulator();

  // ---- Plug-in -------------------------------------------------------------------------
  void setDebug(bool on);  // sets or unsets FRUEVENT_DEBUG
  // Calls FRUEventPluginInit / FRUEventPluginFini on the test's thread.
  void initPlugin();
  void finiPlugin();
  bool pluginRunning() const { return running_; }
  // Blocks until no start-up rebuild thread is running (at most 60 s: the test fails).
  void waitForRebuild();
  // The simulator with the plug-in in process: starts the simulator on `machine`, then
  // the plug-in, and waits for its start-up rebuild and the events it posted.
  void startWithPlugin(const platsim::Machine& machine = platsim::defaultMachine()) {
    ASSERT_EQ(0, startSimulator(machine));
    initPlugin();
    waitForRebuild();
    drain();
  }

  // ---- Door ----------------------------------------------------------------------------
  // One call of FRU_EVENT_DOOR; 0 and the results, or a door error code.
  int call(unsigned method, const std::vector<tmv::door::Value>& params,
           std::vector<tmv::door::Value>& results);
  // Method 1-4 with `c`; the status the plug-in replied, or the door error.
  int unitCall(unsigned method, const TMVComponent& c);

  // ---- Tree ----------------------------------------------------------------------------
  bool nodeExists(const std::string& path);
  std::optional<vexa::PropValue> prop(const std::string& path, const std::string& name);
  // The integer value of an Int32 or UInt32 property; nullopt otherwise.
  std::optional<std::int64_t> intProp(const std::string& path, const std::string& name);
  void drain() { vexa::drainEvents(); }

  // ---- Recorders -----------------------------------------------------------------------
  std::vector<SeenEvent> events();
  void clearEvents();
  std::vector<tmv::log::Record> messages() { return tmv::log::recorded(); }
  // Records with identifier `id`.
  std::vector<tmv::log::Record> messages(int id);
  std::vector<std::string> syslogLines();
  void clearSyslog();
  // Waits (bounded, 10 s) until a system-log line containing `text` has been written.
  bool waitForSyslog(const std::string& text);

  const std::string& runDir() const { return runDir_; }

 private:
  std::unique_ptr<tmvtest::TempDir> runDirOwner_;
  std::string runDir_;
  std::unique_ptr<platsim::Simulator> sim_;
  bool running_ = false;
  int consumer_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SeenEvent> events_;    // guarded by mu_
  std::vector<std::string> syslog_;  // guarded by mu_
};

// The plug-in on the simulator over a staged tree that holds one unit, fan tray 0
// (`ft`): the rebuild has registered it when SetUp returns.
class FanTrayHarness : public PluginHarness {
 protected:
  void SetUp() override;

  TMVComponent ft{tmv::LOC_FT, 0, tmv::TYPE_FANTRAY};
};

// Writes a small system root under `dir` and makes it the tree's: a root configuration
// file holding the location node (with "STATE" 0) of every unit given, and for each unit
// its per-type file at `configFile`, creating the unit's node with "STATE" and
// "ContainerInfo" 0. Lets a test use real units without the product's configuration.
void stageUnitSysroot(const std::string& dir,
                      const std::vector<std::pair<TMVComponent, std::string>>& units);

// A component by location, number and type (positions left at their defaults).
TMVComponent component(tmv::TMVComponentLocation_t location, int number,
                       tmv::TMVComponentType_t type = tmv::TYPE_NONE);

}  // namespace fruevent_test
