// platsim: the platform's monitoring, SEEPROM and hardware access daemons, simulated
// from a machine description, with a control door for `fructl sim`. Runs in the
// foreground and tells a service manager when its doors are served (a service-manager
// notification); --daemon detaches instead, once the doors are served.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>

#include "Notify.h"
#include "ProcessMemory.h"
#include "RunDir.h"
#include "Simulator.h"
#include "StopSignals.h"
#include "door.h"
#include "doornames.h"
#include "promfile.h"

namespace {

// Detaches into the background once the doors are served, so that whoever started
// platsim may use them as soon as it returns. The parent exits with the child's status.
int daemonize(int& readyFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    close(fds[1]);
    char status = 1;
    if (read(fds[0], &status, 1) != 1) status = 1;
    _exit(status);
  }
  close(fds[0]);
  setsid();
  readyFd = fds[1];
  return 0;
}

void reportReady(int& readyFd, char status) {
  if (readyFd < 0) return;
  if (write(readyFd, &status, 1) != 1) {
    // The parent is gone; nobody to tell.
  }
  close(readyFd);
  readyFd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  (void)tmv::tuneDaemonMemory();  // before any thread exists (ProcessMemory.h)
  CLI::App app{
      "platsim: simulated platform daemons (monitoring, SEEPROM access, hardware "
      "access) and their control door"};
  std::string runDir, machineFile;
  bool detach = false, deprecatedForeground = false, printDefault = false, check = false;
  app.set_version_flag("--version", std::string("platsim ") + TMV_VERSION);
  app.add_option("--run-dir", runDir,
                 "Directory of the door files (default TMV_RUN_DIR or /var/run/tmv)");
  app.add_option("--machine", machineFile, "Machine description (JSON); default: fully populated");
  app.add_flag("--daemon", detach,
               "Detach into the background once the doors are served (default: stay in the "
               "foreground)");
  // The foreground is the default now; the old flag is accepted and does nothing.
  app.add_flag("--foreground", deprecatedForeground, "Deprecated: the default")
      ->group("Deprecated");
  app.add_flag("--print-default-machine", printDefault,
               "Print the default machine as JSON and exit");
  app.add_flag("--check", check, "Validate --machine and exit");
  std::string readerGroup = tmv::door::DEFAULT_READER_GROUP;
  std::string operatorGroup = tmv::door::DEFAULT_OPERATOR_GROUP;
  // Readers have no method at the control door; the option keeps the two daemons'
  // settings alike, so one EnvironmentFile line can serve both.
  CLI::Option* readerOpt =
      app.add_option("--reader-group", readerGroup,
                     "Group of the reader role (name or number; '' none): no control-door "
                     "method is theirs")
          ->capture_default_str();
  CLI::Option* operatorOpt =
      app.add_option("--operator-group", operatorGroup,
                     "Group whose members may use the control door (fructl sim) (name or "
                     "number; '' none)")
          ->envname("TMV_DOOR_GROUP")
          ->capture_default_str();
  std::string metricsDir;
  double metricsIntervalS = 15;
  app.add_option("--metrics-dir", metricsDir,
                 "Directory where platsim.prom (Prometheus text format) is replaced "
                 "periodically, for a textfile collector");
  app.add_option("--metrics-interval", metricsIntervalS,
                 "Seconds between two writes of the metrics file")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  platsim::Machine machine = platsim::defaultMachine();
  if (!machineFile.empty()) {
    std::string error;
    if (platsim::loadMachineFile(machineFile, machine, error) != 0) {
      std::cerr << "platsim: " << error << "\n";
      return 2;
    }
  }
  if (printDefault) {
    std::cout << platsim::machineJson(machine) << "\n";
    return 0;
  }
  if (check) {
    std::cout << "platsim: " << (machineFile.empty() ? "default machine" : machineFile)
              << ": valid\n";
    return 0;
  }
  for (const auto& [role, group, given] :
       {std::tuple{tmv::door::Role::READER, readerGroup, readerOpt->count() > 0},
        std::tuple{tmv::door::Role::OPERATOR, operatorGroup, operatorOpt->count() > 0}}) {
    if (std::string err = tmv::door::configureRoleGroup(role, group, given); !err.empty()) {
      std::cerr << "platsim: " << err << "\n";
      return 1;
    }
  }
  if (!runDir.empty()) tmv::setRunDir(runDir);
  if (std::string err =
          tmv::door::checkRunDir(tmv::runDir(), {PMON_DOOR, SEPD_DOOR, IOXD_DOOR, PLATSIM_DOOR});
      !err.empty()) {
    std::cerr << "platsim: " << err << "\n";
    return 1;
  }

  if (!metricsDir.empty()) {
    struct stat st;
    const char* fault = stat(metricsDir.c_str(), &st) != 0 ? std::strerror(errno)
                        : !S_ISDIR(st.st_mode)             ? "not a directory"
                                                           : nullptr;
    if (fault != nullptr) {
      std::cerr << "platsim: metrics directory " << metricsDir << ": " << fault << "\n";
      return 1;
    }
  }

  int readyFd = -1;
  if (detach && daemonize(readyFd) != 0) {
    std::cerr << "platsim: cannot detach: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Before any thread exists, so that every thread has the stop signals blocked.
  tmv::StopSignals stop;

  if (std::string note = tmv::door::rolesReachNote(tmv::runDir()); !note.empty())
    std::cerr << "platsim: " << note << "\n";
  platsim::Simulator sim(machine);
  if (std::string why; sim.start(&why) != 0) {
    std::cerr << "platsim: " << why << "\n";
    reportReady(readyFd, 1);
    return 1;
  }
  tmv::metrics::PromFileWriter metricsFile;
  if (!metricsDir.empty())
    metricsFile.start(
        metricsDir + "/platsim.prom", std::chrono::duration<double>(metricsIntervalS),
        [&sim] { return sim.metrics(); },
        [](const std::string& msg) { std::cerr << "platsim: " << msg << "\n"; });
  std::cerr << "platsim: serving " << PMON_DOOR << ", " << SEPD_DOOR << ", " << IOXD_DOOR << ", "
            << PLATSIM_DOOR << "\n";
  reportReady(readyFd, 0);
  tmv::notifyServiceManager("READY=1\nSTATUS=serving the platform daemons' doors");
  const int sig = stop.wait();
  std::cerr << "platsim: stopping on signal " << sig << "\n";
  tmv::notifyServiceManager("STOPPING=1");
  metricsFile.stop();
  sim.stop();
  return 0;
}
