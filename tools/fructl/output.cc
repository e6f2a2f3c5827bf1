/*
 * Turns the outcome of a command into terminal output and an exit code. A failed call's result
 * code is mapped to an error kind, the kind is looked up in one table, and the row found supplies
 * both the reported name and the exit code left in the options. Long text can be paged: standard
 * output is redirected into a memory file, and on closing it is restored and the text is piped to
 * a child process. The paging state lives in file-level variables, so one redirection can be
 * active at a time, and its text appears when it is ended.
 */
#include "output.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "door.h"
#include "doornames.h"
#include "ptree.h"
#include "vexadproto.h"

namespace fructl {
namespace {

// Row order matters in one place: errorKind() falls back to index 4, the door row. A new ErrorKind
// needs a row here, or it is reported as "door" with exit code 3.
constexpr ErrorKindInfo kErrorKinds[] = {
    {ErrorKind::Usage, "usage", EXIT_USAGE,
     "a malformed argument or option: a value out of range, a bad UNIT, LOCATION, path, boot "
     "id or cursor, an unknown verb, type, location or state"},
    {ErrorKind::NotFound, "not-found", EXIT_FAILED, "no node at that path"},
    {ErrorKind::Timeout, "timeout", EXIT_FAILED,
     "what was waited for did not happen within --timeout"},
    {ErrorKind::Declined, "declined", EXIT_FAILED, "the question was not answered yes"},
    {ErrorKind::Door, "door", EXIT_DOOR,
     "the daemon is not running, its run directory is missing, or its door failed (timeout, "
     "busy, stopping)"},
    {ErrorKind::Reply, "reply", EXIT_DOOR, "the daemon answered something malformed"},
    {ErrorKind::Refused, "refused", EXIT_REFUSED,
     "the simulator refused what the machine cannot do"},
    {ErrorKind::Permission, "permission", EXIT_REFUSED,
     "the door is not open to this user or this user's role"},
};

void printJsonTo(FILE* f, const Options& opts, nlohmann::json doc) {
  if (doc.is_object()) doc = inJsonSchema(std::move(doc), opts.jsonSchema);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default handler
  // would throw, and messages can carry raw command-line words.
  const std::string text =
      doc.dump(opts.jsonShort ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

std::span<const ErrorKindInfo> errorKinds() {
  return kErrorKinds;
}

const ErrorKindInfo& errorKind(ErrorKind kind) {
  for (const ErrorKindInfo& k : kErrorKinds)
    if (k.kind == kind) return k;
  return kErrorKinds[4];  // unreachable: every kind is in the table
}

void printJson(const Options& opts, nlohmann::json doc) {
  printJsonTo(stdout, opts, std::move(doc));
}

void fail(Options& opts, const std::string& verb, ErrorKind kind, const std::string& message,
          nlohmann::json details) {
  const ErrorKindInfo& k = errorKind(kind);
  if (opts.json) {
    nlohmann::json error = details.is_object() ? std::move(details) : nlohmann::json::object();
    // Set after the caller's details are taken over, so a detail named kind, message or exit_code
    // cannot displace these.
    error["kind"] = k.name;
    error["message"] = message;
    error["exit_code"] = static_cast<int>(k.exit);
    std::fflush(stdout);
    printJsonTo(stderr, opts, {{"verb", verb}, {"error", std::move(error)}});
  } else {
    std::fflush(stdout);
    std::cerr << "fructl" << (verb.empty() ? "" : " " + verb) << ": " << message << std::endl;
  }
  // Nothing exits here: the caller has to return after fail(), and a later assignment to exitCode
  // would replace this one.
  opts.exitCode = k.exit;
}

void fail(Options& opts, const std::string& verb, const char* kind, ExitCode,
          const std::string& message, nlohmann::json details) {
  ErrorKind found = ErrorKind::Door;
  for (const ErrorKindInfo& k : kErrorKinds)
    if (std::strcmp(k.name, kind) == 0) found = k.kind;
  fail(opts, verb, found, message, std::move(details));
}

ErrorKind kindOfResult(int rc) {
  switch (rc) {
    case tmv::door::DOOR_E_ACCESS:
    case tmv::door::DOOR_E_PERMISSION:
      return ErrorKind::Permission;
    case tmv::door::DOOR_E_PROTOCOL:
    case tmv::door::DOOR_E_TYPE:
      return ErrorKind::Reply;
    case PTREE_ENODE_NOT_FOUND:
      return ErrorKind::NotFound;
    case PTREE_EINVAL:
    case vexad::VEXAD_E_BAD_REQUEST:
      return ErrorKind::Usage;
    default:
      return ErrorKind::Door;
  }
}

std::string platsimDoor() {
  // Building a std::string from a null pointer is undefined, hence the test; callers get an empty
  // path instead.
  return PLATSIM_DOOR != nullptr ? PLATSIM_DOOR : "";
}

std::string fruEventDoor() {
  return FRU_EVENT_DOOR != nullptr ? FRU_EVENT_DOOR : "";
}

std::string notThereText(const std::string& daemon, const std::string& doorPath) {
  const std::size_t slash = doorPath.rfind('/');
  // For /run/tmv/vexad_door the last slash is at index 8, so the directory checked is /run/tmv. A
  // path with no slash, or with just a leading one, skips the check.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = doorPath.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return "run directory " + dir +
             " does not exist: no daemon has started there (see --run-dir and TMV_RUN_DIR)";
    if (!S_ISDIR(st.st_mode))
      return "run directory " + dir + " is not a directory (see --run-dir and TMV_RUN_DIR)";
  }
  return daemon + " is not running: nothing serves " + doorPath + "; DOOR_E_UNREACHABLE (1001)";
}

void failCall(Options& opts, const std::string& verb, int rc, const std::string& error,
              const std::string& daemon, const std::string& doorPath, nlohmann::json details) {
  if (!details.is_object()) details = nlohmann::json::object();
  // The client's own message is dropped in this branch in favour of the shared wording; the result
  // code survives in the details.
  if (rc == tmv::door::DOOR_E_UNREACHABLE) {
    details["door"] = doorPath;
    details["door_result"] = rc;
    details["door_result_text"] = "DOOR_E_UNREACHABLE";
    return fail(opts, verb, ErrorKind::Door, notThereText(daemon, doorPath), std::move(details));
  }
  fail(opts, verb, kindOfResult(rc), error, std::move(details));
}

CLI::Validator numberIn(double lo, double hi, const std::string& unit) {
  char range[96];
  // With %.15g a bound of 10000000 prints as written, where plain %g would give 1e+07.
  std::snprintf(range, sizeof range, "from %.15g to %.15g", lo, hi);
  const std::string words = "a number of " + unit + " " + range;
  return CLI::Validator(
      [lo, hi, words](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // "5s" fails because end stops at the s, "1e999" sets errno to ERANGE, and "nan" needs
        // isfinite() since it compares false with both bounds.
        if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v) ||
            v < lo || v > hi)
          return "\"" + text + "\" is not " + words;
        return std::string();
      },
      words);
}

bool interactive() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

namespace {

bool colourOn() {
  // Evaluated once, on the first call. That call has to come before standard output is redirected,
  // or isatty() would see the memory file and colour would stay off for the whole run.
  static const bool on = [] {
    // no-color.org: set and not empty.
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && *noColor != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return on;
}

// While paging: the terminal's standard output, saved, and the memory file that holds
// the output until endPager().
int savedStdout = -1;
// -1 means no paging is in progress. It is set after the redirection has succeeded, so endPager()
// has nothing to undo when startPager() gave up.
int keptOutput = -1;
std::string pagerCommand;

// Writes all of `data` to `fd`; false on a failure (a pager that is gone).
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs the pager on `text`; "" or why it failed.
std::string runPager(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("cannot fork: ") + std::strerror(errno);
  }
  // Going through the shell lets $PAGER carry arguments, and "exec" replaces the shell with the
  // pager, so the status waited for is the pager's own. LESS is set without overwriting the user's
  // value.
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("LESS", "FRX", 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + pagerCommand).c_str(), static_cast<char*>(nullptr));
    // _exit() skips the exit handlers and stdio buffers copied from the parent. The shell also
    // returns 127 for a command it cannot find, so both cases read as a pager that did not start.
    _exit(127);
  }
  ::close(fds[0]);
  // A reader that quits early must not kill fructl: writes fail quietly instead.
  ::signal(SIGPIPE, SIG_IGN);
  // The write end is closed before waiting, because the pager sees end of input only then; waiting
  // first could hang both processes.
  writeAll(fds[1], text);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it could not be started";
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return "";  // the reader stopped it
  return "it was killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

std::string colour(const char* code) {
  return colourOn() ? std::string("\033[") + code + "m" : "";
}

std::string colourOff() {
  return colourOn() ? "\033[0m" : "";
}

void startPager(const Options& opts) {
  if (opts.json || opts.noPager || keptOutput >= 0 || ::isatty(STDOUT_FILENO) != 1) return;
  const char* pager = std::getenv("PAGER");
  if (pager == nullptr || *pager == '\0') pager = "less";
  if (std::strcmp(pager, "cat") == 0) return;
  colourOn();  // decided while standard output is still the terminal
  const int mem = ::memfd_create("fructl-output", MFD_CLOEXEC);
  if (mem < 0) return;
  // Text buffered so far belongs on the terminal; left unflushed, it would end up in the memory
  // file.
  std::fflush(stdout);
  savedStdout = ::dup(STDOUT_FILENO);
  if (savedStdout < 0 || ::dup2(mem, STDOUT_FILENO) < 0) {
    if (savedStdout >= 0) ::close(savedStdout);
    savedStdout = -1;
    ::close(mem);
    return;
  }
  keptOutput = mem;
  pagerCommand = pager;
}

void endPager() {
  if (keptOutput < 0) return;
  // Moves the last buffered text into the memory file before it is read. Standard output shares
  // the file's offset, which stands at the end after writing, hence the rewind below.
  std::fflush(stdout);
  std::string text;
  char buf[65536];
  ::lseek(keptOutput, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(keptOutput, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(keptOutput);
  savedStdout = keptOutput = -1;
  if (text.empty()) return;
  if (const std::string why = runPager(text); !why.empty()) {
    std::fprintf(stderr, "fructl: pager \"%s\" failed (%s); printing without it\n",
                 pagerCommand.c_str(), why.c_str());
    writeAll(STDOUT_FILENO, text);
  }
}

}  // namespace fructl
