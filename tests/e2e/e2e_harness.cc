/*
 * Runs the daemons and fructl as child processes and turns their exits, output and logs into
 * bounded waits, results and messages. Process owns one long-lived daemon and its wait status,
 * while run() takes a short command to its end and captures both output streams. Daemons places
 * everything under one temporary directory, and its start methods use fructl calls as readiness
 * probes. treeAgrees() repeats such calls until the tree matches a model, and expectTree() makes
 * that a test assertion.
 */
#include "e2e_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ReadFile.h"
#include "expected_tree.h"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using tmvtest::readFile;
using Clock = std::chrono::steady_clock;

std::string vexadPath() {
  return TMV_E2E_VEXAD;
}
std::string platsimPath() {
  return TMV_E2E_PLATSIM;
}
std::string fructlPath() {
  return TMV_E2E_FRUCTL;
}
std::string pluginDir() {
  return TMV_E2E_PLUGIN_DIR;
}
std::string stagedSysroot() {
  return TMV_E2E_SYSROOT;
}

namespace {

// The environment of a child: ours, less `unset`, plus `extra`.
std::vector<std::string> childEnv(const std::vector<std::string>& extra,
                                  const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const std::string& u : unset) drop = drop || u == name;
    // A variable named in `extra` is dropped from the inherited set, so the child sees one value:
    // with A=0 inherited and A=1 in `extra`, only A=1 remains. A name in both lists ends up set,
    // because `extra` is appended after the filtering.
    for (const std::string& x : extra) drop = drop || x.substr(0, x.find('=')) == name;
    if (!drop) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers refer to the strings in `v`, which must stay alive and unchanged while the result
// is used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with stdout/stderr on the given descriptors (stdin from /dev/null).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int outFd, int errFd,
            std::string& error) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 do not inherit close-on-exec, so they survive the exec while the
  // original descriptors, opened with O_CLOEXEC, close.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  // The daemons stop on SIGTERM; a test runner that blocks it must not pass that on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Exec resets caught signals to their default but leaves ignored ones ignored, so these three
  // are reset explicitly.
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // Without these flags posix_spawn disregards the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = -1;
  // No PATH search is made, so argv[0] must be a path. The error number is the return value, not
  // errno.
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for `pid` until `deadline`; true with the status when it exited.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    // The child is polled before the deadline is checked, so even a deadline already past gets one
    // look. An interrupted call is retried; another error ends the wait with false.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Process::~Process() {
  // Both tests matter: kill() with -1 would signal every process it may reach, and the number of a
  // reaped child can already belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath,
                    std::string& error, const std::vector<std::string>& extraEnv,
                    const std::vector<std::string>& unsetEnv) {
  log_ = logPath;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + logPath + ": " + std::strerror(errno);
    return false;
  }
  // Both streams share one open file and so one write offset, which keeps them from overwriting
  // each other. pid_ is replaced here, so an earlier child must have been reaped first.
  pid_ = spawn(argv, childEnv(extraEnv, unsetEnv), fd, fd, error);
  ::close(fd);
  reaped_ = false;
  return pid_ > 0;
}

bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  // This call also collects an exited child, so its status is kept in status_ for a later
  // terminate() to return.
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

int Process::terminate(int sig) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  ::kill(pid_, sig);
  if (waitUntil(pid_, Clock::now() + WAIT_LIMIT, status_)) {
    reaped_ = true;
    return status_;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  // After a forced kill this call returns -1, but a later one returns the saved SIGKILL status.
  reaped_ = true;
  return -1;
}

std::string Process::logTail(int lines) const {
  std::istringstream in(readFile(log_));
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(line);
    // Holds at most `lines` entries while reading: with a limit of 2, lines a, b, c leave b and c.
    if (static_cast<int>(tail.size()) > lines) tail.pop_front();
  }
  std::string out;
  for (const std::string& l : tail) out += "    " + l + "\n";
  return out;
}

RunResult run(const std::vector<std::string>& argv) {
  RunResult r;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return r;
  }
  std::string error;
  // The parent's write ends are closed straight after this; if they stayed open, the reads below
  // would never meet end of file.
  pid_t pid = spawn(argv, childEnv({}, {}), outPipe[1], errPipe[1], error);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    r.err = error;
    return r;
  }
  // Reading the output and waiting for the exit share this one deadline.
  const auto deadline = Clock::now() + WAIT_LIMIT;
  // Both pipes are watched together, since a child blocked on a full error pipe would never finish
  // its output, and the reverse.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Stopping here also keeps a negative timeout from poll(), which would wait without limit.
    if (left.count() <= 0) break;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe has descriptor -1, which poll() skips. Testing for any event, not just
      // POLLIN, also catches a hang-up that comes without data.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  if (!waitUntil(pid, deadline, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.err += "\n(killed: no exit within the wait limit)";
    return r;
  }
  // A child ended by a signal has no exit code and is reported as -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The pauses run 1, 2, 4, 8, 16, then 20 ms. `done` is tried at least once and is not
  // interrupted, so a slow try can overrun the limit.
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

