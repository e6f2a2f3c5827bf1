#include "vexadsource.h"

#include "nodejson.h"
#include "vexadproto.h"

#include <sys/stat.h>

#include <cerrno>

namespace fruexport {
VexadSource::VexadSource(std::string doorPath, int timeoutMs)
    : client_(std::move(doorPath), timeoutMs) {}

bool VexadSource::stoppedCleanly(int rc) const {
  if (rc == vexad::VEXAD_E_SHUTDOWN) return true;
  struct stat st;
  return rc == tmv::door::DOOR_E_UNREACHABLE && ::lstat(client_.doorPath().c_str(), &st) != 0 &&
         errno == ENOENT;
}

VexadSource::~VexadSource() {
  unsubscribe();
}

int VexadSource::subscribe(const Cursor& from, Cursor& now, std::string& error) {
  unsubscribe();
  const vexad::VexadClient::Cursor cursor{from.boot, from.seq};
  vexad::VexadClient::Subscription sub;
  int rc = client_.subscribe(&cursor, sub, error);
  if (rc != 0) return rc;
  watcher_ = sub.watcher;
  subscribed_ = true;
  now = Cursor{sub.boot, sub.lastSeq};
  return 0;
}

int VexadSource::poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) {
  if (!subscribed_) {
    error = "not subscribed to vexad's events";
    return -1;
  }
  vexad::VexadClient::Events batch;
  int rc = client_.poll(watcher_, timeoutMs, batch, error);
  if (rc != 0) {
    subscribed_ = false;  // reaped, or vexad is gone: the owner subscribes again
    return rc;
  }
  out = std::move(batch.events);
  return 0;
}

void VexadSource::unsubscribe() {
  if (!subscribed_) return;
  subscribed_ = false;
  std::string error;
  client_.unsubscribe(watcher_, error);  // best effort: an idle watcher is reaped anyway
}

int VexadSource::snapshotWhole(const std::string& path, int level, nlohmann::json& out,
                               std::string& error) {
  nlohmann::json tree;
  int rc = client_.snapshot(path, -1, tree, error);
  if (rc != vexad::VEXAD_E_TOO_LARGE) {
    if (rc == 0) out = std::move(tree);
    return rc;
  }
  // Too large for one reply: this node with its children, then each child the same way.
  if (level >= MAX_SNAPSHOT_LEVELS) return rc;
  if ((rc = client_.snapshot(path, 1, tree, error)) != 0) return rc;
  if (tree.contains("children") && tree["children"].is_array()) {
    for (auto& child : tree["children"]) {
      // A child without a path cannot be read again: it stays as the reply gave it.
      const std::string childPath = vexad::NodeJson(child).path();
      if (childPath.empty()) continue;
      nlohmann::json whole;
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
  int rc = client_.status(st, error);
  if (rc != 0) return rc;
  if (!st.is_object() || !st.contains("boot") || !st["boot"].is_string() ||
      !st.contains("last_seq") || !st["last_seq"].is_number_unsigned()) {
    error = "vexad sent a status without boot and last_seq";
    return -1;
  }
  now = Cursor{st["boot"].get<std::string>(), st["last_seq"].get<std::uint64_t>()};
  return 0;
}

}  // namespace fruexport
