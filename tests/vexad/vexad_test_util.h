// Helpers for tests that run the real vexad and fructl: a temporary directory, a child
// process with its output captured, and waits with a deadline (never fixed sleeps).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ReadFile.h"
#include "TempDir.h"

namespace vexad::test {

using TempDir = tmvtest::TempDir;
using tmvtest::readFile;

// Retries `attempt` until it returns true, with a short growing backoff, for at most
// `deadline`. The backoff only spaces out real attempts; success is decided by them.
inline bool retryUntil(const std::function<bool()>& attempt,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// A child process. stdout and stderr go to files (stderrPipe: stderr to a pipe instead,
// read line by line with readStderrLine).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outFile,
        const std::string& errFile, bool stderrPipe = false) {
    int fds[2] = {-1, -1};
    if (stderrPipe && ::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = stderrPipe ? fds[1] : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (stderrPipe) {
      ::close(fds[1]);
      errFd_ = fds[0];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the exit; the exit status, or 128 + signal, or -1.
  int wait() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  }
  // One line of the piped stderr, without its newline; false at end of file.
  bool readStderrLine(std::string& line) {
    line.clear();
    char c;
    while (true) {
      ssize_t n = ::read(errFd_, &c, 1);
      if (n <= 0) return !line.empty();
      if (c == '\n') return true;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
};

}  // namespace vexad::test
