#include "vexaddaemon.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>

#include "DoorStats.h"
#include "DoorTrace.h"
#include "door.h"
#include "doornames.h"
#include "metrics.h"
#include "tmvlog.h"
#include "treejson.h"
#include "vexa.h"

namespace vexad {
namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

// "" when `dir` is an existing directory, else the message.
std::string checkDir(const std::string& what, const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return what + " " + dir + ": " + errnoText(errno);
  if (!S_ISDIR(st.st_mode)) return what + " " + dir + ": not a directory";
  return "";
}

}  // namespace

std::string makeRunDir(const std::string& dir) {
  return tmv::door::makeDoorDirectory(dir);
}

namespace {
std::string callTraceFileFromEnvironment() {
  const char* file = std::getenv("VEXAD_CALL_TRACE");
  return file != nullptr ? file : "";
}
}  // namespace

Daemon::Daemon(std::function<void(const std::string&)> report)
    : report_(std::move(report)), callTraceFile_(callTraceFileFromEnvironment()) {}

Daemon::~Daemon() {
  stop();
}

int Daemon::start(const DaemonOptions& o) {
  if (started_) return 0;
  // The roles first: the run directory and the door files are made for them.
  for (const auto& [role, group, given] :
       {std::tuple{tmv::door::Role::READER, o.readerGroup, o.readerGroupGiven},
        std::tuple{tmv::door::Role::OPERATOR, o.operatorGroup, o.operatorGroupGiven}}) {
    if (std::string err = tmv::door::configureRoleGroup(role, group, given); !err.empty()) {
      report_(err);
      return 1;
    }
  }
  if (!o.runDir.empty()) {
    if (std::string err = makeRunDir(o.runDir); !err.empty()) {
      report_(err);
      return 1;
    }
    tmv::setRunDir(o.runDir);
  } else if (std::string err = makeRunDir(tmv::runDir()); !err.empty()) {
    report_(err + " (choose one with --run-dir DIR or TMV_RUN_DIR)");
    return 1;
  }
  if (std::string note = tmv::door::rolesReachNote(tmv::runDir()); !note.empty()) report_(note);
  if (!o.sysroot.empty()) {
    if (std::string err = checkDir("system root", o.sysroot); !err.empty()) {
      report_(err);
      return 1;
    }
    vexa::setSysroot(o.sysroot);
  }
  if (o.logLevel >= 0) tmv::log::setLevel(o.logLevel);
  tmv::log::setForeground(o.foreground);
  if (!o.logFile.empty()) {
    if (int rc = tmv::log::setLogFile(o.logFile); rc != 0) {
      report_("cannot open message log " + o.logFile + ": " + errnoText(rc));
      return 1;
    }
  }
  if (o.pluginDir.empty()) {
    report_("no plug-in directory given (--plugin-dir DIR)");
    return 1;
  }
  if (std::string err = checkDir("plug-in directory", o.pluginDir); !err.empty()) {
    report_(err);
    return 1;
  }

  // The door first, so that fructl can watch what the plug-ins' init does.
  WatcherLimits limits;
  limits.ringLimit = o.eventRing;
  limits.unitRecords = o.unitRecords;
  service_ = std::make_unique<VexadService>(limits);
  service_->setRescanHook([this](std::string& payload) { return rescan(payload); });
  server_ = std::make_unique<DoorServer>(0);
  int rc = server_->registerObj(service_.get(), 0);
  if (rc == 0) rc = server_->doorCreate(VEXAD_DOOR, 0);
  if (rc != 0) {
    const int err = errno;
    // "another vexad" only when something answers on the door.
    report_(rc == tmv::door::DOOR_E_IN_USE
                ? std::string("cannot serve the door ") + VEXAD_DOOR +
                      ": another vexad answers on it (stop it, or choose another --run-dir)"
                : tmv::door::doorCreateError(VEXAD_DOOR, rc, err));
    server_.reset();
    service_.reset();
    return 1;
  }
  if (!o.metricsDir.empty()) {
    if (std::string err = checkDir("metrics directory", o.metricsDir); !err.empty()) {
      report_(err);
      server_.reset();
      service_.reset();
      return 1;
    }
    metricsFile_.start(
        o.metricsDir + "/vexad.prom", std::chrono::duration<double>(o.metricsIntervalS),
        [this] { return service_->metrics(); }, report_);
  }
  started_ = true;
  // The event threads start here, at the daemon's own priority. Started lazily they would
  // be made by the first post, which comes from a rebuild thread, and inherit that
  // thread's lowered priority for the daemon's whole life.
  vexa::startEvents();
  // The event ring's full blocks are packed once the stream is quiet, on the trimmer's
  // looks, so that the trimmer gives back what they took.
  (void)trimmer_.start(tmv::HeapTrimmer::DEFAULT_TICK, tmv::HeapTrimmer::DEFAULT_MIN_FREE,
                       [watchers = &service_->watchers()] { return watchers->packIfQuiet() > 0; });
  tmv::MutexLock lock(pluginsMu_);
  stopping_ = false;
  service_->pluginsStarting();
  beginCallTrace();
  pluginsLoaded_ = vexa::loadPlugins(
      o.pluginDir, [this](const std::string& msg) { report_(msg + ", skipped"); });
  vexa::initPlugins();
  service_->pluginsStarted();
  return 0;
}

