/*
 * Decides who may use a door, and prepares the directory that holds it. Two process-wide atomics
 * hold the reader and operator group ids, filled from the environment or through setRoleGroup.
 * readPeer turns the kernel's credentials for a connected socket into one role; connectRefusal
 * judges that role against the door's method table, and callRefusal judges it for one method.
 * Their answers are texts, where an empty one means admitted. The mode of a new directory depends
 * on the groups, so roles must be configured before makeDoorDirectory runs.
 */
#include "DoorAccess.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tmv::door {
namespace {

// Kept in a long because gid_t is unsigned: where long has 64 bits, -1 equals no group id.
constexpr long NO_GROUP = -1;
// Supplementary groups read from the kernel per peer; the kernel's own cap.
constexpr std::size_t MAX_PEER_GROUPS = 65536;
// The group database's record for one group may be long (many members); the buffer for
// it doubles up to this.
constexpr std::size_t MAX_GROUP_RECORD_BYTES = 1 << 20;

std::atomic<long> readerGroupSetting{NO_GROUP};
std::atomic<long> operatorGroupSetting{NO_GROUP};
std::once_flag envOnce;

long groupFromEnv() {
  const char* v = std::getenv("TMV_DOOR_GROUP");
  gid_t gid;
  // The null and empty checks come first, and gid is read only after parseGroup has set it.
  if (v == nullptr || *v == '\0' || !parseGroup(v, gid)) return NO_GROUP;  // grants nothing
  return static_cast<long>(gid);
}

// The older setting, TMV_DOOR_GROUP, names the operators' group; read at first use.
void readEnvOnce() {
  std::call_once(envOnce, [] {
    long env = groupFromEnv();
    long expected = NO_GROUP;
    // An explicit setting made before first use wins over the environment.
    if (env != NO_GROUP) operatorGroupSetting.compare_exchange_strong(expected, env);
  });
}

std::atomic<long>* settingOf(Role role) {
  // The other roles have no group setting: PLATFORM comes from the uid alone, and NONE is the lack
  // of a role.
  if (role == Role::READER) return &readerGroupSetting;
  if (role == Role::OPERATOR) return &operatorGroupSetting;
  return nullptr;
}

long currentGroup(Role role) {
  // The environment is taken in before the load, so even the first question sees it.
  readEnvOnce();
  std::atomic<long>* s = settingOf(role);
  return s == nullptr ? NO_GROUP : s->load();
}

bool anyRoleGroup() {
  return currentGroup(Role::READER) != NO_GROUP || currentGroup(Role::OPERATOR) != NO_GROUP;
}

// The peer's primary group and its supplementary groups, as the kernel recorded them
// when it connected. False when they cannot be read.
bool peerGroups(int fd, gid_t primary, std::vector<gid_t>& out) {
  std::vector<gid_t> groups(64);
  for (;;) {
    // Set again on each pass, because getsockopt overwrites it with the size used or needed.
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      break;
    }
    // On ERANGE the kernel leaves the needed size in len: a peer with 100 groups fails the first
    // pass with 400 bytes, and the second has room for 100 entries. A size that does not grow ends
    // the loop instead of repeating it.
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size() ||
        len / sizeof(gid_t) > MAX_PEER_GROUPS)
      return false;
    groups.resize(len / sizeof(gid_t));
  }
  // SO_PEERGROUPS reports supplementary groups only, so a peer whose primary group grants the role
  // would otherwise be missed.
  groups.push_back(primary);
  out = std::move(groups);
  return true;
}

// The group's name, else its number.
std::string groupName(gid_t gid) {
  group g;
  group* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int rc = getgrgid_r(gid, &g, buf.data(), buf.size(), &found);
    // From 16 KiB, six doublings reach the cap; a record still too long there falls through to the
    // number.
    if (rc == ERANGE && buf.size() < MAX_GROUP_RECORD_BYTES) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->gr_name != nullptr) return found->gr_name;
    return std::to_string(gid);
  }
}

// Who holds `role`, for a refusal: "members of group tmv-readers".
std::string holders(Role role) {
  const long g = currentGroup(role);
  if (g == NO_GROUP) return std::string("no ") + roleName(role) + " group is set";
  return "members of group " + groupName(static_cast<gid_t>(g));
}

std::string who(const Peer& peer) {
  return "uid " + std::to_string(peer.uid);
}

