// The daemon's C++ interface (vexa.h) over the daemon state.
#include <algorithm>
#include <atomic>
#include <vector>

#include "vexa.h"

#include "daemon_state.h"

namespace vexa {

namespace {
// One per thread, so parallel parses do not overwrite each other's reason; it has to be read on
// the thread that made the call.
thread_local std::string tLastParseError;
}  // namespace

// Built on first use, which lets static initialisers register plug-ins whatever the construction
// order. It is never destroyed, so threads still running at process exit can keep using it.
DaemonState& daemonState() {
  static DaemonState* d = new DaemonState;
  return *d;
}

void setLastParseError(std::string reason) {
  tLastParseError = std::move(reason);
}
std::string lastParseError() {
  return tLastParseError;
}

ConfigCacheStats configCacheStats() {
  return daemonState().configs.stats();
}
void clearConfigCache() {
  daemonState().configs.clear();
}
void setConfigSettleTime(std::chrono::nanoseconds t) {
  daemonState().configs.setSettleTime(t);
}

int snapshot(const std::string& path, NodeView& out, int depth) {
  return daemonState().tree.snapshot(path, out, depth);
}

int visit(const std::string& path, TreeVisitor& visitor, int depth) {
  return daemonState().tree.visit(path, visitor, depth);
}

int snapshotHandle(vexa_nodehdl_t handle, NodeView& out, int depth) {
  return daemonState().tree.snapshotHandle(handle, out, depth);
}

int describeHandle(vexa_nodehdl_t handle, NodeView& out) {
  return daemonState().tree.describeHandle(handle, out);
}

std::size_t liveNodeCount() {
  return daemonState().tree.liveCount();
}

// Drops injected faults along with the nodes; plug-ins, events and cached configuration files are
// left alone. The two steps are separate calls, so another thread may run between them.
void resetTree() {
  daemonState().faults.clear();
  daemonState().tree.reset();
}

void injectFault(const Fault& fault) {
  daemonState().faults.add(fault);
}
void clearFaults() {
  daemonState().faults.clear();
}

int subscribe(Consumer consumer) {
  return daemonState().events.subscribe(std::move(consumer));
}
void unsubscribe(int id) {
  daemonState().events.unsubscribe(id);
}
EventStamp deliveringEvent() {
  return EventQueue::delivering();
}
int postNote(std::function<void()> note) {
  return daemonState().events.postNote(std::move(note));
}

namespace {
Mutex observerMu;
// Read on every observed tree call, without a lock or a reference count: the plug-ins'
// threads make those calls at once, and a shared count would be written by all of them.
std::atomic<TreeObserver*> currentObserver{nullptr};
// Every observer ever installed, kept until the process ends, so that a call that read
// the pointer just before it was replaced may still use it.
std::vector<std::shared_ptr<TreeObserver>>& keptObservers() REQUIRES(observerMu) {
  static auto* kept = new std::vector<std::shared_ptr<TreeObserver>>();
  return *kept;
}
}  // namespace

void setTreeObserver(std::shared_ptr<TreeObserver> observer) {
  MutexLock l(observerMu);
  auto& kept = keptObservers();
  if (observer && std::find(kept.begin(), kept.end(), observer) == kept.end())
    kept.push_back(observer);
  currentObserver.store(observer.get(), std::memory_order_release);
}

TreeObserver* treeObserver() {
  return currentObserver.load(std::memory_order_acquire);
}

void drainEvents() {
  daemonState().events.drain();
}
void awaitEventRoom() {
  daemonState().events.awaitRoom();
}
int eventRoomWaiters() {
  return daemonState().events.roomWaiters();
}
std::uint64_t eventsPosted() {
  return daemonState().events.accepted();
}
std::uint64_t eventsCompleted() {
  return daemonState().events.completed();
}
void stopEvents() {
  daemonState().events.stop();
}
void startEvents() {
  daemonState().events.start();
}

int loadPlugins(const std::string& dir, const std::function<void(const std::string&)>& report) {
  return daemonState().plugins.load(dir, report);
}
void initPlugins() {
  daemonState().plugins.initAll();
}
void finiPlugins() {
  daemonState().plugins.finiAll();
}
std::vector<PluginInfo> plugins() {
  return daemonState().plugins.list();
}
// Forgets the records but closes no library, so loading the same files again does not rerun their
// static initialisers.
void clearPlugins() {
  daemonState().plugins.clear();
}

}  // namespace vexa
