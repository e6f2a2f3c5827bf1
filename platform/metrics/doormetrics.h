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
// Resident memory and threads of this process.
void addProcessMetrics(Registry& r);

}  // namespace tmv::metrics
