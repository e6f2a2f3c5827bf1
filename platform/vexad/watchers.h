// Watchers of the tree's event stream: one bounded queue per watcher, fed by a single
// vexa::subscribe consumer.
//
// The consumer runs on the tree's event thread, before each event's completion handler;
// it encodes the event once and appends it to every queue without waiting for anyone:
// a full queue loses its oldest event and counts it. So a watcher that never polls, or
// polls slowly, never delays the event thread, other consumers or completions.
// Clients drain their queue by long-polling. A watcher that has not polled for
// `idleTimeout` is reaped (its client has gone away).
//
// Thread-safe: every method may be called from any thread; one mutex guards the table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mutex.h"
#include "vexadproto.h"

namespace vexad {

struct WatcherLimits {
  std::size_t queueLimit = WATCHER_QUEUE_LIMIT;
  std::size_t maxWatchers = MAX_WATCHERS;
  std::chrono::milliseconds idleTimeout = WATCHER_IDLE_TIMEOUT;
};

class WatcherSet {
 public:
  using Clock = std::chrono::steady_clock;
  // Time source for idle reaping (tests advance it by hand); poll waits use real time.
  using Now = std::function<Clock::time_point()>;

  using Limits = WatcherLimits;

  struct PollResult {
    std::vector<std::shared_ptr<const std::string>> events;  // JSON texts, oldest first
    std::uint64_t dropped = 0;  // events lost by this watcher since its previous poll
  };

  explicit WatcherSet(Limits limits = Limits(), Now now = Clock::now);
  // Detaches from the event stream and closes.
  ~WatcherSet();
  WatcherSet(const WatcherSet&) = delete;
  WatcherSet& operator=(const WatcherSet&) = delete;

  // Subscribes the consumer to the tree's events (vexa::subscribe). Idempotent.
  void attach();
  // After return the consumer is never called again. Idempotent.
  void detach();

  // The consumer: encodes the event and queues it for every watcher. Never blocks on
  // a watcher. Public so that tests can feed events directly.
  void deliver(const char* name, const void* arg) VEXAD_EXCLUDES(mu_);

  // 0 and a fresh id (never reused), VEXAD_E_TOO_MANY_WATCHERS or VEXAD_E_SHUTDOWN.
  int subscribe(unsigned& id) VEXAD_EXCLUDES(mu_);
  // Waits up to `timeout` for at least one event, then returns what is queued (at most
  // MAX_EVENTS_PER_POLL events and `maxBytes` of JSON; the rest stays queued; at least
  // one event is returned when any is queued). 0, VEXAD_E_NO_WATCHER (unknown, reaped,
  // or unsubscribed while waiting) or VEXAD_E_SHUTDOWN. `out` untouched on failure.
  int poll(unsigned id, std::chrono::milliseconds timeout, std::size_t maxBytes, PollResult& out)
      VEXAD_EXCLUDES(mu_);
  // 0 or VEXAD_E_NO_WATCHER. Wakes a poll of this watcher in progress.
  int unsubscribe(unsigned id) VEXAD_EXCLUDES(mu_);
  // Wakes every poll; later calls get VEXAD_E_SHUTDOWN; events are no longer queued.
  void close() VEXAD_EXCLUDES(mu_);

  // Reaps idle watchers now (it happens anyway on every call above).
  void reap() VEXAD_EXCLUDES(mu_);
  std::size_t size() VEXAD_EXCLUDES(mu_);
  std::uint64_t eventsSeen() VEXAD_EXCLUDES(mu_);

 private:
  struct Watcher {
    std::deque<std::shared_ptr<const std::string>> queue;
    std::uint64_t dropped = 0;
    Clock::time_point lastPoll;
    int polling = 0;  // polls waiting right now; such a watcher is never idle
    bool gone = false;
  };

  void reapLocked(Clock::time_point now) VEXAD_REQUIRES(mu_);

  // Constant after construction.
  const Limits limits_;
  const Now now_;

  Mutex mu_;
  // Signalled when an event is queued, a watcher goes or the set closes.
  std::condition_variable cv_;
  std::map<unsigned, std::shared_ptr<Watcher>> watchers_ VEXAD_GUARDED_BY(mu_);
  unsigned nextId_ VEXAD_GUARDED_BY(mu_) = 1;
  std::uint64_t seq_ VEXAD_GUARDED_BY(mu_) = 0;  // events queued so far; numbers them
  bool closed_ VEXAD_GUARDED_BY(mu_) = false;
  int subscription_ VEXAD_GUARDED_BY(mu_) = 0;  // vexa::subscribe id, 0 when detached
};

}  // namespace vexad
