// The system-log seam: syslog(3) unless a test installed a capture.
#include "tmvsyslog.h"

#include <cstdarg>
#include <mutex>
#include <utility>

#include "tmvlog.h"

namespace {
std::mutex captureMutex;  // guards capture
tmv::log::SyslogCapture capture;
}  // namespace

void tmvSyslog(int priority, const char* fmt, ...) {
  tmv::log::SyslogCapture c;
  {
    std::lock_guard<std::mutex> lock(captureMutex);
    c = capture;
  }
  va_list ap;
  va_start(ap, fmt);
  if (c) {
    std::string text = tmv::log::vformat(fmt, ap);
    va_end(ap);
    // Called outside the lock so that a capture may itself install another.
    c(priority, text);
    return;
  }
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

namespace tmv::log {
SyslogCapture setSyslogCapture(SyslogCapture c) {
  std::lock_guard<std::mutex> lock(captureMutex);
  return std::exchange(capture, std::move(c));
}
}  // namespace tmv::log
