// Who may call a door of this process, and which of its methods: the peer's role read
// from the socket's credentials (root or the process's own user: every method; a member
// of the operators' or readers' group: what the door's access table gives that role), and
// the refusal that names the role a caller lacks. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "door.h"

namespace tmv::door {

// A connected peer as the access check sees it. Its credentials cannot change on a
// connection, so it is read once, when the connection is accepted.
struct Peer {
  uid_t uid = static_cast<uid_t>(-1);
  Role role = Role::NONE;
};

// Reads the peer of the connected socket fd from the kernel (SO_PEERCRED, and
// SO_PEERGROUPS for its supplementary groups). Role NONE when they cannot be read.
Peer readPeer(int fd);

// "" when `peer` may call some method of a door with `table`; else the refusal naming the
// least role the door admits.
std::string connectRefusal(AccessTable table, const Peer& peer);

// "" when `peer` may call `method` of a door with `table`; else the refusal naming the
// method and the role it needs.
std::string callRefusal(AccessTable table, unsigned method, const Peer& peer);

// Whether a door with `table` is opened to other users: it gives a role a method and a
// role group is set.
bool opensToRoles(AccessTable table);

}  // namespace tmv::door
