// The tree daemon's start and stop, apart from option parsing and signals (tools/vexad).
//
// start(): settles the run directory (created 0700 when missing) and moves the door-name
// globals to it before anything is loaded, sets the system root and the message log,
// loads every plug-in library of the plug-in directory (a library that fails is reported
// with its path and skipped), serves VEXAD_DOOR, then calls every plug-in's init.
// stop(): every plug-in's fini in reverse order, the event queue stopped once every
// queued event has completed, then the door. Not thread-safe: one thread calls both.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "door.h"
#include "vexadservice.h"

namespace vexad {

struct DaemonOptions {
  std::string sysroot;       // "" keeps the tree's default (VEXA_SYSROOT or "/")
  std::string pluginDir;     // required
  std::string runDir;        // "" keeps the door-name default (TMV_RUN_DIR or /var/run/tmv)
  std::string logFile;       // "" : no message-log file
  int logLevel = -1;         // < 0 keeps the default threshold
  bool foreground = false;   // log to standard error as well
  std::string allowedGroup;  // a group name or number that may call the doors; "" none
};

class Daemon {
 public:
  // `report` receives every message for the operator (problems that vexad carries on
  // after, and the reason start failed); the caller decides where it goes.
  explicit Daemon(std::function<void(const std::string&)> report);
  ~Daemon();  // stops if started
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // 0, or non-zero after reporting what was wrong (naming the path or value at fault).
  int start(const DaemonOptions& options);
  void stop();

  int pluginsLoaded() const { return pluginsLoaded_; }

 private:
  std::function<void(const std::string&)> report_;
  std::unique_ptr<VexadService> service_;
  std::unique_ptr<DoorServer> server_;
  int pluginsLoaded_ = 0;
  bool started_ = false;
};

// Creates `dir` (and missing parents) with mode 0700. "" on success or when it is a
// directory already, else the message naming the path at fault.
std::string makeRunDir(const std::string& dir);

}  // namespace vexad
