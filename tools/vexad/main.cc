// vexad: the platform-information tree daemon. Parses options, checks that the root
// configuration file can be read, blocks the stop signals in every thread, starts the
// daemon, tells the service manager it is ready (a service-manager notification) and waits for
// SIGTERM or SIGINT.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "LogPath.h"
#include "Notify.h"
#include "ProcessMemory.h"
#include "RunDir.h"
#include "StopSignals.h"
#include "doornames.h"
#include "tmvlog.h"
#include "vexa.h"
#include "vexaddaemon.h"

namespace {

// The plug-in directory installed beside the binary: <bin>/../lib/tmv/plugins.
std::string defaultPluginDir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "/usr/lib/tmv/plugins";
  std::string path(exe, static_cast<std::size_t>(n));
  std::string bin = path.substr(0, path.rfind('/'));
  return bin + "/../lib/tmv/plugins";
}

// The FRU event plug-in's root file: without it the tree has no "/frutree" and every
// event fails, so vexad refuses to start rather than serve an empty tree. Checked by
// default when the plug-in directory holds that plug-in (other plug-ins have other files).
constexpr const char* FRU_PLUGIN_LIBRARY = "libtmvfruevent.so";
constexpr const char* FRU_ROOT_CONFIG = "/etc/opt/KRLQTMV/TMV1.5/config/fru/vexafrutree.conf";

// "" when `path` (resolved under the system root) can be read, else the message.
std::string checkRootConfig(const std::string& path) {
  const std::string file = vexa::resolveUnderSysroot(path);
  if (file.empty()) return "root configuration file " + path + ": climbs above the system root";
  std::ifstream in(file);
  if (in && in.peek() != std::ifstream::traits_type::eof()) return "";
  const int err = errno;
  std::string what = "cannot read the root configuration file " + file;
  if (file != path) what += " (" + path + " under the system root " + vexa::sysroot() + ")";
  if (in) return what + ": empty file";
  return what + ": " + std::strerror(err) +
         " (give another with --root-config FILE, or none with --root-config '')";
}

}  // namespace

