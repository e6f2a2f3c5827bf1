// What the door framework counts about the calls it serves and makes, for metrics.
//
// Every DoorServer of the process counts, per door and per method: the calls served, the
// calls by result code, and a latency histogram (from the whole request read to the reply
// handed to the socket, so a caller that has its reply finds its call counted).
// serverStats() reads all of them at once. The counts of a door's path only grow during the
// process's life: a door served again at the same path (a plug-in's door re-created by a
// rescan) counts on from where the last one stopped. Thread-safe:
// counting and reading may happen on any thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tmv::door {

// Upper bounds of the latency buckets, in nanoseconds; a last bucket takes the rest (+Inf).
inline constexpr std::array<std::uint64_t, 12> LATENCY_BUCKET_BOUNDS_NS = {
    10'000,    25'000,    50'000,     100'000,     250'000,       500'000,
    1'000'000, 2'500'000, 10'000'000, 100'000'000, 1'000'000'000, 10'000'000'000};

struct MethodStats {
  unsigned method = 0;
  std::string name;  // the service's name of the method; "" when it gives none
  std::uint64_t calls = 0;
  // Result code -> calls. The code is the framework's DoorResult when the framework
  // failed the call (DOOR_E_ACCESS, DOOR_E_BUSY, DOOR_E_PROTOCOL, DOOR_E_NO_REPLY, ...),
  // else the reply's first integer result (the service's status; 0 when it has none).
  std::map<int, std::uint64_t> results;
  // Calls per latency bucket (not cumulative); the last entry counts the calls slower
  // than every bound.
  std::array<std::uint64_t, LATENCY_BUCKET_BOUNDS_NS.size() + 1> latency{};
  std::uint64_t latencySumNs = 0;
};

struct DoorStats {
  std::string path;                   // the door file
  std::vector<MethodStats> methods;   // ordered by method id; only methods called so far
  std::uint64_t connections = 0;      // connections accepted so far
  std::uint64_t openConnections = 0;  // connections open now
  std::uint64_t accessRefused = 0;    // callers refused on their credentials
  std::uint64_t busyRefused = 0;      // calls refused with DOOR_E_BUSY
  std::uint64_t malformed = 0;        // requests refused with DOOR_E_PROTOCOL
  // Calls of method ids beyond the first MAX_COUNTED_METHODS distinct ones (a caller
  // cannot make the counters grow without bound).
  std::uint64_t otherMethodCalls = 0;
  // The names of the result codes counted in `methods` that have one: the door
  // framework's, then those of the service's tables.
  std::map<int, std::string> resultNames;
};

// Every door served by a DoorServer of this process now, ordered by path.
std::vector<DoorStats> serverStats();

// A process about to stop gives up on its outgoing calls: while abandoned, every client
// call of this process that is waiting returns DOOR_E_SHUTDOWN at once, and new ones
// return it without connecting. Setting it back to false lets calls through again (a
// plug-in started again in the same process). A call to a door that this very process
// serves is not an outgoing call and goes on (its server's own shutdown answers it). Thread-safe;
// takes effect on calls waiting in any thread at once.
void setClientCallsAbandoned(bool abandoned);
bool clientCallsAbandoned();

}  // namespace tmv::door
