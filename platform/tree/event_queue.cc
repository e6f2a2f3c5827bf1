#include "event_queue.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace vexa {

namespace {
using Clock = std::chrono::steady_clock;
// The event the calling thread is delivering to a consumer right now (ordinal 0: none).
thread_local EventStamp tDelivering;
// The queue whose dispatcher or completer the calling thread is, if any.
thread_local const void* tEventThreadOf = nullptr;
}  // namespace

EventStamp EventQueue::delivering() {
  return tDelivering;
}

EventQueue::~EventQueue() {
  stop();
}

bool EventQueue::onEventThreadLocked() {
  return tEventThreadOf == this;
}

std::size_t EventQueue::outstandingLocked() {
  return queue_.size() + (inDelivery_ != 0 ? 1 : 0) + toComplete_.size() + inCompletion_.size();
}

std::uint64_t EventQueue::oldestUncompletedLocked() {
  // Handlers start in acceptance order, so the running ones are older than those waiting
  // for a completer, which are older than the one in delivery and those queued for it.
  if (!inCompletion_.empty()) {
    std::uint64_t oldest = inCompletion_.front();
    for (std::uint64_t o : inCompletion_) oldest = std::min(oldest, o);
    return oldest;
  }
  if (!toComplete_.empty()) return toComplete_.front().stamp.ordinal;
  if (inDelivery_ != 0) return inDelivery_;
  for (const Event& e : queue_)
    if (!e.note) return e.stamp.ordinal;
  return accepted_ + 1;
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
    if (needCompleter) ++completers_;
  }
  // A thread whose flag was clear has finished its last step: these joins are immediate.
  if (needDispatcher) {
    if (dispatcher_.joinable()) dispatcher_.join();
    dispatcher_ = std::thread([this] { dispatch(); });
  }
  if (needCompleter) {
    if (completer_.joinable()) completer_.join();
    completer_ = std::thread([this] { complete(/* first = */ true); });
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
  // The dispatcher, the only one to start the other completers, has ended; each of them
  // ends once nothing is left to complete, its last step letting go of mu_.
  MutexLock lock(mu_);
  while (completers_ > 0) changed_.wait(mu_);
}

void EventQueue::dispatch() {
  // Named for operators (top -H), not after the thread whose post started it.
  (void)pthread_setname_np(pthread_self(), "vexa-events");
  tEventThreadOf = this;
  mu_.lock();
  dispatcherId_ = std::this_thread::get_id();
  while (true) {
    while (queue_.empty() && !stopping_) wake_.wait(mu_);
    if (queue_.empty()) break;
    Event e = queue_.front();
    queue_.pop_front();
    if (!e.note) inDelivery_ = e.stamp.ordinal;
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
    inDelivery_ = 0;
    toComplete_.push_back(e);
    if (idleCompleters_ > 0) delivered_.notifyOne();
    addCompleterIfAllBusy();
  }
  dispatching_ = false;
  dispatcherId_ = std::thread::id();
  delivered_.notifyAll();  // the completers end once they have completed what is left
  changed_.notifyAll();
  mu_.unlock();
  tEventThreadOf = nullptr;
}

void EventQueue::addCompleterIfAllBusy() {
  // Every event waiting for a completer beyond the idle ones would wait for a busy one,
  // which may be waiting for a lock for as long as a unit operation lasts.
  if (stopping_ || !completing_ || completers_ >= kMaxCompleters) return;
  if (toComplete_.size() <= static_cast<std::size_t>(idleCompleters_)) return;
  ++completers_;
  // Started outside the lock: creating a thread takes tens of microseconds.
  mu_.unlock();
  bool started = true;
  try {
    std::thread([this] { complete(/* first = */ false); }).detach();
  } catch (const std::system_error&) {
    started = false;  // no thread to be had: the running completers take the event in turn
  }
  mu_.lock();
  if (!started) {
    --completers_;
    changed_.notifyAll();
  }
}

void EventQueue::complete(bool first) {
  (void)pthread_setname_np(pthread_self(), "vexa-complete");
  tEventThreadOf = this;
  mu_.lock();
  while (true) {
    // Ends only after the dispatcher: every delivered event is completed first. Any but
    // the first also ends when it has been idle for kCompleterLinger.
    bool idleTooLong = false;
    ++idleCompleters_;
    const auto giveUp = Clock::now() + kCompleterLinger;
    while (toComplete_.empty() && !(stopping_ && !dispatching_) && !idleTooLong) {
      if (first)
        delivered_.wait(mu_);
      else
        idleTooLong = !delivered_.waitUntil(mu_, giveUp) && toComplete_.empty();
    }
    --idleCompleters_;
    if (toComplete_.empty()) break;
    Event e = toComplete_.front();
    toComplete_.pop_front();
    inCompletion_.push_back(e.stamp.ordinal);
    mu_.unlock();
    try {
      e.handler(const_cast<char*>(e.name), const_cast<void*>(e.arg), e.size);
    } catch (...) {
    }
    mu_.lock();
    inCompletion_.erase(std::find(inCompletion_.begin(), inCompletion_.end(), e.stamp.ordinal));
    ++completed_;
    changed_.notifyAll();
    if (roomWaiters_ > 0 && outstandingLocked() < kEventBacklogRoom) room_.notifyAll();
  }
  --completers_;
  if (first) completing_ = false;
  changed_.notifyAll();
  room_.notifyAll();
  // The last touch of this queue: once mu_ is let go, stop() may return and the queue go.
  mu_.unlock();
  tEventThreadOf = nullptr;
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
  while (accepting_ && outstandingLocked() >= kEventBacklogRoom && (dispatching_ || completing_))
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
  // Completions finish in any order: the count of completed events alone could include
  // later events while an earlier one is still running.
  const std::uint64_t target = accepted_, notes = notesAccepted_;
  while (oldestUncompletedLocked() <= target || notesRun_ < notes) changed_.wait(mu_);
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
