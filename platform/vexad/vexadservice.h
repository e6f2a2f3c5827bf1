// vexad's client door service: tree snapshots, single nodes and the watchers' event
// stream, for fructl and tests. Methods and payloads in vexadproto.h and docs/vexad.md.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "door.h"
#include "metrics.h"
#include "snapshots.h"
#include "unitcensus.h"
#include "vexadproto.h"
#include "watchers.h"

namespace vexad {

// Thread-safe: methodDispatch runs on many door threads at once; the tree calls are
// thread-safe, the watchers and snapshots guard themselves, statsMu_ guards the counters.
class VexadService : public DoorService {
 public:
  // The service owns its watchers; it attaches them to the tree's events at once.
  explicit VexadService(WatcherSet::Limits limits = WatcherSet::Limits(),
                        WatcherSet::Now now = WatcherSet::Clock::now);
  ~VexadService() override;

  void methodDispatch() override EXCLUDES(statsMu_);
  tmv::door::AccessTable accessTable() const override { return VEXAD_ACCESS; }
  std::vector<MethodName> methodNames() const override;
  std::vector<std::span<const tmv::results::ResultWords>> resultTables() const override;

  // Stops the event stream: every long poll wakes; each watcher gets what it has not
  // read, then VEXAD_E_SHUTDOWN; waits up to `grace` for every watcher to be told so,
  // so that the door can stop at once afterwards.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  WatcherSet& watchers() { return watchers_; }

  // The daemon runs plug-in inits (start, rescan) between these: not settled meanwhile.
  // `reason` ("start-up", "rescan") is what the unit records give the rebuild the
  // plug-ins' init starts.
  void pluginsStarting(const char* reason = "start-up") EXCLUDES(statsMu_);
  void pluginsStarted() EXCLUDES(statsMu_);
  // What METHOD_RESCAN runs: 0 and the JSON payload, or a code and the message. Unset,
  // rescan is refused.
  using RescanHook = std::function<int(std::string& payload)>;
  void setRescanHook(RescanHook hook) { rescan_ = std::move(hook); }
  // How far the daemon is in learning the machine: what "settled" is made of.
  struct Progress {
    bool initRan = false;           // the plug-ins' init has returned at least once
    bool starting = false;          // a plug-ins' init (start-up, rescan) runs now
    std::vector<std::string> busy;  // plug-ins that marked work in progress
    std::uint64_t posted = 0;       // tree events posted ...
    std::uint64_t completed = 0;    // ... and delivered and completed
    std::uint64_t queueDepth() const { return posted >= completed ? posted - completed : 0; }
    // The one definition of "settled", which the door's status (and so fructl settle),
    // the vexad_settled gauge and the service manager's STATUS= all read: the plug-ins
    // have been initialised and none is being initialised again, none has work in
    // progress, and every event posted has completed. Until the first init has returned
    // (while the door already serves and the libraries load) vexad is not settled.
    bool settled() const { return initRan && !starting && busy.empty() && queueDepth() == 0; }
  };
  // Read so that "settled" is never claimed early (see the definition). Any thread.
  Progress progress() EXCLUDES(statsMu_);
  // vexad's status at one instant: what METHOD_STATUS answers and what metrics() reads,
  // taken once so that the two never disagree.
  struct Status {
    Progress progress;
    StreamStats stream;
  };
  Status status();
  // The status payload (METHOD_STATUS) of `s`, as JSON text.
  static std::string statusJson(const Status& s);
  std::string statusJson() { return statusJson(status()); }
  // Every metric of this vexad (METHOD_STATS, --metrics-dir): the doors' calls, the
  // requests of this door by method and result, the event queue and stream, the rebuild,
  // the process.
  tmv::metrics::Registry metrics() EXCLUDES(statsMu_);

  // The request handlers, as the dispatch calls them (tests call them directly).
  // Each returns the status and sets `payload` (JSON, or the error message).
  static int snapshotMethod(const std::string& path, int depth, std::string& payload);
  static int getMethod(const std::string& path, std::string& payload);
  // The sub-tree's JSON held for reading in chunks: {"snapshot", "bytes", "chunks",
  // "chunk_bytes"}; VEXAD_E_TOO_LARGE beyond MAX_SNAPSHOT_BYTES.
  int snapshotOpenMethod(const std::string& path, int depth, std::string& payload);
  SnapshotStore& snapshots() { return snapshots_; }

 private:
  void subscribeCall(int& rc, std::string& payload);

  WatcherSet watchers_;
  SnapshotStore snapshots_;
  std::atomic<int> starting_{0};
  RescanHook rescan_;  // set before the door is served

  // Guards the counters below: every door thread counts its request, the daemon's
  // thread marks the plug-ins' init, and metrics() reads them from either.
  tmv::Mutex statsMu_;
  // (method, status) -> requests answered so.
  std::map<std::pair<unsigned, int>, std::uint64_t> requests_ GUARDED_BY(statsMu_);
  std::chrono::steady_clock::time_point initStart_ GUARDED_BY(statsMu_);
  std::chrono::system_clock::time_point initStartWall_ GUARDED_BY(statsMu_);
  std::chrono::steady_clock::time_point initEnd_ GUARDED_BY(statsMu_);
  bool initRan_ GUARDED_BY(statsMu_) = false;
};

// The units of `census` as metrics: the units and modules learned, by kind, and one
// state gauge per unit location (vexad_unit_state, docs/operations.md "Metrics").
void addUnitMetrics(tmv::metrics::Registry& r, const UnitCensus& census);

// Checks a client's path: non-empty, absolute, at most MAX_PATH_BYTES, no NUL.
// "" when acceptable, else the message naming the fault.
std::string checkPath(const std::string& path);

}  // namespace vexad
