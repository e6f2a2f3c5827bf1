// The door framework's call counters (tmv::door::serverStats) as metrics, for every
// daemon that serves doors: per door and method, calls, results by code and latency.
#pragma once

#include <functional>
#include <string>

#include "metrics.h"

namespace tmv::metrics {

// `methodName` names a method of a door (e.g. "snapshot"); "" lets the number stand.
void addDoorMetrics(
    Registry& r,
    const std::function<std::string(const std::string& door, unsigned method)>& methodName = {});
// Resident memory and threads of this process, as PROGRAM_process_resident_memory_bytes
// and PROGRAM_process_threads: node_exporter's textfile collector serves every daemon's
// file beside its own process_* families, which describe node_exporter itself.
void addProcessMetrics(Registry& r, const std::string& program);

}  // namespace tmv::metrics
