#include "vexadservice.h"

#include <string>

#include "treejson.h"
#include "vexa.h"
#include "vexadproto.h"

namespace vexad {
namespace {

std::string treeError(int rc, const std::string& path) {
  switch (rc) {
    case PTREE_ENODE_NOT_FOUND:
      return "path not found: " + path;
    case PTREE_EINVAL:
      return "invalid path: " + path;
    default:
      return "cannot read " + path + " (tree error " + std::to_string(rc) + ")";
  }
}

int sized(std::string text, const std::string& what, std::string& payload) {
  if (text.size() > MAX_PAYLOAD_BYTES) {
    payload = what + " is " + std::to_string(text.size()) + " bytes of JSON, over the limit of " +
              std::to_string(MAX_PAYLOAD_BYTES) + "; ask for a sub-tree or a smaller depth";
    return VEXAD_E_TOO_LARGE;
  }
  payload = std::move(text);
  return VEXAD_OK;
}

}  // namespace

std::string checkPath(const std::string& path) {
  if (path.empty()) return "empty path";
  if (path.size() > MAX_PATH_BYTES)
    return "path of " + std::to_string(path.size()) + " bytes, over the limit of " +
           std::to_string(MAX_PATH_BYTES);
  if (path.find('\0') != std::string::npos) return "path holds a NUL byte";
  if (path[0] != '/') return "path does not start with \"/\": " + path;
  return "";
}

VexadService::VexadService(WatcherSet::Limits limits, WatcherSet::Now now)
    : DoorService(/* multiThreaded = */ true), watchers_(limits, std::move(now)) {
  watchers_.attach();
}

VexadService::~VexadService() {
  watchers_.detach();
  watchers_.close();
}

void VexadService::shutdown() {
  watchers_.close();
}

int VexadService::snapshotMethod(const std::string& path, int depth, std::string& payload) {
  if (std::string err = checkPath(path); !err.empty()) {
    payload = err;
    return VEXAD_E_BAD_REQUEST;
  }
  vexa::NodeView view;
  int rc = vexa::snapshot(path, view, depth < 0 ? -1 : depth);
  if (rc != 0) {
    payload = treeError(rc, path);
    return rc;
  }
  return sized(toWire(nodeToJson(view, /* withChildren = */ true)), "the tree at " + path, payload);
}

int VexadService::getMethod(const std::string& path, std::string& payload) {
  if (std::string err = checkPath(path); !err.empty()) {
    payload = err;
    return VEXAD_E_BAD_REQUEST;
  }
  vexa::NodeView view;
  int rc = vexa::snapshot(path, view, /* depth = */ 0);
  if (rc != 0) {
    payload = treeError(rc, path);
    return rc;
  }
  return sized(toWire(nodeToJson(view, /* withChildren = */ false)), "the node " + path, payload);
}

void VexadService::methodDispatch() {
  int rc = VEXAD_E_BAD_REQUEST;
  std::string payload;
  const unsigned method = getMethodID();
  switch (method) {
    case METHOD_SNAPSHOT: {
      std::string path;
      int depth = -1;
      if (getParam(path) != 0 || getParam(depth) != 0) {
        payload = "snapshot takes (string path, int depth)";
        break;
      }
      rc = snapshotMethod(path, depth, payload);
      break;
    }
    case METHOD_GET: {
      std::string path;
      if (getParam(path) != 0) {
        payload = "get takes (string path)";
        break;
      }
      rc = getMethod(path, payload);
      break;
    }
    case METHOD_SUBSCRIBE: {
      unsigned id = 0;
      rc = watchers_.subscribe(id);
      if (rc == VEXAD_OK) {
        payload = toWire({{"watcher", id},
                          {"queue_limit", WATCHER_QUEUE_LIMIT},
                          {"idle_timeout_ms", WATCHER_IDLE_TIMEOUT.count()}});
      } else if (rc == VEXAD_E_TOO_MANY_WATCHERS) {
        payload = "too many watchers (limit " + std::to_string(MAX_WATCHERS) + ")";
      } else {
        payload = "vexad is stopping";
      }
      break;
    }
    case METHOD_POLL: {
      unsigned id = 0;
      int timeoutMs = 0;
      if (getParam(id) != 0 || getParam(timeoutMs) != 0) {
        payload = "poll takes (unsigned watcher, int timeout ms)";
        break;
      }
      if (timeoutMs < 0 || timeoutMs > MAX_POLL_TIMEOUT_MS) {
        payload = "poll timeout " + std::to_string(timeoutMs) + " ms out of range 0.." +
                  std::to_string(MAX_POLL_TIMEOUT_MS);
        break;
      }
      WatcherSet::PollResult r;
      // Room for the envelope around the events.
      rc = watchers_.poll(id, std::chrono::milliseconds(timeoutMs), MAX_PAYLOAD_BYTES - 256, r);
      if (rc == VEXAD_OK) {
        std::string text = "{\"watcher\":" + std::to_string(id) +
                           ",\"dropped\":" + std::to_string(r.dropped) + ",\"events\":[";
        for (std::size_t i = 0; i < r.events.size(); ++i) {
          if (i > 0) text += ',';
          text += *r.events[i];
        }
        text += "]}";
        payload = std::move(text);
      } else if (rc == VEXAD_E_NO_WATCHER) {
        payload = "no watcher " + std::to_string(id) + " (unsubscribed, or reaped after " +
                  std::to_string(WATCHER_IDLE_TIMEOUT.count()) + " ms without a poll)";
      } else {
        payload = "vexad is stopping";
      }
      break;
    }
    case METHOD_UNSUBSCRIBE: {
      unsigned id = 0;
      if (getParam(id) != 0) {
        payload = "unsubscribe takes (unsigned watcher)";
        break;
      }
      rc = watchers_.unsubscribe(id);
      payload = rc == VEXAD_OK ? "{}" : "no watcher " + std::to_string(id);
      break;
    }
    default:
      payload = "unknown method " + std::to_string(method);
      break;
  }
  setReturn(rc);
  setReturn(payload);
  doorReturn();
}

}  // namespace vexad
