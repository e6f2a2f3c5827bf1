#include "vexadsource.h"

#include "vexadproto.h"

namespace fruexport {
namespace {

// vexad's door has a cursor subscription since its stream became resumable; a vexad
// client without one (older trees) subscribes live and reports losses as "dropped",
// which is turned into the overflow notice the exporter expects.
template <class Client>
int subscribeFrom(const Client& client, const Cursor& from, unsigned& watcher, Cursor& now,
                  std::string& error) {
  if constexpr (requires {
                  typename Client::Cursor;
                  typename Client::Subscription;
                }) {
    typename Client::Cursor c;
    c.boot = from.boot;
    c.seq = from.seq;
    typename Client::Subscription s;
    int rc = client.subscribe(&c, s, error);
    if (rc != 0) return rc;
    watcher = s.watcher;
    now = Cursor{s.boot, s.lastSeq};
    return 0;
  } else {
    int rc = client.subscribe(watcher, error);
    if (rc == 0) now = Cursor{"", from.seq};
    return rc;
  }
}

template <class Events>
void takeEvents(Events& batch, std::vector<nlohmann::json>& out) {
  if constexpr (requires { batch.dropped; }) {
    if (batch.dropped > 0) {
      std::uint64_t seq = 0;
      if (!batch.events.empty() && batch.events.front().contains("seq") &&
          batch.events.front()["seq"].is_number_unsigned())
        seq = batch.events.front()["seq"].template get<std::uint64_t>() - 1;
      out.push_back({{"notice", "resync"}, {"boot", ""}, {"seq", seq}, {"reason", "overflow"}});
    }
  }
  for (auto& e : batch.events) out.push_back(std::move(e));
}

template <class Client>
int statusOf(const Client& client, nlohmann::json& out, std::string& error) {
  if constexpr (requires { client.status(out, error); }) {
    return client.status(out, error);
  } else {
    error = "vexad has no status method";
    return -1;
  }
}

}  // namespace

VexadSource::VexadSource(std::string doorPath, int timeoutMs)
    : client_(std::move(doorPath), timeoutMs) {}

VexadSource::~VexadSource() {
  unsubscribe();
}

int VexadSource::subscribe(const Cursor& from, Cursor& now, std::string& error) {
  unsubscribe();
  unsigned watcher = 0;
  int rc = subscribeFrom(client_, from, watcher, now, error);
  if (rc != 0) return rc;
  watcher_ = watcher;
  subscribed_ = true;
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
  std::vector<nlohmann::json> got;
  takeEvents(batch, got);
  out = std::move(got);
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
      if (!child.is_object() || !child.contains("path") || !child["path"].is_string()) continue;
      nlohmann::json whole;
      if ((rc = snapshotWhole(child["path"].get<std::string>(), level + 1, whole, error)) != 0)
        return rc;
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
  int rc = statusOf(client_, st, error);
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
