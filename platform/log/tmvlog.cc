// The platform message logger: the shared record, the level threshold and the sinks.
#include "tmvlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "LogPath.h"
#include "Mutex.h"
#include "ParseInt.h"
#include "Rfc3339.h"

MsgParts msgParts;
pthread_mutex_t msgPartsMutex = PTHREAD_MUTEX_INITIALIZER;
int msgAction;

hrtime_t tmv::gethrtime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<hrtime_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace tmv::log {
namespace {

constexpr int DEFAULT_THRESHOLD = 4;

// Logger settings and sinks. The threshold is atomic so that logThisLevel takes no lock.
struct State {
  std::atomic<int> threshold{DEFAULT_THRESHOLD};
  // Guards the sinks; held while a line is written, so lines from threads never interleave.
  tmv::Mutex mu;
  int fd GUARDED_BY(mu) = -1;              // message-log file, -1 when none
  bool foreground GUARDED_BY(mu) = false;  // also write to standard error
  bool recording GUARDED_BY(mu) = false;
  std::vector<Record> records GUARDED_BY(mu);

  State() {
    // A malformed level keeps the default rather than silencing the log.
    int v;
    if (const char* lvl = std::getenv("TMV_LOG_LEVEL"); lvl && tmv::parseInt(lvl, v, 0, 1000))
      threshold.store(v);
    if (const char* file = std::getenv("TMV_LOG_FILE"); file && *file) {
      tmv::MutexLock lock(mu);
      fd = openLog(file);
    }
  }

  // LogPath.h: no symbolic link followed, no file in a directory others may write.
  static int openLog(const char* path) { return openLogFile(path); }
};

// Created at first use, so that the environment is read then and not at load time.
State& state() {
  static State* s = new State;  // never destroyed: reports may come from exit handlers
  return *s;
}

// One report per line: control characters in the text would forge or split lines.
std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string formatLine(const Record& r) {
  std::string line = format("%s L%d %s:%d %s: ", nowRfc3339().c_str(), r.level, r.file.c_str(),
                            r.line, r.id == 0 ? "-" : r.idName.c_str());
  line += escapeControls(r.text);
  line += '\n';
  return line;
}

void writeAll(int fd, const std::string& s) {
  // One write per line on an O_APPEND descriptor keeps lines whole even across processes;
  // the loop only matters for a short write (disk full, signal).
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a logger cannot report its own failure anywhere better
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void fillMsgParts(const char* file, int line, int level) {
  msgParts.time = tmv::gethrtime();
  // Keep the last characters of a long name: the tail (directory and file) is what tells
  // two sources apart.
  constexpr std::size_t cap = sizeof msgParts.file - 1;
  if (file == nullptr) file = "";
  std::size_t len = std::strlen(file);
  const char* from = len > cap ? file + (len - cap) : file;
  std::size_t n = len > cap ? cap : len;
  std::memcpy(msgParts.file, from, n);
  msgParts.file[n] = '\0';
  msgParts.line = line;
  msgParts.level = level;
}

void setLevel(int threshold) {
  state().threshold.store(threshold);
}
int level() {
  return state().threshold.load();
}

int setLogFile(const std::string& path) {
  State& s = state();
  int fd = -1;
  if (!path.empty()) {
    fd = State::openLog(path.c_str());
    if (fd < 0) return errno;
  }
  tmv::MutexLock lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return 0;
}

void setForeground(bool toStderr) {
  State& s = state();
  tmv::MutexLock lock(s.mu);
  s.foreground = toStderr;
}

void startRecording() {
  State& s = state();
  tmv::MutexLock lock(s.mu);
  s.recording = true;
  s.records.clear();
}

std::vector<Record> recorded() {
  State& s = state();
  tmv::MutexLock lock(s.mu);
  return s.records;
}

void stopRecording() {
  State& s = state();
  tmv::MutexLock lock(s.mu);
  s.recording = false;
  s.records.clear();
}

MsgParts takeMsgParts() {
  MsgParts parts = msgParts;
  pthread_mutex_unlock(&msgPartsMutex);
  return parts;
}

void emit(const MsgParts& parts, int id, const char* idName, std::string text, Args args) {
  Record r{id,         idName ? idName : "", parts.level,     parts.file,
           parts.line, parts.time,           std::move(text), std::move(args)};
  State& s = state();
  tmv::MutexLock lock(s.mu);
  if (s.fd >= 0 || s.foreground) {
    std::string line = formatLine(r);
    if (s.fd >= 0) writeAll(s.fd, line);
    if (s.foreground) writeAll(STDERR_FILENO, line);
  }
  if (s.recording) s.records.push_back(std::move(r));
}

std::string vformat(const char* fmt, va_list ap) {
  if (fmt == nullptr) return {};
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace tmv::log

bool logThisLevel(int level) {
  return level <= tmv::log::state().threshold.load();
}

void logMsg(int zero, const char* fmt, ...) {
  const MsgParts parts = tmv::log::takeMsgParts();
  va_list ap;
  va_start(ap, fmt);
  std::string text = tmv::log::vformat(fmt, ap);
  va_end(ap);
  // A free-format report keeps no typed arguments: the format alone knows their types.
  tmv::log::emit(parts, zero, "", std::move(text), {});
}
