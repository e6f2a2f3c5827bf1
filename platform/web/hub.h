// The hub between the feed (one thread that follows vexad) and the browsers: it keeps
// what was last published (every region's model, the recent events, vexad's status) and
// a bounded queue of Server-Sent Events text per connected browser.
//
// Messages on the wire (text/event-stream):
//   event: fru     id: <boot>:<seq>   one tree event (the stream's sequence number)
//   event: state   regions whose model changed: {"regions": [REGION, ...]}
//   event: status  {"vexad": "connected" | "unreachable", "door": ..., "error": ...}
//   event: resync  {"boot", "seq", "reason"}: reload /api/machine once, then carry on
// A browser that reconnects with Last-Event-ID gets exactly the events after it that the
// hub still holds, then the state of every region; when the hub no longer holds them
// (too old, another vexad boot, or the feed re-read the tree) it gets one resync.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mutex.h"
#include "streampos.h"

namespace fruweb {

// A position in vexad's event stream (streampos.h): the page's event ids carry it.
using Cursor = vexad::Cursor;
// "<boot>:<seq>", or "<seq>" for an empty boot.
std::string formatCursor(const Cursor& cursor);
// Accepts what formatCursor writes for a boot id of vexad's (vexad::isBootId) or an empty
// boot; false (cursor untouched) for anything else.
bool parseCursor(const std::string& text, Cursor& cursor);

struct HubLimits {
  // Browsers streaming at once; each holds one queue (and no thread of its own).
  std::size_t maxClients = 32;
  // Unsent text per browser; a browser that falls this far behind gets one resync
  // instead (its queue is emptied), so a stalled browser costs at most this much.
  std::size_t clientBufferBytes = 512 * 1024;
  // Recent events kept for resuming browsers and for the units' event lists.
  std::size_t ringEvents = 4096;
};

// Thread-safe: the feed thread publishes while server threads read and stream; every
// method takes the hub's mutex, and take() waits on its condition variable. A client's
// wake-up function is called with no lock of the hub held, so that it may take locks of
// its own (the server's, the HTTP library's).
class Hub {
 public:
  struct Client;  // one browser's queue; owned jointly by the hub and its stream

  explicit Hub(HubLimits limits = {});

  // ---- Feed side -----------------------------------------------------------------------
  // The tree was read afresh: a new epoch that covers the stream up to `cursor`. The
  // event ring is emptied; every connected browser gets a resync.
  void reset(const Cursor& cursor, std::vector<nlohmann::json> regions, const std::string& reason)
      EXCLUDES(mu_);
  // One stream element in page form: a tree event ({"seq", "boot", "time", "name", "unit",
  // "path", ...}) or a record ({"seq", "boot", "time", "record", "unit", ...}).
  void event(const nlohmann::json& event) EXCLUDES(mu_);
  // Regions whose model changed (each {"name": ..., ...}).
  void regions(const std::vector<nlohmann::json>& changed) EXCLUDES(mu_);
  void status(const nlohmann::json& status) EXCLUDES(mu_);

  // ---- Server side ---------------------------------------------------------------------
  // {"boot", "seq", "regions": [in layout order], "events": [the elements of the last
  //  `rows` rows of the page's event list, oldest first], "status": {...}}
  // A rebuild (its begin, its end and everything between) is one row, so that a page
  // that loads after a rescan shows it whole.
  nlohmann::json machine(std::size_t rows = 200) const EXCLUDES(mu_);
  // The last `max` events whose unit is `unitId` or lies on it, oldest first.
  nlohmann::json eventsFor(const std::string& unitId, std::size_t max) const EXCLUDES(mu_);
  // A new browser stream, queued with what it has missed since `after` (or, with no
  // cursor, just the current state). nullptr when maxClients streams are open. `wake`,
  // when given, is called (from the publishing thread) once text arrives for a client
  // whose poll() found none, and once when the hub closes.
  std::shared_ptr<Client> attach(const std::optional<Cursor>& after,
                                 std::function<void()> wake = {}) EXCLUDES(mu_);
  // Waits up to `wait` for text for `client`, moves it to `out`. False once the hub is
  // closed or the client detached.
  bool take(Client& client, std::chrono::milliseconds wait, std::string& out) EXCLUDES(mu_);
  // take() without waiting: moves the text queued for `client` to `out` (empty when there
  // is none, and then the client's wake-up is armed). False once the hub is closed or
  // the client detached.
  bool poll(Client& client, std::string& out) EXCLUDES(mu_);
  void detach(const std::shared_ptr<Client>& client) EXCLUDES(mu_);
  // Wakes every stream; take() returns false from now on.
  void close() EXCLUDES(mu_);
  // {"clients", "max_clients", "overflows", "boot", "seq", "ring", "floor"}
  nlohmann::json stats() const EXCLUDES(mu_);

 private:
  using Wakes = std::vector<std::function<void()>>;
  void pushLocked(const std::string& text, Wakes& wakes) REQUIRES(mu_);
  // The wake-ups of armed clients that have text now (all of them once closed).
  void collectLocked(Wakes& wakes) REQUIRES(mu_);
  void queueLocked(Client& c, const std::string& text) REQUIRES(mu_);
  // A unit record's tree events that name no unit (a module detached with its board)
  // belong to the record's unit: they are listed with it from now on.
  void claimLocked(const nlohmann::json& record) REQUIRES(mu_);
  std::string stateTextLocked() const REQUIRES(mu_);
  std::string resyncTextLocked(const std::string& reason) const REQUIRES(mu_);

  const HubLimits limits_;

  // Guards everything below and each client's queue: the feed thread publishes, server
  // threads attach, stream and read at once.
  mutable tmv::Mutex mu_;
  tmv::CondVar cv_;  // text queued for a client, a client detached, or the hub closed
  bool closed_ GUARDED_BY(mu_) = false;
  Cursor cursor_ GUARDED_BY(mu_);  // the last event published, or the epoch's start
  // The lowest sequence number a browser may resume after (with cursor_.boot).
  std::uint64_t floor_ GUARDED_BY(mu_) = 0;
  struct Held {
    std::uint64_t seq;
    std::string unit;
    nlohmann::json event;
    std::string text;  // as sent
  };
  std::deque<Held> ring_ GUARDED_BY(mu_);
  std::map<std::string, nlohmann::json> regions_ GUARDED_BY(mu_);
  nlohmann::json status_ GUARDED_BY(mu_) = nlohmann::json::object();
  std::vector<std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  std::uint64_t overflows_ GUARDED_BY(mu_) = 0;
  // Every stored region gets the next revision ("rev"), so that a page that reloads
  // while updates are in flight keeps whichever copy of a region is newer.
  std::uint64_t rev_ GUARDED_BY(mu_) = 0;
};

// Guarded by the hub's mu_: the feed thread queues text while the browser's stream
// takes it.
struct Hub::Client {
  std::string pending;
  bool detached = false;
  bool armed = false;          // poll() found nothing: call wake once text comes
  std::function<void()> wake;  // set once by attach()
};

}  // namespace fruweb
