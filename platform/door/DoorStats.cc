// Interim definitions: the counters are filled in by the door server and client.
#include "DoorStats.h"

#include <atomic>

namespace tmv::door {
namespace {
std::atomic<bool> abandoned{false};
}

std::vector<DoorStats> serverStats() { return {}; }

void setClientCallsAbandoned(bool value) { abandoned.store(value); }
bool clientCallsAbandoned() { return abandoned.load(); }

}  // namespace tmv::door
