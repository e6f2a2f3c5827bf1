// vexad: the platform-information tree daemon. Parses options, blocks the stop signals
// in every thread, starts the daemon and waits for SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <string>

#include "tmvlog.h"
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

}  // namespace

int main(int argc, char** argv) {
  vexad::DaemonOptions o;
  o.pluginDir = defaultPluginDir();
  CLI::App app{"vexad: the platform-information tree daemon"};
  app.add_option("--sysroot", o.sysroot, "system root for absolute configuration paths")
      ->envname("VEXA_SYSROOT");
  app.add_option("--plugin-dir", o.pluginDir, "directory of plug-in libraries (*.so)")
      ->capture_default_str();
  app.add_option("--run-dir", o.runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_option("--log-file", o.logFile, "message-log file (appended)");
  app.add_option("--log-level", o.logLevel, "message-log threshold (0 most severe)")
      ->check(CLI::Range(0, 100));
  app.add_flag("--foreground", o.foreground, "write the message log to standard error too");
  app.add_option("--allowed-group", o.allowedGroup,
                 "a group whose members may call the doors (name or number)");
  CLI11_PARSE(app, argc, argv);

  // Blocked before any thread exists, so every thread inherits the mask and only the
  // sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vexad::Daemon daemon(
      [](const std::string& msg) { std::fprintf(stderr, "vexad: %s\n", msg.c_str()); });
  if (daemon.start(o) != 0) return 1;
  std::fprintf(stderr, "vexad: serving, %d plug-in(s) loaded\n", daemon.pluginsLoaded());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  std::fprintf(stderr, "vexad: signal %d, stopping\n", sig);
  daemon.stop();
  return 0;
}
