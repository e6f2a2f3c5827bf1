// The system-log seam: syslog(3) unless a test installed a capture.
#include "tmvsyslog.h"

#include <cstdarg>
#include <utility>

#include "Mutex.h"
#include "tmvlog.h"

namespace {
tmv::Mutex captureMutex;
// Installed by tests; copied out under the lock and called outside it.
tmv::log::SyslogCapture capture GUARDED_BY(captureMutex);
}  // namespace

void tmvSyslog(int priority, const char* fmt, ...) {
  tmv::log::SyslogCapture c;
  {
    tmv::MutexLock lock(captureMutex);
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
  tmv::MutexLock lock(captureMutex);
  return std::exchange(capture, std::move(c));
}
}  // namespace tmv::log
