// The hardware simulator: serves the environment monitoring daemon (PMON_DOOR), the
// SEEPROM access daemon (SEPD_DOOR) and the hardware access daemon (IOXD_DOOR) from a
// simulated machine, plus a control door (PLATSIM_DOOR) through which `fructl sim`
// changes the hardware, injects faults and triggers hot-plug events. The door paths are
// those of doornames.h at the moment start() is called.
//
// The pieces, each in its file: the simulated hardware and its description (Hardware.h),
// which part of it a component names (Addressing.h), the fault engine (FaultEngine.h),
// the state and the daemons' answers (MachineState.h), hot-plug (HotPlug.h) and the four
// door services (DaemonDoors.h). This class puts them together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaultEngine.h"
#include "Hardware.h"
#include "MachineState.h"
#include "TMVComponent.h"
#include "metrics.h"
#include "tmvtypes.h"

namespace platsim {

// Thread-safe: every member may be called from any thread (MachineState guards the
// state; runMu_ guards the server).
class Simulator {
 public:
  explicit Simulator(Machine m);
  ~Simulator();  // calls stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Serves PMON_DOOR, SEPD_DOOR, IOXD_DOOR and PLATSIM_DOOR. 0, or the door framework's
  // code of the first door that could not be created (nothing served then).
  // `why` (if given) receives the reason when a door cannot be served (doorCreateError).
  int start(std::string* why = nullptr);
  // Stops serving and removes the door files; waits for calls in progress. Idempotent.
  void stop();

  // In-process control (the control door offers the same).
  // The unit is named by location and number; cassettes and Paroli cards by location
  // LOC_SLOT1, the expander number, typeCode and unitIndex (position) with parentType the
  // carrying board type (or TYPE_NONE for the board the machine has). 0, or
  // tmv::proto::D_E_NO_DEVICE for a unit the machine does not have (daemonproto.h).
  int setPresent(const TMVComponent& unit, bool present);
  int setPowered(const TMVComponent& unit, bool powered);
  // Board type reported by the hardware (and for power supplies, by the SEEPROM).
  int setBoardType(const TMVComponent& unit, tmv::TMVComponentType_t type);
  // SEEPROM answers of a slot-0 board (E-cache and DIMM masks) or a slot-1 board (Mcat,
  // bits 0-3). 0, D_E_NO_DEVICE for an expander number out of range, or D_E_ARGUMENT.
  int setSeepromAnswers(int exb, std::uint8_t ecacheMask, std::uint32_t dimmMask);
  int setMcatAnswers(int exb, std::uint8_t mcatMask);

  // Adds a fault; one on the same operation and unit replaces it, and one with no code,
  // try-again count or delay just removes it. 0, D_E_NO_DEVICE (unit not in the machine)
  // or D_E_ARGUMENT (a delay over 60 s, a negative count, more than 256 faults).
  int injectFault(const Fault& f);
  void clearFaults();

  Machine machine() const;
  std::string stateJson() const;  // machine, faults, counters and purges as JSON
  // The purges received, oldest first: the last MAX_PURGE_RECORD of them (stats().purges
  // counts them all).
  std::vector<unsigned> purges() const;
  Stats stats() const;
  // platsim's metrics (DaemonDoors.h: metrics).
  tmv::metrics::Registry metrics() const;
  std::uint64_t callCount(Op op) const;

  // Hot-plug: update the simulated hardware, then call the plug-in's door
  // (FRU_EVENT_DOOR) with method 1 (insert), 2 (remove), 3 (power on) or 4 (power off)
  // and the component. Returns the plug-in's status, or a door error code when the call
  // failed, or D_E_NO_DEVICE for a unit the machine does not have (the plug-in is not
  // called then). A unit's typeCode (slot-1 boards) or parentType (cards) of TYPE_NONE
  // is filled from the machine before the call; a slot-1 board inserted with another
  // type replaces the machine's board type. Insert makes the unit present (power as it
  // was), remove makes it absent and unpowered, power on/off change its power.
  int hotInsert(const TMVComponent& unit);
  int hotRemove(const TMVComponent& unit);
  int hotPowerOn(const TMVComponent& unit);
  int hotPowerOff(const TMVComponent& unit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platsim
