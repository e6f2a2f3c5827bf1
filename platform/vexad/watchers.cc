#include "watchers.h"

#include <utility>

#include "eventjson.h"
#include "treejson.h"
#include "vexa.h"

namespace vexad {

WatcherSet::WatcherSet(Limits limits, Now now) : limits_(limits), now_(std::move(now)) {}

WatcherSet::~WatcherSet() {
  detach();
  close();
}

void WatcherSet::attach() {
  MutexLock l(mu_);
  // Held across subscribe: this object's consumer is not registered yet, so the event
  // thread cannot be waiting for mu_ on its behalf.
  if (subscription_ == 0)
    subscription_ =
        vexa::subscribe([this](const char* name, const void* arg) { deliver(name, arg); });
}

void WatcherSet::detach() {
  int id;
  {
    MutexLock l(mu_);
    id = std::exchange(subscription_, 0);
  }
  // Outside the lock: unsubscribe waits for a delivery in progress, which takes mu_.
  if (id != 0) vexa::unsubscribe(id);
}

void WatcherSet::deliver(const char* name, const void* arg) {
  std::uint64_t seq;
  {
    MutexLock l(mu_);
    reapLocked(now_());
    if (closed_ || watchers_.empty()) return;
    seq = ++seq_;
  }
  // Encoded once, outside the lock, while the event's nodes are still readable (the
  // completion handler, which may destroy them, runs after every consumer).
  auto text = std::make_shared<const std::string>(toWire(eventToJson(seq, name, arg)));
  MutexLock l(mu_);
  if (closed_) return;
  for (auto& [id, w] : watchers_) {
    if (w->queue.size() >= limits_.queueLimit) {
      w->queue.pop_front();
      ++w->dropped;
    }
    w->queue.push_back(text);
  }
  cv_.notify_all();
}

int WatcherSet::subscribe(unsigned& id) {
  MutexLock l(mu_);
  if (closed_) return VEXAD_E_SHUTDOWN;
  reapLocked(now_());
  if (watchers_.size() >= limits_.maxWatchers) return VEXAD_E_TOO_MANY_WATCHERS;
  auto w = std::make_shared<Watcher>();
  w->lastPoll = now_();
  id = nextId_++;
  watchers_.emplace(id, std::move(w));
  return VEXAD_OK;
}

int WatcherSet::poll(unsigned id, std::chrono::milliseconds timeout, std::size_t maxBytes,
                     PollResult& out) {
  MutexLock l(mu_);
  if (closed_) return VEXAD_E_SHUTDOWN;
  reapLocked(now_());
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return VEXAD_E_NO_WATCHER;
  // Holding the shared pointer keeps the record alive if it is unsubscribed meanwhile.
  std::shared_ptr<Watcher> w = it->second;
  w->lastPoll = now_();
  ++w->polling;
  const auto deadline = Clock::now() + timeout;
  while (!closed_ && !w->gone && w->queue.empty() && w->dropped == 0) {
    if (cv_.wait_until(l.unique(), deadline) == std::cv_status::timeout) break;
  }
  --w->polling;
  w->lastPoll = now_();
  if (closed_) return VEXAD_E_SHUTDOWN;
  if (w->gone) return VEXAD_E_NO_WATCHER;
  PollResult r;
  std::size_t bytes = 0;
  while (!w->queue.empty() && r.events.size() < MAX_EVENTS_PER_POLL) {
    const std::size_t next = w->queue.front()->size() + 1;
    if (!r.events.empty() && bytes + next > maxBytes) break;
    bytes += next;
    r.events.push_back(std::move(w->queue.front()));
    w->queue.pop_front();
  }
  r.dropped = std::exchange(w->dropped, 0);
  out = std::move(r);
  return VEXAD_OK;
}

int WatcherSet::unsubscribe(unsigned id) {
  MutexLock l(mu_);
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return VEXAD_E_NO_WATCHER;
  it->second->gone = true;
  watchers_.erase(it);
  cv_.notify_all();
  return VEXAD_OK;
}

void WatcherSet::close() {
  MutexLock l(mu_);
  closed_ = true;
  for (auto& [id, w] : watchers_) w->gone = true;
  watchers_.clear();
  cv_.notify_all();
}

void WatcherSet::reap() {
  MutexLock l(mu_);
  reapLocked(now_());
}

void WatcherSet::reapLocked(Clock::time_point now) {
  bool any = false;
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    Watcher& w = *it->second;
    if (w.polling == 0 && now - w.lastPoll >= limits_.idleTimeout) {
      w.gone = true;
      it = watchers_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) cv_.notify_all();
}

std::size_t WatcherSet::size() {
  MutexLock l(mu_);
  return watchers_.size();
}

std::uint64_t WatcherSet::eventsSeen() {
  MutexLock l(mu_);
  return seq_;
}

}  // namespace vexad
