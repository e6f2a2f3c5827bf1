/*
 * Turns the door framework's statistics and this process's memory and thread count into samples in
 * a caller's Registry. Samples are appended and not merged, so a second call on the same Registry
 * gives its series twice. Times arrive in nanoseconds and leave in seconds.
 */
#include "doormetrics.h"

#include "DoorStats.h"
#include "door.h"

namespace tmv::metrics {

void addDoorMetrics(Registry& r) {
  // The bounds must share the unit of the latency sum below, so 2500000 ns becomes 0.0025.
  std::vector<double> bounds;
  for (std::uint64_t ns : tmv::door::LATENCY_BUCKET_BOUNDS_NS)
    bounds.push_back(static_cast<double>(ns) / 1e9);
  // These three are declared before the loop because the loop passes an empty help for them, and a
  // family keeps the help of its first use.
  r.family("tmv_door_calls_total", "Door calls served, per door and method", Type::Counter);
  r.family("tmv_door_call_results_total", "Door calls served, by result code", Type::Counter);
  r.family("tmv_door_call_duration_seconds", "Door call latency, request read to reply written",
           Type::Histogram);
  for (const tmv::door::DoorStats& d : tmv::door::serverStats()) {
    r.counter("tmv_door_connections_total", "Connections accepted, per door",
              static_cast<double>(d.connections), {{"door", d.path}});
    r.gauge("tmv_door_open_connections", "Connections open now, per door",
            static_cast<double>(d.openConnections), {{"door", d.path}});
    r.counter("tmv_door_refused_total", "Calls refused before dispatch, per door and reason",
              static_cast<double>(d.accessRefused), {{"door", d.path}, {"reason", "access"}});
    // The empty help works only because the "access" counter above has already created the family;
    // keep that call first.
    r.counter("tmv_door_refused_total", "", static_cast<double>(d.busyRefused),
              {{"door", d.path}, {"reason", "busy"}});
    r.counter("tmv_door_refused_total", "", static_cast<double>(d.malformed),
              {{"door", d.path}, {"reason", "malformed"}});
    for (const tmv::door::MethodStats& m : d.methods) {
      const Labels labels = {{"door", d.path},
                             {"method", m.name.empty() ? std::to_string(m.method) : m.name}};
      r.counter("tmv_door_calls_total", "", static_cast<double>(m.calls), labels);
      for (const auto& [code, n] : m.results) {
        // A copy, because the histogram below needs the labels without a result.
        Labels withCode = labels;
        auto name = d.resultNames.find(code);
        withCode["result"] = name != d.resultNames.end() ? name->second : std::to_string(code);
        r.counter("tmv_door_call_results_total", "", static_cast<double>(n), withCode);
      }
      r.histogram("tmv_door_call_duration_seconds", "", bounds,
                  std::vector<std::uint64_t>(m.latency.begin(), m.latency.end()),
                  static_cast<double>(m.latencySumNs) / 1e9, labels);
    }
  }
}

void addProcessMetrics(Registry& r, const std::string& program) {
  r.gauge(program + "_process_resident_memory_bytes", "Resident memory of " + program,
          static_cast<double>(residentBytes()));
  r.gauge(program + "_process_threads", "Threads of " + program,
          static_cast<double>(threadCount()));
}

}  // namespace tmv::metrics
