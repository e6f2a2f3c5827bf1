// The tree's event queue and its dispatcher thread. Internal to vexatree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ptree.h"
#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

// Events waiting, in the queue, for their delivery or for a completer are bounded: a post
// beyond this is refused. (The one in delivery and those whose handlers run, at most
// 1 + kMaxCompleters, are not counted here; awaitRoom counts them.)
inline constexpr std::size_t kMaxQueuedEvents = 65536;
// The backlog (events accepted and not completed, every one counted until its handler has
// returned) at which awaitRoom() holds a caller back until completions catch up. With
// one completer, a hot-plug storm posted events four times faster than the plug-in's
// completions (which wait for its unit locks) finished them; unchecked, the backlog held
// tens of megabytes of queued nvlists and detached sub-trees and reached
// kMaxQueuedEvents, where posts are refused. The completers keep up with a storm now (a
// backlog of a few events), so this bounds only handlers slower than their posters: 1024
// events keep the completers busy (a unit operation posts at most about 41) and bound
// what the backlog holds to about a megabyte.
inline constexpr std::size_t kEventBacklogRoom = 1024;

// Completion handlers run on a small pool: the plug-in's handler waits for a unit's
// component lock (or the registry's lock, during a removal), which a hot-plug operation
// holds for its whole length, so one waiting completion must not hold up the others.
// Each waiting completer waits for a lock that some operation in progress holds; eight
// let the completions of the other units go on while as many operations (a storm's
// clients, each on a board of its own) hold their locks, and keep the threads a burst
// may add to a few stacks. (Measured in a storm of eight clients: at most 2, 4 or 8 made
// the same rate; with 8 the backlog stayed at a few events.)
inline constexpr int kMaxCompleters = 8;
// A completer beyond the first ends after this long without an event to complete, so
// that the daemon at rest keeps its two event threads: long enough to bridge the gaps
// inside a burst (a unit operation takes milliseconds), short against the few seconds
// after which an operator counts threads.
inline constexpr std::chrono::milliseconds kCompleterLinger{500};

// Thread-safe. Queued events are never dropped: a refused post (full, stopped) leaves
// nothing behind; an accepted one is handed to every consumer and then completed exactly
// once, never before its delivery to every consumer has ended.
//
// The dispatcher thread hands each event to every consumer, one event at a time, in the
// order accepted (notes run there too, in the same order). Then it passes the event to
// the completers, which take delivered events in that order and run their handlers
// concurrently: completions therefore START in delivery order but may FINISH in any order,
// and a handler that waits (for a lock a hot-plug operation holds while it posts more
// events, say) holds up neither the delivery of later events nor their completion, up
// to kMaxCompleters waiting at once. The first completer lives as long as the
// dispatcher; the others are started by the dispatcher (so at its priority, not the
// poster's) when a delivered event finds every completer busy, and end when idle for
// kCompleterLinger. Neither kind of thread holds a lock of this class (nor the tree's)
// while it calls consumers or handlers, so they may post, subscribe or read the tree.
// Counts (accepted, completed, the backlog awaitRoom looks at) are exact at every moment:
// an event counts as outstanding until its handler has returned.
class EventQueue {
 public:
  EventQueue() = default;
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // REQUIRES: ename and handler non-null. Starts the threads on first use. `ordinal`, when
  // given, receives the accepted event's ordinal.
  int post(const char* ename, const void* earg, std::size_t size, ptree_completion_t handler,
           std::uint64_t* ordinal = nullptr) EXCLUDES(mu_);
  // A note: run on the dispatcher in queue order (vexa::postNote).
  int postNote(std::function<void()> note) EXCLUDES(mu_);
  // Back-pressure for a caller about to start work that posts events: blocks while the
  // backlog (accepted, not completed) is at kEventBacklogRoom or more, until completions
  // bring it below, or the queue stops accepting. Nothing is refused or dropped: the
  // caller only starts later. It must hold nothing a completion handler may wait for.
  // Returns at once on the event threads (waiting there would wait for the caller itself).
  void awaitRoom() EXCLUDES(mu_);
  // Callers blocked in awaitRoom right now (tests).
  int roomWaiters() EXCLUDES(mu_);
  int subscribe(Consumer c) EXCLUDES(mu_);
  void unsubscribe(int id) EXCLUDES(mu_);
  // Blocks until every event accepted before the call has completed (whatever the order
  // in which the completions finished) and every note accepted before it has run.
  // On the event threads (from a consumer or handler) drain and stop return at once:
  // waiting there would wait for the caller itself.
  void drain() EXCLUDES(mu_);
  // Refuses later posts, then returns once every accepted event has been delivered and
  // completed and every event thread (every completer included) has ended.
  void stop() EXCLUDES(mu_, lifeMu_);
  void start() EXCLUDES(mu_, lifeMu_);
  std::uint64_t accepted() EXCLUDES(mu_);
  std::uint64_t completed() EXCLUDES(mu_);
  // The stamp of the event the calling thread is handing to a consumer (see vexa.h).
  static EventStamp delivering();

