/*
 * Writes results, errors and colour codes, and can route standard output through a pager child
 * process. A failure is printed and its exit code left in Options; the process goes on until main
 * returns that code. startPager swaps standard output for a pipe, so text written earlier goes
 * straight to the terminal, and endPager must follow the last output.
 */
#include "output.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace fructl {

void printJson(const Options& opts, nlohmann::json doc) {
  // Only an object can take the key; indexing an array by string would throw.
  if (doc.is_object()) doc["schemaVersion"] = JSON_SCHEMA_VERSION;
  // An indent of -1 gives one line. Invalid UTF-8 is replaced, where the default handler would
  // throw.
  const std::string text =
      doc.dump(opts.jsonShort ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void fail(Options& opts, const std::string& verb, const char* kind, ExitCode code,
          const std::string& message, nlohmann::json details) {
  std::cerr << "fructl" << (verb.empty() ? "" : " " + verb) << ": " << message << "\n";
  if (opts.json) {
    // The three keys set below override details of the same name.
    nlohmann::json error = details.is_object() ? std::move(details) : nlohmann::json::object();
    error["kind"] = kind;
    error["message"] = message;
    error["exitCode"] = static_cast<int>(code);
    printJson(opts, {{"verb", verb}, {"error", std::move(error)}});
  }
  opts.exitCode = code;
}

bool interactive() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

namespace {

bool colourOn() {
  // Evaluated once, so the answer survives the swap to a pipe.
  static const bool on = [] {
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return on;
}

// -1 means that no pager is running.
pid_t pagerPid = -1;

}  // namespace

std::string colour(const char* code) {
  return colourOn() ? std::string("\033[") + code + "m" : "";
}

std::string colourOff() {
  return colourOn() ? "\033[0m" : "";
}

void startPager(const Options& opts) {
  if (opts.json || opts.noPager || pagerPid >= 0 || ::isatty(STDOUT_FILENO) != 1) return;
  const char* pager = std::getenv("PAGER");
  if (pager == nullptr || *pager == '\0') pager = "less";
  if (std::strcmp(pager, "cat") == 0) return;
  colourOn();  // decided while standard output is still the terminal
  int fds[2];
  // On failure the output simply stays on the terminal.
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("LESS", "FRX", 0);
    ::execl("/bin/sh", "sh", "-c", pager, static_cast<char*>(nullptr));
    // _exit skips the stdio flush, so text buffered before the fork is not printed twice.
    _exit(127);
  }
  ::close(fds[0]);
  std::fflush(stdout);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // A reader that quits early must not kill fructl: writes fail quietly instead.
  ::signal(SIGPIPE, SIG_IGN);
  pagerPid = pid;
}

void endPager() {
  if (pagerPid < 0) return;
  // Flush, close, then wait: the pager sees end of input only once the pipe is closed.
  std::fflush(stdout);
  ::close(STDOUT_FILENO);
  int status = 0;
  while (::waitpid(pagerPid, &status, 0) < 0 && errno == EINTR) {
  }
  pagerPid = -1;
}

}  // namespace fructl
