// The door framework's call counters (tmv::door::serverStats) as metrics, for every
// daemon that serves doors: per door and method, calls, results by code and latency.
#pragma once

#include <string>

#include "metrics.h"

namespace tmv::metrics {

// Methods and results are labelled by the names the doors' services give them (a door
// framework code by its own name); a number stands only where no name is known.
void addDoorMetrics(Registry& r);
// Resident memory and threads of this process, as PROGRAM_process_resident_memory_bytes
// and PROGRAM_process_threads: node_exporter's textfile collector serves every daemon's
// file beside its own process_* families, which describe node_exporter itself.
void addProcessMetrics(Registry& r, const std::string& program);

}  // namespace tmv::metrics