int main(int argc, char** argv) {
  (void)tmv::tuneDaemonMemory();  // before any thread exists (ProcessMemory.h)
  vexad::DaemonOptions o;
  o.pluginDir = defaultPluginDir();
  std::string rootConfig;
  bool rootConfigGiven = false;
  bool deprecatedForeground = false;
  CLI::App app{"vexad: the platform-information tree daemon"};
  app.set_version_flag("--version", std::string("vexad ") + TMV_VERSION);
  app.add_option("--sysroot", o.sysroot, "system root for absolute configuration paths")
      ->envname("VEXA_SYSROOT");
  app.add_option("--plugin-dir", o.pluginDir, "directory of plug-in libraries (*.so)")
      ->capture_default_str();
  app.add_option("--run-dir", o.runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_option("--log-file", o.logFile, "message-log file (appended)");
  app.add_option("--log-level", o.logLevel, "message-log threshold (0 most severe)")
      ->check(CLI::Range(0, 100));
  app.add_flag("--log-stderr", o.foreground, "write the message log to standard error too");
  // The old name of --log-stderr (vexad never forks): kept for existing command lines.
  app.add_flag("--foreground", deprecatedForeground, "deprecated: the same as --log-stderr")
      ->group("Deprecated");
  app.add_option("--root-config", rootConfig,
                 std::string("configuration file that must be readable at start ('' checks "
                             "none; default: ") +
                     FRU_ROOT_CONFIG + " when the plug-in directory holds " + FRU_PLUGIN_LIBRARY +
                     ")")
      ->each([&rootConfigGiven](const std::string&) { rootConfigGiven = true; });
  CLI::Option* reader =
      app.add_option("--reader-group", o.readerGroup,
                     "group whose members may read the tree and watch its events (name or "
                     "number; '' none)")
          ->capture_default_str();
  CLI::Option* operatorGroup =
      app.add_option("--operator-group", o.operatorGroup,
                     "group whose members may also send FRU events and rescan (name or number; "
                     "'' none)")
          ->capture_default_str();
  // The older name: its members could call everything a person calls, as operators can.
  std::string allowedGroup;
  CLI::Option* allowed = app.add_option("--allowed-group", allowedGroup,
                                        "the older name of --operator-group, which wins over it")
                             ->envname("TMV_DOOR_GROUP");
  vexad::addStreamOptions(app, o);
  CLI11_PARSE(app, argc, argv);
  o.readerGroupGiven = reader->count() > 0;
  o.operatorGroupGiven = operatorGroup->count() > 0;
  if (!o.operatorGroupGiven && allowed->count() > 0) {
    o.operatorGroup = allowedGroup;
    o.operatorGroupGiven = true;
  }
  o.foreground = o.foreground || deprecatedForeground;

  // Before anything is served: a daemon without its root file would only look healthy.
  // A missing system root is the daemon's to report, with the option at fault.
  if (!o.sysroot.empty()) vexa::setSysroot(o.sysroot);
  if (!rootConfigGiven && ::access((o.pluginDir + "/" + FRU_PLUGIN_LIBRARY).c_str(), F_OK) == 0)
    rootConfig = FRU_ROOT_CONFIG;
  if (struct stat st; !rootConfig.empty() && ::stat(vexa::sysroot().c_str(), &st) == 0) {
    if (std::string err = checkRootConfig(rootConfig); !err.empty()) {
      std::fprintf(stderr, "vexad: %s\n", err.c_str());
      return 1;
    }
  }

  // Before any thread exists, so that every thread has the stop signals blocked.
  tmv::StopSignals stop;

  // Paths a root daemon must not be led through (RunDir.h, LogPath.h).
  if (!o.runDir.empty()) tmv::setRunDir(o.runDir);
  std::string unsafe = tmv::door::checkRunDir(tmv::runDir(), {VEXAD_DOOR, FRU_EVENT_DOOR});
  if (unsafe.empty() && !o.logFile.empty()) unsafe = tmv::log::checkLogFile(o.logFile);
  if (!unsafe.empty()) {
    std::fprintf(stderr, "vexad: %s\n", unsafe.c_str());
    return 1;
  }

  vexad::Daemon daemon(
      [](const std::string& msg) { std::fprintf(stderr, "vexad: %s\n", msg.c_str()); });
  tmv::notifyServiceManager("STATUS=loading plug-ins and learning the machine");
  if (daemon.start(o) != 0) return 1;
  std::fprintf(stderr, "vexad: serving, %d plug-in(s) loaded\n", daemon.pluginsLoaded());
  // Every door is served and every plug-in initialised: clients may call from now on.
  tmv::notifyServiceManager("READY=1\nSTATUS=serving, " + std::to_string(daemon.pluginsLoaded()) +
                            " plug-in(s) loaded");

  // While the plug-ins' start-up work (the FRU rebuild) runs, STATUS= says what is in
  // progress; once it is done and every queued event has completed, that it has settled.
  std::string lastStatus;
  for (bool settled = false; !settled;) {
    const vexad::VexadService::Progress p = daemon.progress();
    settled = p.settled();
    std::string status;
    if (settled) {
      status = "serving, " + std::to_string(daemon.pluginsLoaded()) + " plug-in(s), settled";
    } else {
      status = "serving; in progress:";
      if (p.starting || !p.initRan) status += " plug-in init";
      for (const std::string& b : p.busy) status += " " + b;
      if (p.queueDepth() > 0) status += " " + std::to_string(p.queueDepth()) + " event(s)";
    }
    if (status != lastStatus) tmv::notifyServiceManager("STATUS=" + status);
    lastStatus = status;
    if (settled) break;
    if (stop.wait(std::chrono::milliseconds(100)) != 0) break;
  }
  const int sig = stop.wait();  // at once when it came while settling
  std::fprintf(stderr, "vexad: signal %d, stopping\n", sig);
  tmv::notifyServiceManager("STOPPING=1");
  daemon.stop();
  return 0;
}
