/*
 * Adapts a stream follower to the exporter's source interface: the streaming calls pass straight
 * through, while snapshots and the position are requested through the follower's client. A tree
 * too large for one reply is read in pieces by snapshotWhole() and joined again. Both kinds of
 * request assign their result only on success.
 */
#include "vexadsource.h"

#include "nodejson.h"
#include "vexadproto.h"

#include <sys/stat.h>

#include <cerrno>

namespace fruexport {
VexadSource::VexadSource(std::string doorPath, int timeoutMs)
    : follower_(std::move(doorPath), timeoutMs) {}

bool VexadSource::stoppedCleanly(int rc) const {
  if (rc == vexad::VEXAD_E_SHUTDOWN) return true;
  struct stat st;
  // An unreachable door counts as a clean stop only if its file is gone; any other lstat() error
  // does not. errno is read right after the call that sets it.
  return rc == tmv::door::DOOR_E_UNREACHABLE &&
         ::lstat(follower_.client().doorPath().c_str(), &st) != 0 && errno == ENOENT;
}

int VexadSource::subscribe(const Cursor& from, Cursor& now, std::string& error) {
  return follower_.subscribe(from, now, error);
}

int VexadSource::poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) {
  return follower_.poll(timeoutMs, out, error);
}

void VexadSource::unsubscribe() {
  follower_.unsubscribe();
}

int VexadSource::snapshotWhole(const std::string& path, int level, nlohmann::json& out,
                               std::string& error) {
  nlohmann::json tree;
  int rc = follower_.client().snapshot(path, -1, tree, error);
  if (rc != vexad::VEXAD_E_TOO_LARGE) {
    if (rc == 0) out = std::move(tree);
    return rc;
  }
  // Too large for one reply: this node with its children, then each child the same way.
  if (level >= MAX_SNAPSHOT_LEVELS) return rc;
  if ((rc = follower_.client().snapshot(path, 1, tree, error)) != 0) return rc;
  if (tree.contains("children") && tree["children"].is_array()) {
    // Each child is a separate request, so the joined tree may mix slightly different moments.
    for (auto& child : tree["children"]) {
      // A child without a path cannot be read again: it stays as the reply gave it.
      const std::string childPath = vexad::NodeJson(child).path();
      if (childPath.empty()) continue;
      nlohmann::json whole;
      // One failed child fails the whole read; the partial tree is dropped.
      if ((rc = snapshotWhole(childPath, level + 1, whole, error)) != 0) return rc;
      child = std::move(whole);
    }
  }
  out = std::move(tree);
  return 0;
}

int VexadSource::snapshot(nlohmann::json& tree, std::string& error) {
  return snapshotWhole("/frutree", 0, tree, error);
}

int VexadSource::position(Cursor& now, std::string& error) {
  nlohmann::json st;
  int rc = follower_.client().status(st, error);
  if (rc != 0) return rc;
  // Checking the types first keeps the get() calls below from throwing; a negative last_seq is
  // refused too.
  if (!st.is_object() || !st.contains("boot") || !st["boot"].is_string() ||
      !st.contains("last_seq") || !st["last_seq"].is_number_unsigned()) {
    error = "vexad sent a status without boot and last_seq";
    return -1;
  }
  now = Cursor{st["boot"].get<std::string>(), st["last_seq"].get<std::uint64_t>()};
  return 0;
}

}  // namespace fruexport
