// The door's counters, the list of live servers behind serverStats(), and the abandon
// switch of outgoing calls (whose waits live in DoorClient.cc).
#include "DoorStats.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <span>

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

// Every door path's counters, kept beyond the doors (countersFor). Thread-safe.
class CounterTable {
 public:
  std::shared_ptr<DoorCounters> get(const std::string& path) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (auto it = table_.find(path); it != table_.end()) return it->second;
    forgetUnserved();
    auto counters = std::make_shared<DoorCounters>();
    table_.emplace(path, counters);
    return counters;
  }

 private:
  // Over the limit, forgets the counters no door holds now (the table's reference is
  // the only one left), so that only a process's own doors are remembered for long.
  void forgetUnserved() REQUIRES(mu_) {
    std::size_t unserved = 0;
    for (const auto& [path, c] : table_) unserved += c.use_count() == 1 ? 1 : 0;
    if (unserved < MAX_REMEMBERED_DOORS) return;
    std::erase_if(table_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }

  Mutex mu_;
  std::map<std::string, std::shared_ptr<DoorCounters>> table_ GUARDED_BY(mu_);
};

// As the source list: a child after fork() starts with no counters of its own.
std::atomic<CounterTable*> counterTable{new CounterTable};  // never destroyed

void countersAfterForkInChild() {
  counterTable.store(new CounterTable);
}
[[maybe_unused]] const int countersAtForkRegistered =
    pthread_atfork(nullptr, nullptr, countersAfterForkInChild);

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

std::shared_ptr<DoorCounters> countersFor(const std::string& path) {
  return counterTable.load()->get(path);
}

void DoorCounters::describe(const DoorService& service) {
  std::map<unsigned, std::string> methods;
  for (const DoorService::MethodName& m : service.methodNames())
    if (m.name != nullptr) methods.emplace(m.method, m.name);
  std::map<int, std::string> results;
  for (std::span<const results::ResultWords> table : service.resultTables())
    for (const results::ResultWords& row : table)
      // 0 is success at every door, named as the framework names it.
      if (row.name != nullptr && row.code != 0) results.emplace(row.code, row.name);
  MutexLock lock(mu_);
  methodNames_ = std::move(methods);
  resultNames_ = std::move(results);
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
  out.resultNames.clear();
  for (const auto& [id, m] : methods_) {
    out.methods.push_back(m);
    if (auto it = methodNames_.find(id); it != methodNames_.end())
      out.methods.back().name = it->second;
    for (const auto& [code, n] : m.results) {
      (void)n;
      if (auto it = resultNames_.find(code); it != resultNames_.end())
        out.resultNames.emplace(code, it->second);
      else if (const char* name = resultName(code))
        out.resultNames.emplace(code, name);
    }
  }
  out.otherMethodCalls = otherMethodCalls_;
  out.connections = connections_;
  out.openConnections = openConnections_;
  out.accessRefused = accessRefused_;
  out.busyRefused = busyRefused_;
  out.malformed = malformed_;
}

}  // namespace tmv::door
