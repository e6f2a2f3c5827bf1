// Safety checks of the run directory and of the door names in it, made by a daemon
// before it serves anything there. The rules are those a service manager applies to a
// service's runtime directory, kept small:
//   - the run directory is a directory, not a symbolic link to one;
//   - it belongs to the user the daemon runs as, or to root;
//   - nobody but its owner may write in it: a directory writable by its group or by
//     others is refused, sticky or not (a sticky directory stops others removing a door,
//     not creating its name first);
//   - no directory above it is writable by others without being sticky (else anyone could
//     swap the run directory for one of their own);
//   - a door name is either absent or a socket; a symbolic link, another kind of file, or
//     a socket belonging to another user (not root) is refused, never followed or removed.
// A run directory that does not exist yet is accepted when the directories above it are
// safe: the caller creates it (owner-only) or fails to serve, naming it.
// Stateless; thread-safe. Nothing is logged: the caller reports the message.
#pragma once

#include <string>
#include <vector>

namespace tmv::door {

// "" when `dir` and every path in `doors` pass the rules above; else one sentence naming
// the path at fault and what is wrong with it, e.g. "run directory /tmp/x is writable by
// others (mode 0777): make it writable by its owner only (chmod 0755) or choose another".
std::string checkRunDir(const std::string& dir, const std::vector<std::string>& doors = {});

// The door-name rule alone: "" when `path` is absent or a socket of this user or root.
std::string checkDoorPath(const std::string& path);

}  // namespace tmv::door
