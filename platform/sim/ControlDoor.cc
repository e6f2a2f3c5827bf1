// The simulator's control door (`fructl sim`): hot-plug, the state, and faults.
#include "DaemonDoors.h"
#include "HotPlug.h"
#include "daemonproto.h"
#include "doormetrics.h"
#include "metrics.h"
#include "ptree.h"
#include "tmvlog.h"
#include "tmvtypes.h"

namespace platsim {

using namespace tmv::proto;

namespace {

// What a hot-plug call's outcome is called: the door framework's code, or the plug-in's
// status (its failing step's code passed on: the tree's, the component library's, a
// platform daemon's, a message number).
std::string outcomeName(int code) {
  // Zero is settled first, so no table row can rename success.
  if (code == 0) return "ok";
  using Table = std::span<const tmv::results::ResultWords>;
  // The order of the tables matters: a code listed in two of them takes its name from the earlier
  // one.
  for (Table table :
       {Table(DAEMON_RESULTS), Table(PMON_TRY_AGAIN_RESULT), Table(tmv::COMPONENT_RESULTS),
        Table(PTREE_RESULTS), Table(tmv::log::MESSAGE_RESULTS)})
    for (const tmv::results::ResultWords& row : table)
      if (row.code == code) return row.name;
  if (const char* name = tmv::door::resultName(code)) return name;
  // A code that no table and no door result names becomes its decimal text, so 9999 would be
  // labelled "9999" and unlisted outcomes stay apart in the metrics.
  return std::to_string(code);
}

const char* hotPlugName(unsigned method) {
  for (const DoorService::MethodName& m : SIM_METHOD_NAMES)
    if (m.method == method) return m.name;
  return "other";
}

}  // namespace

tmv::metrics::Registry metrics(const MachineState& state) {
  using tmv::metrics::Type;
  tmv::metrics::Registry r;
  tmv::metrics::addDoorMetrics(r);
  tmv::metrics::addProcessMetrics(r, "platsim");
  // One copy of the counters serves the whole registry, so they agree with each other. The active
  // faults are read separately below and may be a moment newer.
  const Stats s = state.stats();
  r.family("platsim_daemon_operations_total", "Daemon operations answered, by operation",
           Type::Counter);
  r.family("platsim_fault_answers_total",
           "Daemon operations an injected fault answered (its code or try-again), by operation",
           Type::Counter);
  for (int op = 0; op < OP_COUNT; ++op) {
    const tmv::metrics::Labels labels = {{"operation", opName(static_cast<Op>(op))}};
    r.counter("platsim_daemon_operations_total", "", static_cast<double>(s.calls[op]), labels);
    r.counter("platsim_fault_answers_total", "", static_cast<double>(s.faultAnswers[op]), labels);
  }
  r.counter("platsim_faults_injected_total", "Faults injected (fructl sim fault)",
            static_cast<double>(s.faultsInjected));
  r.gauge("platsim_faults_active", "Faults in force now",
          static_cast<double>(state.faults().faults().size()));
  // Every method appears from the start, so that a rate over it exists before the first
  // hot-plug.
  r.family("platsim_hotplug_calls_total",
           "Hot-plug events sent to the FRU event door, by method and the plug-in's answer",
           Type::Counter);
  // Works on a copy, because emplace adds the zero rows. It leaves an existing key alone: with
  // three successful inserts counted, the {SIM_INSERT, 0} row stays 3.
  std::map<std::pair<unsigned, int>, std::uint64_t> calls = s.hotPlugs;
  for (unsigned method : {SIM_INSERT, SIM_REMOVE, SIM_POWER_ON, SIM_POWER_OFF})
    calls.emplace(std::pair{method, 0}, 0);
  for (const auto& [key, n] : calls)
    r.counter("platsim_hotplug_calls_total", "", static_cast<double>(n),
              {{"method", hotPlugName(key.first)}, {"result", outcomeName(key.second)}});
  r.counter("platsim_purges_total", "SEEPROM purges received", static_cast<double>(s.purges));
  return r;
}

// Each path replies exactly once. Parameters must be read in the order the client sent them,
// starting with the object id.
void ControlDoor::methodDispatch() {
  const unsigned method = getMethodID();
  unsigned id = 0;
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  switch (method) {
    case SIM_INSERT:
    case SIM_REMOVE:
    case SIM_POWER_ON:
    case SIM_POWER_OFF: {
      // On failure readComponent has already replied, so a second reply here would be wrong.
      if (!readComponent(id, c)) return;
      int pluginStatus = 0;
      const int rc = hotPlug(state_, method, c, pluginStatus);
      // Both values are sent even when rc is non-zero, and pluginStatus is then still 0. A client
      // must therefore test the first value before trusting the second: (0, 5) means the plug-in
      // answered 5, while (SIM_E_EMPTY, 0) means it was not called.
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
      // The reads follow the wire order and stop at the first failure. The range test on op comes
      // before the cast because the value later indexes arrays of OP_COUNT counters. Limits on
      // delay and try-again count are left to inject().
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
      // Sends the registry as JSON text in a single string value.
      return reply(0, metrics(state_).toJson().dump());
    default:
      return reply(D_E_METHOD);
  }
}

}  // namespace platsim
