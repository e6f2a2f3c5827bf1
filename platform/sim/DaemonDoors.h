// The simulator's door services: the environment monitoring daemon (PMON_DOOR), the
// SEEPROM access daemon (SEPD_DOOR), the hardware access daemon (IOXD_DOOR) and the
// control door (PLATSIM_DOOR). Each reads and checks a request (parameters, then the
// object id, as the real daemons do), asks the machine state and replies; none keeps
// state of its own. docs/daemon-protocols.md gives the methods.
#pragma once

#include "MachineState.h"
#include "TMVComponent.h"
#include "daemonproto.h"
#include "door.h"
#include "metrics.h"

namespace platsim {

// Thread-safe: calls are served on the door server's threads, several at once; the
// services only read `state_`'s reference, set at construction.
class SimDoor : public DoorService {
 public:
  explicit SimDoor(MachineState& state) : DoorService(/*multiThreaded=*/true), state_(state) {}
  std::vector<std::span<const tmv::results::ResultWords>> resultTables() const override {
    return {tmv::proto::DAEMON_RESULTS, tmv::proto::PMON_TRY_AGAIN_RESULT};
  }

 protected:
  void reply(int status) {
    setReturn(status);
    doorReturn();
  }
  // Replies the status and, on success, the value.
  template <class T>
  void reply(int status, const T& value) {
    setReturn(status);
    if (status == 0) setReturn(value);
    doorReturn();
  }
  // Reads the object id and one component; false (and the error replied) on failure.
  bool readComponent(unsigned& id, TMVComponent& c);

  MachineState& state_;
};

class PmonDoor : public SimDoor {
 public:
  using SimDoor::SimDoor;
  void methodDispatch() override;
  std::vector<MethodName> methodNames() const override {
    return {std::begin(tmv::proto::PMON_METHOD_NAMES), std::end(tmv::proto::PMON_METHOD_NAMES)};
  }
};

class SepdDoor : public SimDoor {
 public:
  using SimDoor::SimDoor;
  void methodDispatch() override;
  std::vector<MethodName> methodNames() const override {
    return {std::begin(tmv::proto::SEPD_METHOD_NAMES), std::end(tmv::proto::SEPD_METHOD_NAMES)};
  }
};

class IoxdDoor : public SimDoor {
 public:
  using SimDoor::SimDoor;
  void methodDispatch() override;
  std::vector<MethodName> methodNames() const override {
    return {std::begin(tmv::proto::IOXD_METHOD_NAMES), std::end(tmv::proto::IOXD_METHOD_NAMES)};
  }
};

class ControlDoor : public SimDoor {
 public:
  using SimDoor::SimDoor;
  void methodDispatch() override;
  tmv::door::AccessTable accessTable() const override { return tmv::proto::SIM_CONTROL_ACCESS; }
  std::vector<MethodName> methodNames() const override {
    return {std::begin(tmv::proto::SIM_METHOD_NAMES), std::end(tmv::proto::SIM_METHOD_NAMES)};
  }
};

// What platsim reports about itself (the control door's SIM_STATS, --metrics-dir): the
// framework's counters of its four doors, the simulated daemons' operations and the
// faults that answered them, the hot-plug calls it made and the purges it received.
tmv::metrics::Registry metrics(const MachineState& state);

}  // namespace platsim
