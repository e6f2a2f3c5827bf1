// The door's counters, the list of live servers behind serverStats(), and the abandon
// switch of outgoing calls (whose waits live in DoorClient.cc).
#include "DoorStats.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "DoorCounters.h"
#include "door.h"

namespace tmv::door {
namespace {

class SourceList {
 public:
  void add(const StatsSource* s) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    sources_.insert(s);
  }
  void remove(const StatsSource* s) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    sources_.erase(s);
  }
  bool serves(const std::string& path) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (const StatsSource* s : sources_)
      if (s->serves(path)) return true;
    return false;
  }
  std::vector<DoorStats> collect() EXCLUDES(mu_) {
    std::vector<DoorStats> out;
    MutexLock lock(mu_);  // held while collecting, so that no source goes away meanwhile
    for (const StatsSource* s : sources_) s->collect(out);
    std::sort(out.begin(), out.end(),
              [](const DoorStats& a, const DoorStats& b) { return a.path < b.path; });
    return out;
  }

 private:
  Mutex mu_;
  std::set<const StatsSource*> sources_ GUARDED_BY(mu_);
};

// The servers of this process. A child after fork() starts an empty list: the parent's
// servers have no threads in the child (it serves none of their doors), and their locks
// may have been held by a thread that does not exist there.
std::atomic<SourceList*> sourceList{new SourceList};  // never destroyed: outlives static servers

void afterForkInChild() {
  sourceList.store(new SourceList);  // the parent's copy is left as it is
}
[[maybe_unused]] const int atForkRegistered = pthread_atfork(nullptr, nullptr, afterForkInChild);

SourceList& sources() {
  return *sourceList.load();
}

std::size_t bucketOf(std::chrono::nanoseconds latency) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  auto it = std::lower_bound(LATENCY_BUCKET_BOUNDS_NS.begin(), LATENCY_BUCKET_BOUNDS_NS.end(), ns);
  return static_cast<std::size_t>(it - LATENCY_BUCKET_BOUNDS_NS.begin());
}

}  // namespace

void addStatsSource(const StatsSource* source) {
  sources().add(source);
}
void removeStatsSource(const StatsSource* source) {
  sources().remove(source);
}

bool servedByThisProcess(const std::string& path) {
  return sources().serves(path);
}

std::vector<DoorStats> serverStats() {
  return sources().collect();
}

MethodStats* DoorCounters::methodLocked(unsigned method) {
  auto it = methods_.find(method);
  if (it != methods_.end()) return &it->second;
  if (methods_.size() >= MAX_COUNTED_METHODS) return nullptr;
  MethodStats& m = methods_[method];
  m.method = method;
  return &m;
}

void DoorCounters::connectionOpened() {
  MutexLock lock(mu_);
  ++connections_;
  ++openConnections_;
}
void DoorCounters::connectionClosed() {
  MutexLock lock(mu_);
  if (openConnections_ > 0) --openConnections_;
}
void DoorCounters::accessRefused() {
  MutexLock lock(mu_);
  ++accessRefused_;
}
void DoorCounters::malformed() {
  MutexLock lock(mu_);
  ++malformed_;
}
void DoorCounters::busyConnection() {
  MutexLock lock(mu_);
  ++busyRefused_;
}

void DoorCounters::call(unsigned method, int result, std::chrono::nanoseconds latency) {
  MutexLock lock(mu_);
  MethodStats* m = methodLocked(method);
  if (m == nullptr) {
    ++otherMethodCalls_;
    return;
  }
  ++m->calls;
  ++m->results[result];
  ++m->latency[bucketOf(latency)];
  m->latencySumNs += static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
}

void DoorCounters::busy(unsigned method) {
  {
    MutexLock lock(mu_);
    ++busyRefused_;
  }
  call(method, DOOR_E_BUSY, std::chrono::nanoseconds(0));
}

void DoorCounters::snapshot(DoorStats& out) const {
  MutexLock lock(mu_);
  out.methods.clear();
  for (const auto& [id, m] : methods_) out.methods.push_back(m);
  out.otherMethodCalls = otherMethodCalls_;
  out.connections = connections_;
  out.openConnections = openConnections_;
  out.accessRefused = accessRefused_;
  out.busyRefused = busyRefused_;
  out.malformed = malformed_;
}

}  // namespace tmv::door
