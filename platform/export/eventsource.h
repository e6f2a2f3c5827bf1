// Where the exporter reads a machine's events: vexad's watch stream (VexadSource), or a
// test's own stream. One subscription at a time. Not thread-safe: one owner.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "statefile.h"
#include "vexadproto.h"

namespace fruexport {

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Subscribes after `from` (replacing an earlier subscription): first the events after it
  // that the source still holds, then live; or one resync notice when it holds no longer
  // enough, or `from` names another boot. `now` gets the current boot and its last
  // sequence number. 0, or non-zero with `error`.
  virtual int subscribe(const Cursor& from, Cursor& now, std::string& error) = 0;
  // Waits up to `timeoutMs` for stream elements (events and resync notices), oldest
  // first. 0 (possibly with none), or non-zero with `error`: the subscription is gone.
  virtual int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) = 0;
  // Ends the subscription, if any. Best effort.
  virtual void unsubscribe() = 0;
  // The whole of "/frutree", as vexad's snapshot JSON.
  virtual int snapshot(nlohmann::json& tree, std::string& error) = 0;
  // The current boot and its last sequence number.
  virtual int position(Cursor& now, std::string& error) = 0;
  // After a call failed with `rc`: whether the source has stopped in good order (true:
  // it said so, or removed its door) rather than gone away (killed, hung).
  virtual bool stoppedCleanly(int rc) const { return rc == vexad::VEXAD_E_SHUTDOWN; }
};

}  // namespace fruexport