void copyTree(const std::string& from, const std::string& to) {
  // Files of the same name are replaced and others in `to` are kept. A failure throws, as no error
  // code is passed.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

Daemons::Daemons() : work_("e2e") {
  runDir_ = work_.path() + "/run";
  sysroot_ = work_.path() + "/root";
  ::mkdir(runDir_.c_str(), 0700);
  ::mkdir(sysroot_.c_str(), 0755);
  std::error_code ec;
  // Tests can edit this copy without touching the staged root. If nothing is staged, the system
  // root stays empty.
  if (fs::exists(stagedSysroot(), ec)) copyTree(stagedSysroot(), sysroot_);
}

Daemons::~Daemons() {
  // Harmless after stopAll(): a reaped process just returns its saved status, and one never
  // started returns -1.
  vexad_.terminate();
  platsim_.terminate();
}

bool Daemons::startPlatsim(std::string& error, const std::string& machineFile,
                           const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {platsimPath(), "--run-dir", runDir_};
  if (!machineFile.empty()) {
    argv.push_back("--machine");
    argv.push_back(machineFile);
  }
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!platsim_.start(argv, work_.path() + "/platsim.log", error, {}, {"TMV_RUN_DIR"}))
    return false;
  // An exit also ends the wait, so a crash at start is reported at once instead of after the full
  // limit. That is why running() is asked again below.
  bool up = waitFor([&] { return !platsim_.running() || fructl({"sim", "show"}).exitCode == 0; });
  if (!up || !platsim_.running()) {
    error = std::string("platsim did not come up") +
            (platsim_.running() ? " in time" : " (exited)") + "\n" + platsim_.logTail();
    return false;
  }
  return true;
}

bool Daemons::startVexad(std::string& error, const std::vector<std::string>& extraArgs) {
  // The message file is separate from vexad.log, which takes standard output and error and is the
  // one logTail() reads.
  std::vector<std::string> argv = {vexadPath(), "--run-dir",  runDir_,
                                   "--sysroot", sysroot_,     "--plugin-dir",
                                   pluginDir(), "--log-file", work_.path() + "/vexad-messages.log"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!vexad_.start(argv, work_.path() + "/vexad.log", error, {},
                    {"FRUEVENT_DEBUG", "VEXA_SYSROOT", "TMV_RUN_DIR"}))
    return false;
  bool up = waitFor([&] { return !vexad_.running() || fructl({"get", "/"}).exitCode == 0; });
  if (!up || !vexad_.running()) {
    error = std::string("vexad did not come up") + (vexad_.running() ? " in time" : " (exited)") +
            "\n" + vexad_.logTail();
    return false;
  }
  return true;
}

bool Daemons::stopAll(std::string& error) {
  // Both daemons are stopped before either is judged, so a bad exit of vexad does not leave
  // platsim running.
  int v = vexad_.terminate();
  int p = platsim_.terminate();
  // On Linux an exit code of 1 gives wait status 256 and a SIGKILL gives 9; both fail, as does the
  // -1 of a timeout or of a daemon never started.
  auto clean = [](int st) { return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0; };
  error.clear();
  if (!clean(v))
    error += "vexad did not exit 0 on SIGTERM (wait status " + std::to_string(v) + ")\n";
  if (!clean(p))
    error += "platsim did not exit 0 on SIGTERM (wait status " + std::to_string(p) + ")\n";
  return error.empty();
}

RunResult Daemons::fructl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {fructlPath(), "--run-dir", runDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool Daemons::fructlJson(const std::vector<std::string>& args, nlohmann::json& out,
                         std::string& error) const {
  std::vector<std::string> withJson = {"--json"};
  withJson.insert(withJson.end(), args.begin(), args.end());
  RunResult r = fructl(withJson);
  std::string cmd = "fructl";
  for (const std::string& a : withJson) cmd += " " + a;
  // Commands that answer "no" through a nonzero exit fail here even if they printed JSON; use
  // fructl() for those. `out` is left untouched.
  if (r.exitCode != 0) {
    error = cmd + " exited " + std::to_string(r.exitCode) + ": " + r.err + r.out;
    return false;
  }
  try {
    out = nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    error = cmd + " printed no JSON: " + e.what();
    return false;
  }
  return true;
}

std::string Daemons::logs() const {
  return "platsim log:\n" + platsim_.logTail() + "vexad log:\n" + vexad_.logTail();
}

namespace {

// The first `max` differences, one a line, and how many more there are.
std::string describe(const std::vector<std::string>& diffs, std::size_t max = 15) {
  std::string s;
  for (std::size_t i = 0; i < diffs.size() && i < max; ++i) s += "  " + diffs[i] + "\n";
  // With 20 differences and the default limit, 15 are listed, followed by "... 5 more".
  if (diffs.size() > max) s += "  ... " + std::to_string(diffs.size() - max) + " more\n";
  return s;
}

}  // namespace

bool treeAgrees(const Daemons& d, const MachineModel& model, std::vector<std::string>* diffs) {
  std::vector<std::string> found;
  const bool same = waitFor([&] {
    nlohmann::json tree;
    std::string error;
    if (!d.fructlJson({"tree", "/frutree"}, tree, error)) {
      // A failed snapshot counts as a mismatch and is retried. Each try replaces `found`, so only
      // the last one is reported.
      found = {error};
      return false;
    }
    found = model.compare(tree);
    return found.empty();
  });
  if (diffs != nullptr) *diffs = std::move(found);
  return same;
}

void expectTree(const Daemons& d, const MachineModel& model, const std::string& after) {
  std::vector<std::string> diffs;
  // A failure returns from this function only; callers that must stop need
  // ASSERT_NO_FATAL_FAILURE. The logs are read only on failure.
  ASSERT_TRUE(treeAgrees(d, model, &diffs))
      << "after " << after << " the tree differs in " << diffs.size() << " places:\n"
      << describe(diffs) << d.logs();
}

}  // namespace e2e
