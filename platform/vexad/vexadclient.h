// Client of vexad's client door (VEXAD_DOOR), used by fructl and tests.
//
// Every call returns 0 or a code (a tmv::door::DoorResult, a ptree_result or a
// vexad::Result) and, on failure, sets `error` to a message naming what was wrong (the
// path not found, "vexad is not running at <door path>", ...). Out-parameters other than
// `error` are untouched on failure. Thread-safe: each call uses its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "door.h"

namespace vexad {

class VexadClient {
 public:
  // `doorPath` "" means the VEXAD_DOOR global at the time of the call; timeoutMs 0 means
  // the door default. A poll waits its own timeout on top of this one.
  explicit VexadClient(std::string doorPath = "", int timeoutMs = 0);

  // The sub-tree at `path`; depth < 0 unlimited, 0 the node alone.
  int snapshot(const std::string& path, int depth, nlohmann::json& tree, std::string& error) const;
  // One node with its properties, without children.
  int get(const std::string& path, nlohmann::json& node, std::string& error) const;

  int subscribe(unsigned& watcher, std::string& error) const;
  struct Events {
    std::vector<nlohmann::json> events;  // oldest first
    std::uint64_t dropped = 0;           // lost by this watcher since its previous poll
  };
  // Waits up to `timeoutMs` (at most MAX_POLL_TIMEOUT_MS) for events.
  int poll(unsigned watcher, int timeoutMs, Events& out, std::string& error) const;
  int unsubscribe(unsigned watcher, std::string& error) const;

  std::string doorPath() const;

 private:
  // One call; 0 and the payload, or the code and `error`.
  int call(unsigned method, const std::vector<tmv::door::Value>& params, int extraTimeoutMs,
           std::string& payload, std::string& error) const;

  std::string doorPath_;
  int timeoutMs_;
};

}  // namespace vexad
