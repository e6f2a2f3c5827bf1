// The simulator's control door (`fructl sim`): hot-plug, the state, and faults.
#include "DaemonDoors.h"
#include "HotPlug.h"
#include "daemonproto.h"
#include "doormetrics.h"
#include "metrics.h"

namespace platsim {

using namespace tmv::proto;

namespace {

// What platsim reports about itself: the framework's counters of its four doors, the
// simulated daemons' operations, the hot-plug calls it made and the purges it received.
tmv::metrics::Registry metrics(const MachineState& state) {
  tmv::metrics::Registry r;
  tmv::metrics::addDoorMetrics(r);
  tmv::metrics::addProcessMetrics(r, "platsim");
  const Stats s = state.stats();
  for (int op = 0; op < OP_COUNT; ++op)
    r.counter("platsim_daemon_operations_total", "Daemon operations answered, by operation",
              static_cast<double>(s.calls[op]), {{"operation", opName(static_cast<Op>(op))}});
  r.counter("platsim_hotplug_calls_total", "Hot-plug events sent to the FRU event door",
            static_cast<double>(s.hotPlugCalls));
  r.counter("platsim_purges_total", "SEEPROM purges received", static_cast<double>(s.purges));
  return r;
}

}  // namespace

void ControlDoor::methodDispatch() {
  const unsigned method = getMethodID();
  unsigned id = 0;
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  switch (method) {
    case SIM_INSERT:
    case SIM_REMOVE:
    case SIM_POWER_ON:
    case SIM_POWER_OFF: {
      if (!readComponent(id, c)) return;
      int pluginStatus = 0;
      const int rc = hotPlug(state_, method, c, pluginStatus);
      setReturn(rc);
      setReturn(pluginStatus);
      return doorReturn();
    }
    case SIM_SHOW:
      return reply(0, state_.json());
    case SIM_FAULT: {
      Fault f;
      int op = 0;
      unsigned any = 0;
      if (getParam(id) != 0 || getParam(op) != 0 || getParam(any) != 0 || getParam(f.unit) != 0 ||
          getParam(f.code) != 0 || getParam(f.tryAgain) != 0 || getParam(f.delayMs) != 0 ||
          op < 0 || op >= OP_COUNT || any > 1)
        return reply(D_E_ARGUMENT);
      f.op = static_cast<Op>(op);
      f.anyUnit = any == 1;
      return reply(state_.inject(f));
    }
    case SIM_CLEAR_FAULTS:
      state_.faults().clear();
      return reply(0);
    case SIM_STATS:
      return reply(0, metrics(state_).toJson().dump());
    default:
      return reply(D_E_METHOD);
  }
}

}  // namespace platsim
