// Simulated hot-plug: a change to the simulated hardware, then the call a real platform
// daemon makes to the plug-in's door (FRU_EVENT_DOOR) to report it.
#pragma once

#include "MachineState.h"
#include "TMVComponent.h"

namespace platsim {

// The plug-in's handling of one hot-plug event may take long (it asks the monitor for
// power, reads SEEPROMs and builds tree nodes); a dead door still fails at once.
inline constexpr int HOTPLUG_TIMEOUT_MS = 60000;

// Updates the machine for `method` (tmv::proto::SIM_INSERT, SIM_REMOVE, SIM_POWER_ON or
// SIM_POWER_OFF), then calls the plug-in's method of the same number with the unit.
// A unit's typeCode (boards) or parentType (cards) of TYPE_NONE is filled from the
// machine, as the hardware reports it; a slot-1 board inserted with a board type
// replaces the machine's (into an empty slot). 0 with the plug-in's status in `pluginStatus`;
// D_E_NO_DEVICE for a unit the machine does not have (or an absent one powered on),
// SIM_E_OCCUPIED for an insertion where the unit is present already, SIM_E_EMPTY for a
// removal of an absent one (the machine is unchanged and the plug-in not called then),
// D_E_METHOD for another method (the plug-in is not called then); or a door code when
// the plug-in's door failed. Thread-safe; the state's lock is not held during the call.
int hotPlug(MachineState& state, unsigned method, const TMVComponent& unit, int& pluginStatus);

}  // namespace platsim
