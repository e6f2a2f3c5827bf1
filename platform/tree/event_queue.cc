#include "event_queue.h"

#include <memory>

namespace vexa {

EventQueue::~EventQueue() {
  stop();
}

bool EventQueue::onDispatcher() {
  MutexLock lock(mu_);
  return running_ && dispatcherId_ == std::this_thread::get_id();
}

int EventQueue::post(const char* ename, const void* earg, std::size_t size,
                     ptree_completion_t handler) {
  bool startThread = false;
  {
    MutexLock lock(mu_);
    if (!accepting_) return PTREE_FAILURE;
    if (queue_.size() >= kMaxQueuedEvents) return PTREE_EQUEUE_FULL;
    if (!running_) startThread = true;
  }
  if (startThread) launch(/*enable=*/false);
  MutexLock lock(mu_);
  // Checked again: a stop may have come in between.
  if (!accepting_ || !running_) return PTREE_FAILURE;
  if (queue_.size() >= kMaxQueuedEvents) return PTREE_EQUEUE_FULL;
  queue_.push_back(Event{ename, earg, size, handler});
  ++accepted_;
  wake_.notifyOne();
  return PTREE_SUCCESS;
}

void EventQueue::start() {
  launch(/*enable=*/true);
}

void EventQueue::launch(bool enable) {
  MutexLock life(lifeMu_);
  {
    MutexLock lock(mu_);
    // The lazy start of a post never undoes a stop that came in meanwhile.
    if (enable) {
      accepting_ = true;
      stopping_ = false;  // a dispatcher that was stopping itself carries on instead
    }
    if (!accepting_ || running_) return;
  }
  if (thread_.joinable()) thread_.join();  // a dispatcher that stopped itself
  {
    MutexLock lock(mu_);
    running_ = true;
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void EventQueue::stop() {
  if (onDispatcher()) {
    MutexLock lock(mu_);
    accepting_ = false;
    stopping_ = true;
    return;
  }
  MutexLock life(lifeMu_);
  {
    MutexLock lock(mu_);
    accepting_ = false;
    stopping_ = true;
    wake_.notifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void EventQueue::run() {
  {
    MutexLock lock(mu_);
    dispatcherId_ = std::this_thread::get_id();
  }
  while (true) {
    Event e{};
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) wake_.wait(mu_);
      if (queue_.empty()) {
        running_ = false;
        dispatcherId_ = std::thread::id();
        changed_.notifyAll();
        return;
      }
      e = queue_.front();
      queue_.pop_front();
    }
    deliver(e);
  }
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
    try {
      (*fn)(e.name, e.arg);
    } catch (...) {
      // A consumer's failure is its own; the event still reaches the others and completes.
    }
    MutexLock lock(mu_);
    callingId_ = 0;
    changed_.notifyAll();
  }
  try {
    e.handler(const_cast<char*>(e.name), const_cast<void*>(e.arg), e.size);
  } catch (...) {
  }
  MutexLock lock(mu_);
  ++completed_;
  changed_.notifyAll();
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
  if (running_ && dispatcherId_ == std::this_thread::get_id()) return;
  while (callingId_ == id) changed_.wait(mu_);
}

void EventQueue::drain() {
  MutexLock lock(mu_);
  if (running_ && dispatcherId_ == std::this_thread::get_id()) return;
  std::uint64_t target = accepted_;
  while (completed_ < target) changed_.wait(mu_);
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
