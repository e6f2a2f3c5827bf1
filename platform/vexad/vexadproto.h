// The tree daemon's client door (VEXAD_DOOR): method numbers, result codes and limits,
// shared by the service (vexadservice.h) and its client (vexadclient.h).
//
// Every reply carries two results: an int status (0, a ptree_result for a tree lookup
// that failed, or one of the VEXAD_E_* codes below) and a string, which is the JSON
// payload on success and a readable message naming what was wrong on failure. The
// payload schemas are described in docs/vexad.md.
#pragma once

#include <chrono>
#include <cstddef>

#include "ResultRanges.h"
#include "door.h"

namespace vexad {

enum Method : unsigned {
  METHOD_SNAPSHOT = 1,         // (string path, int depth) -> node tree JSON
  METHOD_GET = 2,              // (string path) -> one node's JSON, without children
  METHOD_SUBSCRIBE = 3,        // () or (string boot, string seq) -> {"watcher": id, ...}
  METHOD_POLL = 4,             // (unsigned id, int timeout ms) -> {"watcher": id, "events": [...]}
  METHOD_UNSUBSCRIBE = 5,      // (unsigned id) -> {}
  METHOD_STATUS = 6,           // () -> {"boot", "last_seq", "queue_depth", "settled", ...}
  METHOD_RESCAN = 7,           // () -> {"rescanned": plug-ins}: every fini, then every init
  METHOD_STATS = 8,            // () -> the metrics (metrics.h JSON form)
  METHOD_SNAPSHOT_OPEN = 9,    // (string path, int depth) -> {"snapshot": id, "bytes", "chunks"}
  METHOD_SNAPSHOT_CHUNK = 10,  // (unsigned id, unsigned index) -> that chunk of the JSON text
};

// Who may call each method besides root and vexad's own user: readers look and watch,
// operators may also make vexad learn the machine again. A method not listed here is
// theirs alone.
inline constexpr tmv::door::MethodRole VEXAD_ACCESS[] = {
    {METHOD_SNAPSHOT, tmv::door::Role::READER, "snapshot"},
    {METHOD_GET, tmv::door::Role::READER, "get"},
    {METHOD_SUBSCRIBE, tmv::door::Role::READER, "subscribe"},
    {METHOD_POLL, tmv::door::Role::READER, "poll"},
    {METHOD_UNSUBSCRIBE, tmv::door::Role::READER, "unsubscribe"},
    {METHOD_STATUS, tmv::door::Role::READER, "status"},
    {METHOD_RESCAN, tmv::door::Role::OPERATOR, "rescan"},
    {METHOD_STATS, tmv::door::Role::READER, "stats"},
    {METHOD_SNAPSHOT_OPEN, tmv::door::Role::READER, "snapshot"},
    {METHOD_SNAPSHOT_CHUNK, tmv::door::Role::READER, "snapshot"},
};
static_assert(tmv::door::eachMethodOnce(VEXAD_ACCESS));

// Codes of the service itself, in vexad's own range (ResultRanges.h), so that none is
// mistaken for a tree, door or daemon code.
enum Result : int {
  VEXAD_OK = 0,
  VEXAD_E_BAD_REQUEST = 3001,        // unknown method, wrong parameters, bad path or value
  VEXAD_E_NO_WATCHER = 3002,         // the watcher id is unknown (never issued or reaped)
  VEXAD_E_TOO_MANY_WATCHERS = 3003,  // MAX_WATCHERS are subscribed already
  VEXAD_E_TOO_LARGE = 3004,          // the answer would exceed MAX_PAYLOAD_BYTES
  VEXAD_E_SHUTDOWN = 3005,           // the daemon is stopping
  VEXAD_E_NO_SNAPSHOT = 3006,        // the held snapshot is unknown (read whole, or expired)
};
static_assert(tmv::results::VEXAD.holds(VEXAD_E_BAD_REQUEST) &&
              tmv::results::VEXAD.holds(VEXAD_E_NO_SNAPSHOT));

// Every Result's name and meaning.
inline constexpr tmv::results::ResultWords VEXAD_RESULTS[] = {
    {VEXAD_OK, "VEXAD_OK", "success"},
    {VEXAD_E_BAD_REQUEST, "VEXAD_E_BAD_REQUEST", "bad request"},
    {VEXAD_E_NO_WATCHER, "VEXAD_E_NO_WATCHER", "no such watcher"},
    {VEXAD_E_TOO_MANY_WATCHERS, "VEXAD_E_TOO_MANY_WATCHERS", "too many watchers"},
    {VEXAD_E_TOO_LARGE, "VEXAD_E_TOO_LARGE", "the answer would be too large"},
    {VEXAD_E_SHUTDOWN, "VEXAD_E_SHUTDOWN", "vexad is stopping"},
    {VEXAD_E_NO_SNAPSHOT, "VEXAD_E_NO_SNAPSHOT", "no such snapshot"},
};
static_assert(tmv::results::fitsRange(VEXAD_RESULTS, tmv::results::VEXAD));

// A JSON payload must fit in one door string value, with room for the reply's framing.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = tmv::door::MAX_BYTES_VALUE - 4096;
// Paths come from clients; no tree path of this platform comes near this.
inline constexpr std::size_t MAX_PATH_BYTES = 4096;
// Events the stream's ring keeps (the newest; vexad --event-ring sets it). A watcher
// resumes from any sequence number the ring still holds; one the ring has passed gets a
// resync notice. Every watcher reads the one ring, so watchers cost no event memory.
inline constexpr std::size_t EVENT_RING_LIMIT = 4096;
inline constexpr std::size_t MAX_EVENT_RING_LIMIT = 1 << 20;  // largest --event-ring
// Bytes of event JSON the ring keeps at most, whatever its event count: the bound of the
// stream's memory.
inline constexpr std::size_t EVENT_RING_MAX_BYTES = 16 << 20;
// Watchers subscribed at once; each costs a few hundred bytes.
inline constexpr std::size_t MAX_WATCHERS = 64;
// Events returned by one poll; the rest stay queued for the next.
inline constexpr std::size_t MAX_EVENTS_PER_POLL = 256;
// A watcher that has not polled for this long is reaped (its client has gone).
inline constexpr std::chrono::milliseconds WATCHER_IDLE_TIMEOUT{30000};
// How long a stopping vexad waits for its watchers to poll once more and be told of the
// stop (so that they end in good order); a watcher that does not poll is not waited for.
inline constexpr std::chrono::milliseconds WATCHER_STOP_GRACE{500};
// Longest wait of one poll; clients poll again. Keeps a stopping daemon's door quick.
inline constexpr int MAX_POLL_TIMEOUT_MS = 10000;
// Attributes of one event that are decoded; the rest are counted as "truncated".
inline constexpr std::size_t MAX_EVENT_ATTRS = 64;
// Longest string attribute value shown; longer ones are cut.
inline constexpr std::size_t MAX_ATTR_STRING_BYTES = 1024;

// Snapshots too large for one reply are read in chunks (METHOD_SNAPSHOT_OPEN, then
// METHOD_SNAPSHOT_CHUNK): the JSON of one instant is held by vexad until its last chunk
// is read or it has not been read for SNAPSHOT_HOLD_TIMEOUT.
inline constexpr std::size_t SNAPSHOT_CHUNK_BYTES = MAX_PAYLOAD_BYTES;
// The largest snapshot served, and what a client accepts: 32 MiB of JSON (a tree about
// seventy times the default machine's).
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 32u << 20;
// Snapshots held at once and their bytes together; beyond either the oldest held goes.
inline constexpr std::size_t MAX_HELD_SNAPSHOTS = 4;
inline constexpr std::size_t MAX_HELD_SNAPSHOT_BYTES = 64u << 20;
inline constexpr std::chrono::milliseconds SNAPSHOT_HOLD_TIMEOUT{30000};

}  // namespace vexad
