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
#include "streampos.h"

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

  // The event stream. Each element has "seq" (gap-free from 1 within one run of vexad),
  // "boot" (32 hex digits, new at every start of vexad) and "time" (RFC 3339 UTC, with
  // microseconds), besides "name" and "attrs" (a tree event) or "record" (a unit record):
  // decodeStreamElement (streamelement.h) reads them. An element {"notice": "resync", "boot",
  // "seq": N, "reason": "expired" | "boot" | "overflow"} means events were missed: re-read
  // the tree (snapshot), treat N as the last event it covers; the events after N follow.

  // Live from the next event on.
  int subscribe(unsigned& watcher, std::string& error) const;
  // Where a watcher resumes: after event `seq` of boot `boot` ("" : vexad's current
  // boot; seq 0: from its first event).
  using Cursor = vexad::Cursor;  // streampos.h
  struct Subscription {
    unsigned watcher = 0;
    std::string boot;           // vexad's current boot
    std::uint64_t lastSeq = 0;  // the last event numbered when it subscribed
  };
  // With a cursor: first the events after it that vexad's ring still holds, then live,
  // with no gap and no duplicate; a cursor the ring has passed, or of another boot, gets
  // one resync notice first instead. Without one (nullptr): live, like the above.
  int subscribe(const Cursor* cursor, Subscription& out, std::string& error) const;
  struct Events {
    std::vector<nlohmann::json> events;  // oldest first; resync notices among them
    // Always 0: vexad no longer drops events silently; a loss is a resync notice among
    // `events`. Kept so that code written against the earlier stream still builds.
    std::uint64_t dropped = 0;
  };
  // Waits up to `timeoutMs` (at most MAX_POLL_TIMEOUT_MS) for events.
  int poll(unsigned watcher, int timeoutMs, Events& out, std::string& error) const;
  int unsubscribe(unsigned watcher, std::string& error) const;
  // True for a resync notice among a poll's events.
  static bool isResync(const nlohmann::json& element);

  // {"boot", "last_seq", "first_seq", "queue_depth", "settled", "busy", ...} (docs/vexad.md).
  int status(nlohmann::json& out, std::string& error) const;
  // Learns the machine again: vexad runs every plug-in's fini, then every init, and
  // replies when the inits have returned (their rebuilds may go on: see "settled").
  // {"rescanned": plug-ins}.
  int rescan(nlohmann::json& out, std::string& error) const;
  // vexad's metrics: {"families": [...]}, read with tmv::metrics::Registry::fromJson.
  int stats(nlohmann::json& out, std::string& error) const;

  std::string doorPath() const;

 private:
  // One call; 0 and the payload, or the code and `error`.
  int call(unsigned method, const std::vector<tmv::door::Value>& params, int extraTimeoutMs,
           std::string& payload, std::string& error) const;

  std::string doorPath_;
  int timeoutMs_;
};

}  // namespace vexad
