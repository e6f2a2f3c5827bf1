// Safe opening of the message-log file. A daemon that runs as root must not be made to
// write where someone else chose: the rules, as a service manager applies them to a
// service's log directory, kept small:
//   - the file is a regular file with no other hard link, or does not exist yet (it is
//     then created 0640); a symbolic link is refused, never followed;
//   - its directory is not writable by others, unless it is sticky: then an existing file
//     must belong to the daemon's user (in /tmp, a file someone else created is theirs).
// Stateless; thread-safe. Nothing is logged: the caller reports the message.
#pragma once

#include <string>

namespace tmv::log {

// "" when `path` passes the rules above (or cannot be examined: opening it will then say
// why); else one sentence naming the path and what is wrong, e.g. "message log
// /tmp/l is a symbolic link: give the file itself".
std::string checkLogFile(const std::string& path);

// Opens `path` for appending under the rules above, checking what was actually opened
// (so that a file swapped after checkLogFile is still refused). The descriptor, or -1
// with errno: ELOOP for a symbolic link, EPERM for an unsafe directory or owner, EINVAL
// for a file that is not a regular one with a single link, or open's own errno.
int openLogFile(const std::string& path);

}  // namespace tmv::log
