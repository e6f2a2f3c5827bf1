// A trace of the outgoing door calls of this process, for benchmarks that replay a
// program's own call pattern over bare sockets: which thread made each call, to which
// door, the bytes each way, in the order the calls ended.
//
// Off unless started; while off a call pays one relaxed atomic load. While on, each call
// appends one entry under the trace's lock, after its reply arrived, so the trace never
// changes what a call sends, receives or returns. Thread-safe: start, stop and the calls
// may happen on any thread at any time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tmv::door {

struct TracedCall {
  unsigned thread = 0;  // the calling thread, numbered from 0 in the order of its first call
  std::string path;     // the door called
  unsigned method = 0;
  std::size_t requestBytes = 0;  // the whole request as sent (header included)
  std::size_t replyBytes = 0;    // the whole reply as received; 0 when none arrived
  int result = 0;                // what DoorClient::call returned
};

// The most calls one trace keeps; the calls after them are counted, not kept (a trace
// left running cannot grow without bound).
inline constexpr std::size_t MAX_TRACED_CALLS = 1 << 20;

// Starts a new trace (an earlier one is discarded); thread numbers start again at 0.
void startCallTrace();
// Ends the trace and returns its calls; `dropped`, when given, the calls beyond
// MAX_TRACED_CALLS.
std::vector<TracedCall> stopCallTrace(std::size_t* dropped = nullptr);

}  // namespace tmv::door