int Daemon::rescan(std::string& payload) {
  tmv::MutexLock lock(pluginsMu_);
  if (stopping_) {
    payload = "vexad is stopping";
    return VEXAD_E_SHUTDOWN;
  }
  service_->pluginsStarting("rescan");
  writeCallTrace();
  vexa::finiPlugins();
  // A fini may have given up the process's outgoing calls; the inits make new ones.
  tmv::door::setClientCallsAbandoned(false);
  beginCallTrace();
  vexa::initPlugins();
  service_->pluginsStarted();
  payload = toWire({{"rescanned", vexa::plugins().size()}});
  return VEXAD_OK;
}

void Daemon::beginCallTrace() {
  if (callTraceFile_.empty()) return;
  tmv::door::startCallTrace();
  tracing_ = true;
}

void Daemon::writeCallTrace() {
  if (!tracing_) return;
  tracing_ = false;
  const std::vector<tmv::door::TracedCall> calls = tmv::door::stopCallTrace();
  std::ofstream out(callTraceFile_, std::ios::trunc);
  for (const tmv::door::TracedCall& c : calls)
    out << c.thread << '\t' << c.path << '\t' << c.method << '\t' << c.requestBytes << '\t'
        << c.replyBytes << '\t' << c.result << '\n';
  if (!out) report_("cannot write the call trace to " + callTraceFile_);
}

void Daemon::stop() {
  if (!started_) return;
  started_ = false;
  metricsFile_.stop();
  {
    tmv::MutexLock lock(pluginsMu_);
    stopping_ = true;
    writeCallTrace();
    vexa::finiPlugins();
  }
  // Every event queued by the plug-ins, fini's included, is delivered and completed.
  vexa::stopEvents();
  // Watchers read the last events (fini's) and are told of the stop before the door goes.
  service_->shutdown(WATCHER_STOP_GRACE);
  trimmer_.stop();
  server_->shutdown();
  server_.reset();
  service_.reset();
}

void addStreamOptions(CLI::App& app, DaemonOptions& o) {
  app.add_option("--event-ring", o.eventRing,
                 "events kept for watchers that resume (fructl watch --since)")
      ->check(CLI::Range(std::size_t{1}, MAX_EVENT_RING_LIMIT))
      ->capture_default_str();
  app.add_option("--metrics-dir", o.metricsDir,
                 "directory where vexad.prom (Prometheus text format) is replaced periodically, "
                 "for a textfile collector");
  app.add_option("--metrics-interval", o.metricsIntervalS,
                 "seconds between two writes of the metrics file")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  // Measuring only: the benchmark's run without them (docs/performance.md).
  app.add_flag(
         "--no-unit-records", [&o](std::int64_t) { o.unitRecords = false; },
         "leave the unit records out of the event stream (to measure their cost)")
      ->group("Testing");
}

}  // namespace vexad
