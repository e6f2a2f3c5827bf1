// The tree daemon's start and stop, apart from option parsing and signals (tools/vexad).
//
// start(): sets the role groups, settles the run directory (created 0700, or 0755 with a
// role group, when missing) and moves the door-name
// globals to it before anything is loaded, sets the system root and the message log,
// loads every plug-in library of the plug-in directory (a library that fails is reported
// with its path and skipped), serves VEXAD_DOOR, starts the event queue and the heap
// trimmer, then calls every plug-in's init.
// stop(): every plug-in's fini in reverse order, the event queue stopped once every
// queued event has completed, then the door.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "HeapTrimmer.h"
#include "Mutex.h"
#include "door.h"
#include "promfile.h"
#include "vexadservice.h"

namespace vexad {

struct DaemonOptions {
  std::string sysroot;      // "" keeps the tree's default (VEXA_SYSROOT or "/")
  std::string pluginDir;    // required
  std::string runDir;       // "" keeps the door-name default (TMV_RUN_DIR or /var/run/tmv)
  std::string logFile;      // "" : no message-log file
  int logLevel = -1;        // < 0 keeps the default threshold
  bool foreground = false;  // log to standard error as well
  // The groups of the two roles (name or number; "" none). `...Given`: named by the
  // operator, so a group that does not exist is an error rather than nobody.
  std::string readerGroup = tmv::door::DEFAULT_READER_GROUP;
  bool readerGroupGiven = false;
  std::string operatorGroup = tmv::door::DEFAULT_OPERATOR_GROUP;
  bool operatorGroupGiven = false;
  std::size_t eventRing = EVENT_RING_LIMIT;  // events the stream keeps for resuming watchers
  std::string metricsDir;  // "" : none; else <dir>/vexad.prom is replaced periodically
  double metricsIntervalS = 15;
  bool unitRecords = true;  // --no-unit-records turns them off (benchmarks)
};

// Adds the options of the event stream and metrics (--event-ring, ...) to vexad's
// command line (tools/vexad), so that their parsing and checks live with the daemon.
void addStreamOptions(CLI::App& app, DaemonOptions& options);

// Not thread-safe: one thread calls start and stop. rescan runs on a door thread meanwhile;
// pluginsMu_ orders it with them; the metrics file has a thread of its own.
class Daemon {
 public:
  // `report` receives every message for the operator (problems that vexad carries on
  // after, and the reason start failed); the caller decides where it goes.
  explicit Daemon(std::function<void(const std::string&)> report);
  ~Daemon();  // stops if started
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // 0, or non-zero after reporting what was wrong (naming the path or value at fault).
  int start(const DaemonOptions& options) EXCLUDES(pluginsMu_);
  void stop() EXCLUDES(pluginsMu_);
  // Learns the machine again: every plug-in's fini, then every init, as at a start
  // (METHOD_RESCAN runs it on a door thread). 0 and the JSON payload, or
  // VEXAD_E_SHUTDOWN when the daemon is stopping.
  int rescan(std::string& payload) EXCLUDES(pluginsMu_);

  int pluginsLoaded() const { return pluginsLoaded_; }
  // The service's progress (VexadService::Progress, where "settled" is defined); not
  // settled before start. Any thread.
  VexadService::Progress progress() const {
    return service_ ? service_->progress() : VexadService::Progress();
  }

 private:
  std::function<void(const std::string&)> report_;
  std::unique_ptr<VexadService> service_;
  std::unique_ptr<DoorServer> server_;
  int pluginsLoaded_ = 0;
  bool started_ = false;
  // Serialises the plug-ins' init and fini runs (start, rescan, stop); stop sets
  // stopping_ so that a rescan waiting for it gives up instead of running init again.
  tmv::Mutex pluginsMu_;
  bool stopping_ GUARDED_BY(pluginsMu_) = false;

  // The --metrics-dir writer.
  tmv::metrics::PromFileWriter metricsFile_;

  // Gives back what a snapshot or a storm of calls freed once the daemon is quiet again.
  tmv::HeapTrimmer trimmer_;

  // A benchmark aid: with VEXAD_CALL_TRACE=FILE in the environment (read once, when the
  // daemon is made), every start-up or rescan traces vexad's outgoing door calls
  // (DoorTrace.h), and the trace of the last one is written to FILE when the next rescan
  // begins or the daemon stops, one call a line: "thread<TAB>door<TAB>method<TAB>request
  // bytes<TAB>reply bytes<TAB>result". bench/rebuild_daemons.sh replays it. Off: nothing.
  void beginCallTrace() REQUIRES(pluginsMu_);
  void writeCallTrace() REQUIRES(pluginsMu_);
  const std::string callTraceFile_;
  bool tracing_ GUARDED_BY(pluginsMu_) = false;
};

// Creates `dir` (and missing parents) with mode 0700. "" on success or when it is a
// directory already, else the message naming the path at fault.
std::string makeRunDir(const std::string& dir);

}  // namespace vexad
