// Process-level harness of the end-to-end tests: temporary directories, the real
// platsim and vexad started as processes on them, fructl runs, and bounded waits.
// Not thread-safe: one harness per test, used from the test's thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempDir.h"

namespace e2e {

// Every wait of these tests is bounded by this; a step that passes it fails the test.
inline constexpr std::chrono::seconds WAIT_LIMIT{20};

using TempDir = tmvtest::TempDir;

// A child process with standard output and error going to one log file.
class Process {
 public:
  Process() = default;
  ~Process();  // kills (SIGKILL) and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path) with `extraEnv` ("NAME=value") added to this environment and
  // the names in `unsetEnv` removed. False with `error` set when it could not be started.
  bool start(const std::vector<std::string>& argv, const std::string& logPath, std::string& error,
             const std::vector<std::string>& extraEnv = {},
             const std::vector<std::string>& unsetEnv = {});
  bool running();
  // Sends `sig` (SIGTERM unless given) and waits (bounded by WAIT_LIMIT) for the exit; the
  // wait status, or -1 when it did not exit in time (it is then killed).
  int terminate(int sig = SIGTERM);
  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return log_; }
  // The last `lines` lines of the log, for failure messages.
  std::string logTail(int lines = 30) const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string log_;
};

// What a finished command printed and how it ended.
struct RunResult {
  int exitCode = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs a command to its end (bounded by WAIT_LIMIT: killed after it).
RunResult run(const std::vector<std::string>& argv);

// Retries `done` until it returns true or WAIT_LIMIT passes; false then. Between tries it
// yields briefly, so a poll of a real call never spins a core.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT);

// Copies a directory tree (the staged configuration into a system root).
void copyTree(const std::string& from, const std::string& to);

// platsim and vexad with the FRU event plug-in, on a temporary run directory and a
// temporary copy of the staged system root, started unprivileged as the test's user.
class Daemons {
 public:
  Daemons();
  ~Daemons();  // stops what still runs

  // Starts platsim (embedded default machine, or `machineFile`) and waits until its
  // control door answers. False with `error` set on failure.
  bool startPlatsim(std::string& error, const std::string& machineFile = "",
                    const std::vector<std::string>& extraArgs = {});
  // Starts vexad with the plug-in directory and waits until its door answers.
  bool startVexad(std::string& error, const std::vector<std::string>& extraArgs = {});
  // SIGTERM to vexad, then to platsim; both wait statuses must be a clean exit 0.
  bool stopAll(std::string& error);

  // fructl --run-dir RUN args...
  RunResult fructl(const std::vector<std::string>& args) const;
  // fructl --run-dir RUN --json args..., parsed; a failure to run or parse fails with `error`.
  bool fructlJson(const std::vector<std::string>& args, nlohmann::json& out,
                  std::string& error) const;

  const std::string& runDir() const { return runDir_; }
  const std::string& sysroot() const { return sysroot_; }
  const std::string& workDir() const { return work_.path(); }
  // Both daemons' log tails, for failure messages.
  std::string logs() const;

  Process& platsim() { return platsim_; }
  Process& vexad() { return vexad_; }

 private:
  TempDir work_;
  std::string runDir_;
  std::string sysroot_;
  Process platsim_;
  Process vexad_;
};

class MachineModel;

// Waits (bounded by WAIT_LIMIT) until the snapshot of "/frutree" agrees with `model`.
// False when it does not in time, with what the last try found (every difference, or why
// there was no snapshot) in `diffs` when it is given.
bool treeAgrees(const Daemons& d, const MachineModel& model,
                std::vector<std::string>* diffs = nullptr);

// treeAgrees as an assertion: when the tree does not agree in time, fails the test with
// the step it followed (`after`), the differences and both daemons' log tails.
void expectTree(const Daemons& d, const MachineModel& model, const std::string& after);

// Paths of the build tree, from the build's compile definitions.
std::string vexadPath();
std::string platsimPath();
std::string fructlPath();
std::string pluginDir();
std::string stagedSysroot();

}  // namespace e2e
