// The tree's event queue and its dispatcher thread. Internal to vexatree.
#pragma once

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

// Events accepted and not yet completed (waiting for delivery, or delivered and waiting
// for their completion handler) are bounded: a post beyond this is refused.
inline constexpr std::size_t kMaxQueuedEvents = 65536;
// The backlog at which awaitRoom() holds a caller back until completions catch up. A
// hot-plug storm posts events four times faster than the plug-in's completions (which
// wait for its unit locks) finish them; unchecked, the backlog held tens of megabytes of
// queued nvlists and detached sub-trees and reached kMaxQueuedEvents, where posts are
// refused. 1024 events keep the completer busy (a unit operation posts at most about 41)
// and bound what the backlog holds to about a megabyte.
inline constexpr std::size_t kEventBacklogRoom = 1024;

// Thread-safe. Queued events are never dropped: a refused post (full, stopped) leaves
// nothing behind; an accepted one is handed to every consumer and completed exactly once.
//
// Two threads do the work: the dispatcher hands each event to every consumer, in the
// order accepted, then passes it to the completer, which runs the completion handlers in
// the same order. A handler that waits (for a lock a hot-plug operation holds while it
// posts more events, say) therefore holds up later completions but never the delivery
// of later events. Neither thread holds a lock of this class (nor the tree's) while it
// calls consumers or handlers, so they may post, subscribe or read the tree.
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
  // On the event threads (from a consumer or handler) drain and stop return at once:
  // waiting there would wait for the caller itself.
  void drain() EXCLUDES(mu_);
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
  void complete() EXCLUDES(mu_);
  void deliver(const Event& e) EXCLUDES(mu_);
  bool onEventThread() EXCLUDES(mu_);
  bool onEventThreadLocked() REQUIRES(mu_);

  Mutex lifeMu_;  // serialises start and stop (the thread objects' lifetime)
  std::thread dispatcher_ GUARDED_BY(lifeMu_);
  std::thread completer_ GUARDED_BY(lifeMu_);

  Mutex mu_;
  CondVar wake_;       // the dispatcher: an event or a stop
  CondVar delivered_;  // the completer: a delivered event, or the dispatcher's end
  CondVar changed_;    // waiters: an event completed, or a consumer call ended
  CondVar room_;       // awaitRoom: the backlog fell below kEventBacklogRoom, or a stop
  std::deque<Event> queue_ GUARDED_BY(mu_);       // accepted, not delivered yet
  std::deque<Event> toComplete_ GUARDED_BY(mu_);  // delivered, handler not run yet
  bool accepting_ GUARDED_BY(mu_) = true;         // false between stop() and start()
  bool stopping_ GUARDED_BY(mu_) = false;         // the threads end once there is nothing left
  // Each thread sets its flag when started and clears it as its last step, so a thread
  // object whose flag is clear can be joined at once.
  bool dispatching_ GUARDED_BY(mu_) = false;
  bool completing_ GUARDED_BY(mu_) = false;
  std::thread::id dispatcherId_ GUARDED_BY(mu_);
  std::thread::id completerId_ GUARDED_BY(mu_);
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
