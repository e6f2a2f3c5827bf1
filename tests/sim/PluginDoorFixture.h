// Fixture of the suites that drive the simulator's hot-plug through the plug-in's door:
// the simulator on the default machine, in a fresh run directory, with a recording
// stand-in serving FRU_EVENT_DOOR in process (answering 23, so that a caller can tell
// the plug-in's status from its own).
#pragma once

#include <gtest/gtest.h>

#include "Machine.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "door.h"
#include "doornames.h"

namespace simtest {

class SimWithPluginDoor : public ::testing::Test {
 protected:
  static constexpr int kPluginStatus = 23;

  void SetUp() override {
    plugin.status = kPluginStatus;
    ASSERT_EQ(pluginServer.registerObj(&plugin, 0), 0);
    ASSERT_EQ(pluginServer.doorCreate(FRU_EVENT_DOOR, 0), 0);
    ASSERT_EQ(sim.start(), 0);
  }

  // Declared in the order they must start: the run directory first, so that the doors
  // are created in it, and the simulator last, so that it stops before the door.
  TempRunDir run;
  RecordingPlugin plugin;
  DoorServer pluginServer{0};
  platsim::Simulator sim{platsim::defaultMachine()};
};

}  // namespace simtest