 private:
  struct Event {
    const char* name;
    const void* arg;
    std::size_t size;
    ptree_completion_t handler;
    EventStamp stamp;
    // Set for a note: run instead of the consumers; it has no completion.
    std::shared_ptr<std::function<void()>> note;
  };
  struct Subscriber {
    int id;
    std::shared_ptr<Consumer> fn;
  };

  void launch(bool enable) EXCLUDES(mu_, lifeMu_);
  void dispatch() EXCLUDES(mu_);
  // A completer's loop. The first completer ends only with the queue; the others also
  // when idle for kCompleterLinger.
  void complete(bool first) EXCLUDES(mu_);
  // On the dispatcher, with a delivered event just queued for completion: starts one
  // more completer when every completer is busy and fewer than kMaxCompleters run.
  void addCompleterIfAllBusy() REQUIRES(mu_);
  void deliver(const Event& e) EXCLUDES(mu_);
  // Events and notes accepted and not completed (or run): the backlog.
  std::size_t outstandingLocked() REQUIRES(mu_);
  // The ordinal of the oldest accepted event not completed yet; accepted_ + 1 if none.
  std::uint64_t oldestUncompletedLocked() REQUIRES(mu_);
  bool onEventThread() EXCLUDES(mu_);
  bool onEventThreadLocked() REQUIRES(mu_);

  Mutex lifeMu_;  // serialises start and stop (the thread objects' lifetime)
  std::thread dispatcher_ GUARDED_BY(lifeMu_);
  std::thread completer_ GUARDED_BY(lifeMu_);

  Mutex mu_;
  CondVar wake_;       // the dispatcher: an event or a stop
  CondVar delivered_;  // the completers: a delivered event, or the dispatcher's end
  CondVar changed_;    // waiters: an event completed, or a consumer call ended
  CondVar room_;       // awaitRoom: the backlog fell below kEventBacklogRoom, or a stop
  std::deque<Event> queue_ GUARDED_BY(mu_);  // accepted, not delivered yet
  // The ordinal of the event the dispatcher is handing to the consumers (0: none).
  std::uint64_t inDelivery_ GUARDED_BY(mu_) = 0;
  std::deque<Event> toComplete_ GUARDED_BY(mu_);  // delivered, no completer has it yet
  // Ordinals of the events whose handlers run right now (at most kMaxCompleters).
  std::vector<std::uint64_t> inCompletion_ GUARDED_BY(mu_);
  bool accepting_ GUARDED_BY(mu_) = true;  // false between stop() and start()
  bool stopping_ GUARDED_BY(mu_) = false;  // the threads end once there is nothing left
  // Each thread sets its flag when started and clears it as its last step, so a thread
  // object whose flag is clear can be joined at once.
  bool dispatching_ GUARDED_BY(mu_) = false;
  bool completing_ GUARDED_BY(mu_) = false;  // the first completer
  std::thread::id dispatcherId_ GUARDED_BY(mu_);
  // Completer threads running (the first included), and those of them waiting for work.
  // The others are detached when started: one that ends on its own, idle, would otherwise
  // be left unjoined until some later start or stop. stop() waits for this count to reach
  // 0 instead, and a completer that has counted itself out only lets go of mu_.
  int completers_ GUARDED_BY(mu_) = 0;
  int idleCompleters_ GUARDED_BY(mu_) = 0;
  std::uint64_t accepted_ GUARDED_BY(mu_) = 0;
  std::uint64_t completed_ GUARDED_BY(mu_) = 0;
  // Callers blocked in awaitRoom: room_ is signalled only when there is one.
  int roomWaiters_ GUARDED_BY(mu_) = 0;
  std::uint64_t notesAccepted_ GUARDED_BY(mu_) = 0;
  std::uint64_t notesRun_ GUARDED_BY(mu_) = 0;
  std::vector<Subscriber> subs_ GUARDED_BY(mu_);
  int nextSubId_ GUARDED_BY(mu_) = 1;
  int callingId_ GUARDED_BY(mu_) = 0;  // subscriber the dispatcher is calling right now
};

}  // namespace vexa
