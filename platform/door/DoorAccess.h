// Who may call a door of this process: root, the process's own user, or a member of the
// allowed group (setAllowedGroup, or TMV_DOOR_GROUP read at first use). Thread-safe.
#pragma once

namespace tmv::door {

// True when the peer of the connected socket fd may call. Reads the peer's credentials
// from the kernel (SO_PEERCRED, SO_PEERGROUPS); false when they cannot be read.
bool peerAllowed(int fd);

}  // namespace tmv::door
