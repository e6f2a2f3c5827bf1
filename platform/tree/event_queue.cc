#include "event_queue.h"

#include <pthread.h>

#include <memory>

namespace vexa {

namespace {
using Clock = std::chrono::steady_clock;
// The event the calling thread is delivering to a consumer right now (ordinal 0: none).
thread_local EventStamp tDelivering;
}  // namespace

EventStamp EventQueue::delivering() {
  return tDelivering;
}

EventQueue::~EventQueue() {
  stop();
}

bool EventQueue::onEventThreadLocked() {
  const std::thread::id self = std::this_thread::get_id();
  return (dispatching_ && dispatcherId_ == self) || (completing_ && completerId_ == self);
}

bool EventQueue::onEventThread() {
  MutexLock lock(mu_);
  return onEventThreadLocked();
}

int EventQueue::post(const char* ename, const void* earg, std::size_t size,
                     ptree_completion_t handler, std::uint64_t* ordinal) {
  // The dispatcher is woken after the lock is let go, so that it does not wake only to
  // wait for the lock its waker still holds.
  for (bool started = false;; started = true) {
    {
      MutexLock lock(mu_);
      if (!accepting_) return PTREE_FAILURE;
      if (queue_.size() + toComplete_.size() >= kMaxQueuedEvents) return PTREE_EQUEUE_FULL;
      if (dispatching_ && completing_) {
        queue_.push_back(
            Event{ename, earg, size, handler, EventStamp{accepted_ + 1, Clock::now()}, nullptr});
        ++accepted_;
        if (ordinal != nullptr) *ordinal = accepted_;
        break;
      }
      // Not running: started once, then looked at again (a stop may have come in
      // between, and a stopped queue refuses).
      if (started) return PTREE_FAILURE;
    }
    launch(/*enable=*/false);
  }
  wake_.notifyOne();
  return PTREE_SUCCESS;
}

int EventQueue::postNote(std::function<void()> note) {
  auto fn = std::make_shared<std::function<void()>>(std::move(note));
  for (bool started = false;; started = true) {
    {
      MutexLock lock(mu_);
      if (!accepting_) return PTREE_FAILURE;
      if (dispatching_ && completing_) {
        queue_.push_back(Event{"", nullptr, 0, nullptr, EventStamp{}, fn});
        ++notesAccepted_;
        break;
      }
      if (started) return PTREE_FAILURE;
    }
    launch(/*enable=*/false);
  }
  wake_.notifyOne();
  return PTREE_SUCCESS;
}

void EventQueue::start() {
  launch(/*enable=*/true);
}

void EventQueue::launch(bool enable) {
  MutexLock life(lifeMu_);
  bool needDispatcher, needCompleter;
  {
    MutexLock lock(mu_);
    // The lazy start of a post never undoes a stop that came in meanwhile.
    if (enable) {
      accepting_ = true;
      stopping_ = false;  // threads that were ending themselves carry on instead
    }
    if (!accepting_) return;
    needDispatcher = !dispatching_;
    needCompleter = !completing_;
    // Marked before the threads run, so that a post right after sees them as started.
    dispatching_ = true;
    completing_ = true;
  }
  // A thread whose flag was clear has finished its last step: these joins are immediate.
  if (needDispatcher) {
    if (dispatcher_.joinable()) dispatcher_.join();
    dispatcher_ = std::thread([this] { dispatch(); });
  }
  if (needCompleter) {
    if (completer_.joinable()) completer_.join();
    completer_ = std::thread([this] { complete(); });
  }
}

void EventQueue::stop() {
  if (onEventThread()) {
    MutexLock lock(mu_);
    accepting_ = false;
    stopping_ = true;
    wake_.notifyAll();
    delivered_.notifyAll();
    room_.notifyAll();
    return;
  }
  MutexLock life(lifeMu_);
  {
    MutexLock lock(mu_);
    accepting_ = false;
    stopping_ = true;
    wake_.notifyAll();
    delivered_.notifyAll();
    room_.notifyAll();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
  if (completer_.joinable()) completer_.join();
}

void EventQueue::dispatch() {
  // Named for operators (top -H), not after the thread whose post started it.
  (void)pthread_setname_np(pthread_self(), "vexa-events");
  mu_.lock();
  dispatcherId_ = std::this_thread::get_id();
  while (true) {
    while (queue_.empty() && !stopping_) wake_.wait(mu_);
    if (queue_.empty()) break;
    Event e = queue_.front();
    queue_.pop_front();
    mu_.unlock();
    if (e.note) {
      try {
        (*e.note)();
      } catch (...) {
      }
      mu_.lock();
      ++notesRun_;
      changed_.notifyAll();
      continue;
    }
    deliver(e);
    mu_.lock();
    toComplete_.push_back(e);
    delivered_.notifyOne();
  }
  dispatching_ = false;
  dispatcherId_ = std::thread::id();
  delivered_.notifyAll();  // the completer ends once it has completed what is left
  changed_.notifyAll();
  mu_.unlock();
}

void EventQueue::complete() {
  (void)pthread_setname_np(pthread_self(), "vexa-complete");
  mu_.lock();
  completerId_ = std::this_thread::get_id();
  while (true) {
    // Ends only after the dispatcher: every delivered event is completed first.
    while (toComplete_.empty() && !(stopping_ && !dispatching_)) delivered_.wait(mu_);
    if (toComplete_.empty()) break;
    Event e = toComplete_.front();
    toComplete_.pop_front();
    mu_.unlock();
    try {
      e.handler(const_cast<char*>(e.name), const_cast<void*>(e.arg), e.size);
    } catch (...) {
    }
    mu_.lock();
    ++completed_;
    changed_.notifyAll();
    if (roomWaiters_ > 0 && queue_.size() + toComplete_.size() < kEventBacklogRoom)
      room_.notifyAll();
  }
  completing_ = false;
  completerId_ = std::thread::id();
  changed_.notifyAll();
  room_.notifyAll();
  mu_.unlock();
}

void EventQueue::deliver(const Event& e) {
  std::vector<int> ids;
  {
    MutexLock lock(mu_);
    ids.reserve(subs_.size());
    for (const Subscriber& s : subs_) ids.push_back(s.id);
  }
  for (int id : ids) {
    std::shared_ptr<Consumer> fn;
    {
      MutexLock lock(mu_);
      for (const Subscriber& s : subs_)
        if (s.id == id) fn = s.fn;
      if (!fn) continue;  // unsubscribed meanwhile
      callingId_ = id;
    }
    tDelivering = e.stamp;
    try {
      (*fn)(e.name, e.arg);
    } catch (...) {
      // A consumer's failure is its own; the event still reaches the others and completes.
    }
    tDelivering = EventStamp{};
    MutexLock lock(mu_);
    callingId_ = 0;
    changed_.notifyAll();
  }
}

int EventQueue::subscribe(Consumer c) {
  auto fn = std::make_shared<Consumer>(std::move(c));
  MutexLock lock(mu_);
  int id = nextSubId_++;
  subs_.push_back(Subscriber{id, std::move(fn)});
  return id;
}

void EventQueue::unsubscribe(int id) {
  MutexLock lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end(); ++it) {
    if (it->id == id) {
      subs_.erase(it);
      break;
    }
  }
  // A consumer may unsubscribe itself from inside its call; waiting would never end.
  // (A handler may wait: the dispatcher never waits for the completer.)
  if (dispatching_ && dispatcherId_ == std::this_thread::get_id()) return;
  while (callingId_ == id) changed_.wait(mu_);
}

void EventQueue::awaitRoom() {
  MutexLock lock(mu_);
  if (onEventThreadLocked()) return;
  ++roomWaiters_;
  while (accepting_ && queue_.size() + toComplete_.size() >= kEventBacklogRoom &&
         (dispatching_ || completing_))
    room_.wait(mu_);
  --roomWaiters_;
}

int EventQueue::roomWaiters() {
  MutexLock lock(mu_);
  return roomWaiters_;
}

void EventQueue::drain() {
  MutexLock lock(mu_);
  if (onEventThreadLocked()) return;
  const std::uint64_t target = accepted_, notes = notesAccepted_;
  while (completed_ < target || notesRun_ < notes) changed_.wait(mu_);
}

std::uint64_t EventQueue::accepted() {
  MutexLock lock(mu_);
  return accepted_;
}

std::uint64_t EventQueue::completed() {
  MutexLock lock(mu_);
  return completed_;
}

}  // namespace vexa
