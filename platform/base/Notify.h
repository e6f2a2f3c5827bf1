// Readiness and status reports to the service manager that started this process, by the
// manager's documented notification protocol: one datagram of newline-separated
// KEY=VALUE lines ("READY=1", "STATUS=...", "STOPPING=1") sent to the AF_UNIX datagram
// socket named in $NOTIFY_SOCKET, a path or, written "@name", an abstract name. A process
// started without $NOTIFY_SOCKET sends nothing. Thread-safe.
//
// A few lines of our own rather than the service manager's client library: that library
// and the compression and crypto libraries it loads would be mapped into every daemon
// (about 1 MiB resident each) for this one datagram.
#pragma once

#include <string>

namespace tmv {

// 0 when sent, or when no service manager asked for reports; -1 with errno set when the
// socket named cannot be used or did not take the whole message.
int notifyServiceManager(const std::string& state);

}  // namespace tmv
