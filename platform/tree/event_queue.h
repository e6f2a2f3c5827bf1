// The tree's event queue and its dispatcher thread. Internal to vexatree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "ptree.h"
#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

// Queued events are never dropped: a refused post (full, stopped) leaves nothing behind;
// an accepted one is handed to every consumer and completed exactly once.
inline constexpr std::size_t kMaxQueuedEvents = 65536;

// Thread-safe. One dispatcher thread delivers events in the order accepted; it holds no
// lock of this class (nor the tree's) while it calls consumers and handlers, so they may
// post, subscribe or read the tree.
class EventQueue {
 public:
  EventQueue() = default;
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // REQUIRES: ename and handler non-null. Starts the dispatcher on first use.
  int post(const char* ename, const void* earg, std::size_t size, ptree_completion_t handler)
      EXCLUDES(mu_);
  int subscribe(Consumer c) EXCLUDES(mu_);
  void unsubscribe(int id) EXCLUDES(mu_);
  // On the dispatcher thread (from a consumer or handler) drain and stop return at once:
  // waiting there would wait for the caller itself.
  void drain() EXCLUDES(mu_);
  void stop() EXCLUDES(mu_, lifeMu_);
  void start() EXCLUDES(mu_, lifeMu_);
  std::uint64_t accepted() EXCLUDES(mu_);
  std::uint64_t completed() EXCLUDES(mu_);

 private:
  struct Event {
    const char* name;
    const void* arg;
    std::size_t size;
    ptree_completion_t handler;
  };
  struct Subscriber {
    int id;
    std::shared_ptr<Consumer> fn;
  };

  void launch(bool enable) EXCLUDES(mu_, lifeMu_);
  void run() EXCLUDES(mu_);
  void deliver(const Event& e) EXCLUDES(mu_);
  bool onDispatcher() EXCLUDES(mu_);

  Mutex lifeMu_;  // serialises start and stop (the thread object's lifetime)
  std::thread thread_ GUARDED_BY(lifeMu_);

  Mutex mu_;
  CondVar wake_;     // the dispatcher: an event or a stop
  CondVar changed_;  // waiters: an event completed, or a consumer call ended
  std::deque<Event> queue_ GUARDED_BY(mu_);
  bool accepting_ GUARDED_BY(mu_) = true;  // false between stop() and start()
  bool running_ GUARDED_BY(mu_) = false;   // a dispatcher thread exists
  bool stopping_ GUARDED_BY(mu_) = false;  // the dispatcher exits once the queue is empty
  std::thread::id dispatcherId_ GUARDED_BY(mu_);
  std::uint64_t accepted_ GUARDED_BY(mu_) = 0;
  std::uint64_t completed_ GUARDED_BY(mu_) = 0;
  std::vector<Subscriber> subs_ GUARDED_BY(mu_);
  int nextSubId_ GUARDED_BY(mu_) = 1;
  int callingId_ GUARDED_BY(mu_) = 0;  // subscriber the dispatcher is calling right now
};

}  // namespace vexa