// What a caller lacking `need` is told.
std::string needs(const std::string& what, Role need, const Peer& peer) {
  // This role has no group to name, so holders() would give a misleading answer here.
  if (need == Role::PLATFORM)
    return what + " is for root and the daemon's own user (uid " + std::to_string(geteuid()) +
           ") only; " + who(peer) + " is neither";
  return what + " needs the " + roleName(need) + " role (" + holders(need) + "; " + who(peer) +
         " is not one)";
}

std::string modeText(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits, leaving at most four octal digits: a directory's 040755
  // becomes "0755".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

bool parseGroup(const std::string& text, gid_t& gid) {
  // c_str() would end at an embedded NUL, and the lookup would then match only the part before it.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  // A name first, like chown: a group may be called "100".
  group g;
  group* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int rc = getgrnam_r(text.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < MAX_GROUP_RECORD_BYTES) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) {
      gid = found->gr_gid;
      return true;
    }
    // A name not found and a lookup that failed both end here, and the text is then tried as a
    // number.
    break;
  }
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits. 4294967295, which is gid_t's -1, is refused because it stands
  // for "no group" in this interface; 4294967294 is the highest id accepted.
  if (ec != std::errc() || end != text.data() + text.size() || n >= static_cast<gid_t>(-1))
    return false;
  gid = static_cast<gid_t>(n);
  return true;
}

const char* roleName(Role role) {
  switch (role) {
    case Role::READER:
      return "reader";
    case Role::OPERATOR:
      return "operator";
    case Role::PLATFORM:
      return "platform";
    case Role::NONE:
      break;
  }
  return "no";
}

void setRoleGroup(Role role, gid_t gid) {
  readEnvOnce();  // first, so that the environment cannot override this later
  // Roles without a group setting are ignored silently. A gid of -1 clears the setting.
  if (std::atomic<long>* s = settingOf(role))
    s->store(gid == static_cast<gid_t>(-1) ? NO_GROUP : static_cast<long>(gid));
}

gid_t roleGroup(Role role) {
  const long g = currentGroup(role);
  return g == NO_GROUP ? static_cast<gid_t>(-1) : static_cast<gid_t>(g);
}

gid_t allowedGroup() {
  return roleGroup(Role::OPERATOR);
}

// An empty setting clears the role's group. An unknown group is an error only when `given` is
// true, and the earlier group then stays in force.
std::string configureRoleGroup(Role role, const std::string& setting, bool given) {
  if (setting.empty()) {
    setRoleGroup(role, static_cast<gid_t>(-1));
    return "";
  }
  gid_t gid;
  if (!parseGroup(setting, gid)) {
    if (!given) {
      // The default name, not created on this machine: nobody holds the role.
      setRoleGroup(role, static_cast<gid_t>(-1));
      return "";
    }
    return std::string(roleName(role)) + " group " + setting + ": no such group";
  }
  setRoleGroup(role, gid);
  return "";
}

// Any failure to read credentials returns early without granting a role. Group settings are
// consulted once, here, so a later change does not alter a Peer already returned.
Peer readPeer(int fd) {
  Peer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return peer;
  peer.uid = cred.uid;
  // Tested before the groups, so root and the daemon's own user need no membership and cost no
  // group lookup.
  if (cred.uid == 0 || cred.uid == geteuid()) {
    peer.role = Role::PLATFORM;
    return peer;
  }
  const long op = currentGroup(Role::OPERATOR), rd = currentGroup(Role::READER);
  if (op == NO_GROUP && rd == NO_GROUP) return peer;
  std::vector<gid_t> groups;
  if (!peerGroups(fd, cred.gid, groups)) return peer;
  auto member = [&groups](long want) {
    return want != NO_GROUP &&
           std::find(groups.begin(), groups.end(), static_cast<gid_t>(want)) != groups.end();
  };
  // A Peer carries one role, so a member of both groups gets the stronger one.
  if (member(op))
    peer.role = Role::OPERATOR;
  else if (member(rd))
    peer.role = Role::READER;
  return peer;
}

