// Client of the simulator's control door (PLATSIM_DOOR), used by `fructl sim`. Each call
// is one door call; out-parameters are untouched on failure. Thread-safe.
#pragma once

#include <string>

#include "Simulator.h"
#include "TMVComponent.h"
#include "door.h"

namespace platsim {

class SimControlClient {
 public:
  // `door` defaults to PLATSIM_DOOR at construction; timeoutMs 0 means the door default.
  explicit SimControlClient(std::string door = {}, int timeoutMs = 0);

  // Hot-plug through the simulator: 0 with the plug-in's status in `pluginStatus`, or the
  // simulator's or the door's code.
  int insert(const TMVComponent& unit, int& pluginStatus) const;
  int remove(const TMVComponent& unit, int& pluginStatus) const;
  int powerOn(const TMVComponent& unit, int& pluginStatus) const;
  int powerOff(const TMVComponent& unit, int& pluginStatus) const;
  // The simulated state as JSON (machine, faults, calls, purges).
  int show(std::string& json) const;
  // platsim's metrics as tmv::metrics::Registry JSON.
  int stats(std::string& json) const;
  int injectFault(const Fault& fault) const;
  int clearFaults() const;

 private:
  int hotPlug(unsigned method, const TMVComponent& unit, int& pluginStatus) const;
  // A method answering (status, json text).
  int jsonOf(unsigned method, std::string& json) const;
  tmv::door::DoorClient door_;
};

}  // namespace platsim
