// The per-call context of a door call on the server, and the hand-over from the server's
// worker thread to the service. Internal to tmvdoor.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "door.h"

namespace tmv::door {

// One call being dispatched. Owned by the worker thread; reached by the service through a
// thread-local pointer while its methodDispatch runs on that thread.
struct CallContext {
  unsigned method = 0;
  std::vector<Value> params;
  std::size_t next = 0;  // index of the next parameter getParam reads
  std::vector<Value> results;
  bool replied = false;
  // Sends the reply (status 0 with results); set by the server.
  std::function<void(const std::vector<Value>&)> reply;
  // Set by dispatchCall: the service dispatched, and the call this thread was serving
  // before (a dispatch that makes a nested in-process dispatch), so that a service can
  // tell its own dispatches on this thread from others'.
  const DoorService* service = nullptr;
  CallContext* outer = nullptr;
  // The door file the call came in on (set by the server; null for other dispatches).
  const std::string* door = nullptr;
};

// Runs service->methodDispatch() with ctx as the calling thread's call. Returns false
// with nothing dispatched when the service is unknown or being destroyed. A dispatch that
// throws is contained here: the call is then left without a reply.
bool dispatchCall(DoorService* service, CallContext& ctx);

// True while `service`'s destructor waits for its dispatches (tests).
bool serviceRetiring(const DoorService* service);

}  // namespace tmv::door
