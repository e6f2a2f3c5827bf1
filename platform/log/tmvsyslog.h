// The system-log seam. The plug-in's traces go through tmvSyslog, which calls syslog(3)
// unless a capture is installed (tests), in which case the capture alone receives the
// exact formatted text. Thread-safe.
#pragma once

#include <syslog.h>

#include <functional>
#include <string>

void tmvSyslog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

namespace tmv::log {
using SyslogCapture = std::function<void(int priority, const std::string& text)>;
// Installs `capture` (empty: back to syslog(3)). Returns the previous one.
SyslogCapture setSyslogCapture(SyslogCapture capture);
}  // namespace tmv::log