std::string connectRefusal(AccessTable table, const Peer& peer) {
  if (peer.role == Role::PLATFORM) return "";
  bool reader = false, operators = false;
  for (const MethodRole& m : table) {
    reader = reader || m.role == Role::READER;
    operators = operators || m.role == Role::OPERATOR;
  }
  // The weakest role that any method accepts is enough to connect; callRefusal still checks each
  // call. With both roles in the table this is READER, and operators pass by the comparison below,
  // which relies on Role's values rising with authority. A table with neither admits PLATFORM
  // alone.
  const Role least = reader ? Role::READER : operators ? Role::OPERATOR : Role::PLATFORM;
  if (peer.role != Role::NONE && peer.role >= least) return "";
  if (!reader || !operators) return needs("this door", least, peer);
  // The method is not known yet: both roles the door admits are named.
  return "this door needs the reader role (" + holders(Role::READER) + ") or the operator role (" +
         holders(Role::OPERATOR) + "); " + who(peer) + " holds neither";
}

// The first entry for the method decides. A method absent from the table, or listed with NONE, is
// left to PLATFORM, so forgetting an entry closes a method rather than opening it.
std::string callRefusal(AccessTable table, unsigned method, const Peer& peer) {
  if (peer.role == Role::PLATFORM) return "";
  for (const MethodRole& m : table) {
    if (m.method != method) continue;
    if (m.role != Role::NONE && peer.role >= m.role) return "";
    return needs(std::string(m.name) + " (method " + std::to_string(method) + ")",
                 m.role == Role::NONE ? Role::PLATFORM : m.role, peer);
  }
  return needs("method " + std::to_string(method), Role::PLATFORM, peer);
}

bool opensToRoles(AccessTable table) {
  if (!anyRoleGroup()) return false;
  for (const MethodRole& m : table)
    if (m.role == Role::READER || m.role == Role::OPERATOR) return true;
  return false;
}

// Works like mkdir -p. A directory that already exists is accepted with its mode unchanged, even
// if roles cannot pass through it; rolesReachNote reports that case.
std::string makeDoorDirectory(const std::string& dir) {
  if (dir.empty()) return "run directory: empty path";
  // Readers and operators reach the door files through it; nobody but its owner writes.
  const mode_t mode = anyRoleGroup() ? 0755 : 0700;
  auto isDir = [](const std::string& p, std::string& err) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      err = "run directory " + p + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      err = "run directory " + p + ": not a directory";
      return false;
    }
    return true;
  };
  std::string err;
  if (isDir(dir, err)) return "";
  // Starting at 1 skips the leading slash: "/run/tmv" is cut at 4 and 8, giving "/run" and then
  // "/run/tmv".
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0) {
      // Also hit when another process made the folder meanwhile, or when a plain file has the
      // name; the final isDir tells these apart.
      if (errno == EEXIST) continue;
      return "cannot create run directory " + part + ": " + std::strerror(errno);
    }
    // Made here: the mode set whatever the umask.
    if (mode != 0700 && chmod(part.c_str(), mode) != 0)
      return "cannot make run directory " + part + " " + modeText(mode) + ": " +
             std::strerror(errno);
  }
  err.clear();
  return isDir(dir, err) ? "" : err;
}

std::string rolesReachNote(const std::string& dir) {
  if (!anyRoleGroup()) return "";
  struct stat st;
  // Passing through a directory takes its search bit, and this looks at the one for others. A
  // failed stat yields no note.
  if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) != 0) return "";
  return "run directory " + dir + " (mode " + modeText(st.st_mode) +
         ") keeps out every reader and operator who is neither root nor uid " +
         std::to_string(geteuid()) + ": make it 0755 (RuntimeDirectoryMode=0755)";
}

// `err` is an errno value the caller saved, used only for the permission and system codes.
std::string doorCreateError(const std::string& path, int rc, int err) {
  const std::string door = "cannot serve the door " + path;
  switch (rc) {
    case DOOR_E_IN_USE:
      return door +
             ": another server answers on it (is another daemon running on this run "
             "directory?)";
    case DOOR_E_EXISTS:
      return door + ": a file that is not a socket is in the way (left alone)";
    case DOOR_E_INVALID:
      return door + ": the path is too long for a socket";
    case DOOR_E_SHUTDOWN:
      return door + ": the server is stopping";
    case DOOR_E_PERMISSION:
    case DOOR_E_SYSTEM:
      return door + ": " + std::strerror(err);
    default:
      break;
  }
  const char* name = resultName(rc);
  return door + " (" + (name != nullptr ? name : "error") + " " + std::to_string(rc) + ")";
}

}  // namespace tmv::door

// Global-namespace entry that sets the operators' group, the same one that allowedGroup returns.
void setAllowedGroup(gid_t gid) {
  tmv::door::setRoleGroup(tmv::door::Role::OPERATOR, gid);
}
