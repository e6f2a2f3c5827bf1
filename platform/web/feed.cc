#include "feed.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "Rfc3339.h"
#include "UnitKinds.h"
#include "chassis.h"
#include "nodejson.h"
#include "ptree.h"
#include "tmvtypes.h"
#include "vexadproto.h"

namespace fruweb {

using nlohmann::json;

namespace {

// Past this many remembered handles (units inserted and removed between two reads, whose
// handle no region read ever dropped), the feed starts afresh with a full reload.
constexpr std::size_t MAX_TRACKED_HANDLES = 20000;

int depthBelowChassis(const std::string& path) {
  const std::string prefix = std::string(CHASSIS_PATH) + "/";
  if (path.rfind(prefix, 0) != 0) return -1;
  int d = 1;
  for (std::size_t i = prefix.size(); i < path.size(); ++i) d += path[i] == '/';
  return d;
}

// The FRU nodes a sweep sees: down to the slot boards (depth 4 below the chassis), and
// down to the cards on slot-1 boards (depth 6).
bool swept(const std::string& path) {
  const int d = depthBelowChassis(path);
  if (d < 0) return false;
  if (d <= 4) return true;
  return d <= 6 && path.find("/exb/SB1/") != std::string::npos;
}

std::string signature(std::vector<FruNode> nodes) {
  std::string sig;
  std::sort(nodes.begin(), nodes.end(),
            [](const FruNode& a, const FruNode& b) { return a.path < b.path; });
  for (const FruNode& n : nodes)
    if (swept(n.path))
      sig += n.path + "#" + std::to_string(n.handle) + "=" + std::to_string(n.state) + ";";
  return sig;
}

using vexad::NodeJson;

const json* findChild(const json& node, const std::string& name) {
  for (const NodeJson& c : NodeJson(node).children())
    if (c.name() == name) return &c.raw();
  return nullptr;
}

// The FRU node in a location: the child with a container information word.
const json* fruOf(const json& loc) {
  for (const NodeJson& c : NodeJson(loc).children())
    if (c.hasProp("ContainerInfo")) return &c.raw();
  return nullptr;
}

json decodedInfo(const json& fru) {
  const auto word = NodeJson(fru).uint32Prop("ContainerInfo");
  return word ? decodeContainerInfo(*word) : json(nullptr);
}

}  // namespace

Feed::Feed(FeedOptions options, Hub& hub)
    : options_(std::move(options)), hub_(hub), client_(options_.door, options_.callTimeoutMs) {}

Feed::~Feed() {
  stop();
}

void Feed::start() {
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void Feed::stop() {
  if (!thread_.joinable()) return;
  {
    tmv::MutexLock lock(mu_);
    stop_ = true;
    stopCv_.notifyAll();
  }
  thread_.join();
}

void Feed::waitStop(int ms) {
  tmv::MutexLock lock(mu_);
  const auto deadline = tmv::CondVar::Clock::now() + std::chrono::milliseconds(ms);
  while (!stop_ && stopCv_.waitUntil(mu_, deadline)) {
  }
}

void Feed::lost(const std::string& error) {
  if (subscribed_) {
    std::string ignored;
    (void)client_.unsubscribe(watcher_, ignored);
  }
  subscribed_ = false;
  {
    tmv::MutexLock lock(mu_);
    connected_ = false;
  }
  hub_.status({{"vexad", "unreachable"}, {"door", client_.doorPath()}, {"error", error}});
}

bool Feed::subscribe() {
  // After a lost connection, resume where the feed stopped: vexad sends the events
  // missed meanwhile, or one resync notice when it no longer holds them (or restarted).
  const bool resume = loaded_;
  const vexad::VexadClient::Cursor at{cursor_.boot, cursor_.seq};
  vexad::VexadClient::Subscription sub;
  std::string error;
  if (int rc = client_.subscribe(resume ? &at : nullptr, sub, error); rc != 0) {
    lost(error);
    return false;
  }
  watcher_ = sub.watcher;
  subscribed_ = true;
  {
    tmv::MutexLock lock(mu_);
    connected_ = true;
  }
  hub_.status({{"vexad", "connected"}, {"door", client_.doorPath()}, {"boot", sub.boot}});
  if (resume) {
    // Power-offs during the gap posted nothing: compare every region with the tree.
    std::set<std::string> all(regionNames().begin(), regionNames().end());
    return refresh(all);
  }
  // The tree read after subscribing covers at least every event up to the subscription.
  cursor_ = {sub.boot, sub.lastSeq};
  return reloadAll("subscribed");
}

int Feed::readRegion(const std::string& name, json& tree, std::string& error) {
  {
    tmv::MutexLock lock(mu_);
    ++regionReads_;
  }
  json t;
  int rc = client_.snapshot(std::string(CHASSIS_PATH) + "/" + name, -1, t, error);
  if (rc == PTREE_ENODE_NOT_FOUND) {
    tree = nullptr;
    return 0;
  }
  if (rc == 0) tree = std::move(t);
  return rc;
}

void Feed::noteStates(const json& tree) {
  for (const FruNode& n : fruNodes(tree)) {
    // Seen powered off after its power-on: the next announcement is a power-on again.
    if (n.state != tmv::FRU_STATE_POWERED && announced_.erase(n.handle) != 0) added_[n.handle] = 1;
    // Seen by the feed, so its insertion has been announced, or soon will be.
    auto [it, fresh] = added_.try_emplace(n.handle, 1);
    (void)it;
    (void)fresh;
  }
}

json Feed::model(const std::string& name, const json& tree) {
  return buildRegion(name, tree, [this](std::uint64_t h) { return announced_.count(h) != 0; });
}

bool Feed::reloadAll(const std::string& reason) {
  std::map<std::string, json> trees;
  for (const std::string& name : regionNames()) {
    std::string error;
    json tree;
    if (readRegion(name, tree, error) != 0) {
      lost(error);
      return false;
    }
    trees[name] = std::move(tree);
  }
  added_.clear();
  announced_.clear();
  for (const auto& [name, tree] : trees)
    for (const FruNode& n : fruNodes(tree)) {
      added_[n.handle] = 1;
      if (n.state == tmv::FRU_STATE_POWERED) announced_.insert(n.handle);
    }
  std::vector<json> models;
  models_.clear();
  for (const auto& [name, tree] : trees) {
    models_[name] = model(name, tree);
    models.push_back(models_[name]);
  }
  signatures_.clear();
  for (const auto& [name, tree] : trees) signatures_[name] = signature(fruNodes(tree));
  {
    tmv::MutexLock lock(mu_);
    trees_ = std::move(trees);
    ++reloads_;
  }
  hub_.reset(cursor_, std::move(models), reason);
  loaded_ = true;
  return true;
}

bool Feed::refresh(const std::set<std::string>& names) {
  std::vector<json> changed;
  for (const std::string& name : names) {
    std::string error;
    json tree;
    if (readRegion(name, tree, error) != 0) {
      lost(error);
      return false;
    }
    noteStates(tree);
    json m = model(name, tree);
    signatures_[name] = signature(fruNodes(tree));
    {
      tmv::MutexLock lock(mu_);
      trees_[name] = std::move(tree);
    }
    if (models_[name] != m) {
      models_[name] = m;
      changed.push_back(std::move(m));
    }
  }
  hub_.regions(changed);
  return true;
}

bool Feed::sweep(std::set<std::string>& dirty) {
  {
    tmv::MutexLock lock(mu_);
    ++sweeps_;
  }
  std::string error;
  json top;
  if (int rc = client_.snapshot(CHASSIS_PATH, 4, top, error); rc != 0) {
    lost(error);
    return false;
  }
  std::map<std::string, std::vector<FruNode>> seen;
  for (const FruNode& n : fruNodes(top)) seen[regionOf(n.path)].push_back(n);
  // The cards sit below the slot-1 boards, deeper than the first snapshot reaches.
  for (const FruNode& n : fruNodes(top)) {
    const std::string region = regionOf(n.path);
    if (region.rfind("EXB", 0) != 0 || n.path.find("/exb/SB1/") == std::string::npos ||
        depthBelowChassis(n.path) != 4)
      continue;
    json board;
    int rc = client_.snapshot(n.path, 2, board, error);
    if (rc == PTREE_ENODE_NOT_FOUND) {
      dirty.insert(region);
      continue;
    }
    if (rc != 0) {
      lost(error);
      return false;
    }
    for (const FruNode& m : fruNodes(board))
      if (m.path != n.path) seen[region].push_back(m);
  }
  for (const std::string& name : regionNames())
    if (signature(seen[name]) != signatures_[name]) dirty.insert(name);
  return true;
}

void Feed::handle(const json& element, std::set<std::string>& dirty, bool& reload,
                  std::string& reason) {
  if (!element.is_object()) return;
  if (vexad::VexadClient::isResync(element)) {
    // The stream lost events for us: read everything again; the notice's position is
    // what the fresh read covers.
    cursor_ = {element.value("boot", cursor_.boot), element.value("seq", cursor_.seq)};
    reload = true;
    reason = element.value("reason", "resync");
    return;
  }
  if (element.contains("notice")) return;  // a notice of a kind this feed does not know
  cursor_ = {element.value("boot", cursor_.boot), element.value("seq", cursor_.seq + 1)};
  // A unit record: the view follows the tree events beside it; the record only keeps the
  // page's position gap-free.
  if (element.contains("record")) {
    hub_.event({{"seq", cursor_.seq},
                {"boot", cursor_.boot},
                {"time", element.value("time", tmv::nowRfc3339())},
                {"record", element.value("record", "")},
                {"name", ""},
                {"unit", ""},
                {"path", ""}});
    return;
  }
  {
    tmv::MutexLock lock(mu_);
    ++events_;
  }
  std::string path, cls, parentPath, fruName;
  std::uint64_t handle = 0;
  json info = nullptr;
  if (auto attrs = element.find("attrs"); attrs != element.end() && attrs->is_array()) {
    for (const json& a : *attrs) {
      if (!a.is_object()) continue;
      const std::string name = a.value("name", "");
      const json node = a.contains("node") && a["node"].is_object() ? a["node"] : json::object();
      if (name == "vexa-fru-handle") {
        handle = a.value("value", std::uint64_t{0});
        path = node.value("path", "");
        cls = node.value("class", "");
        fruName = node.value("name", "");
      } else if (name == "vexa-parent-handle") {
        parentPath = node.value("path", "");
      } else if (name == "ContainerInfo" && a.contains("value") &&
                 a["value"].is_number_unsigned()) {
        info = decodeContainerInfo(a["value"].get<std::uint32_t>());
      }
    }
  }
  // A removed node is detached (no path): it was its location's child.
  if (path.empty() && !parentPath.empty() && !fruName.empty()) path = parentPath + "/" + fruName;
  if (path.empty()) path = parentPath;
  const std::string ename = element.value("name", "");
  json ev = {{"seq", cursor_.seq},
             {"boot", cursor_.boot},
             {"time", element.contains("time") && element["time"].is_string()
                          ? element["time"].get<std::string>()
                          : tmv::nowRfc3339()},
             {"name", ename},
             {"unit", unitId(path)},
             {"path", path},
             {"class", cls},
             {"handle", handle}};
  if (!info.is_null()) ev["info"] = info;
  hub_.event(ev);

  if (ename == "vexa-fru-added" && handle != 0 && ++added_[handle] >= 2) announced_.insert(handle);
  if (ename == "vexa-fru-removed") {
    announced_.erase(handle);
    added_.erase(handle);
  }
  const std::string region = regionOf(path);
  if (region.empty()) {
    reload = true;  // something outside the chassis changed (a reset of the sub-tree)
    reason = "tree";
  } else {
    dirty.insert(region);
  }
}

void Feed::run() {
  using Clock = std::chrono::steady_clock;
  auto nextSweep = Clock::now();
  while (!stop_) {
    if (!subscribed_) {
      if (!subscribe()) {
        waitStop(options_.reconnectMs);
        continue;
      }
      nextSweep = Clock::now() + std::chrono::milliseconds(options_.sweepMs);
    }
    const auto untilSweep =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now());
    const int wait = std::clamp<int>(static_cast<int>(untilSweep.count()), 0, options_.sweepMs);
    vexad::VexadClient::Events got;
    std::string error;
    if (int rc = client_.poll(watcher_, wait, got, error); rc != 0) {
      lost(error);
      continue;
    }
    std::set<std::string> dirty;
    bool reload = false;
    std::string reason;
    for (const json& e : got.events) handle(e, dirty, reload, reason);
    if (added_.size() > MAX_TRACKED_HANDLES) {
      reload = true;
      reason = "handles";
    }
    if (reload) {
      (void)reloadAll(reason);
      continue;
    }
    if (Clock::now() >= nextSweep) {
      nextSweep = Clock::now() + std::chrono::milliseconds(options_.sweepMs);
      if (!sweep(dirty)) continue;
    }
    if (!dirty.empty()) (void)refresh(dirty);
  }
  if (subscribed_) {
    std::string ignored;
    (void)client_.unsubscribe(watcher_, ignored);
    subscribed_ = false;
  }
}

bool Feed::unitDetails(const std::string& id, json& out) const {
  const std::string region = regionOf(id);
  tmv::MutexLock lock(mu_);
  auto t = trees_.find(region);
  if (t == trees_.end()) return false;
  json result = {{"id", id},
                 {"loc", ""},
                 {"path", ""},
                 {"class", ""},
                 {"handle", nullptr},
                 {"props", json::array()},
                 {"locProps", json::array()},
                 {"info", nullptr},
                 {"modules", json::array()}};
  const json* loc = t->second.is_object() ? &t->second : nullptr;
  std::size_t pos = 0;
  bool first = true;
  while (loc != nullptr) {
    std::size_t end = id.find('/', pos);
    const std::string part =
        id.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!first) {
      const json* fru = fruOf(*loc);
      loc = fru ? findChild(*fru, part) : nullptr;
    } else if (NodeJson(*loc).name() != part) {
      loc = nullptr;
    }
    first = false;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (loc != nullptr) {
    const NodeJson l(*loc);
    result["loc"] = l.path();
    result["locProps"] = l.props();
    if (const json* f = fruOf(*loc)) {
      const NodeJson fru(*f);
      result["path"] = fru.path();
      result["class"] = fru.cls();
      result["handle"] = fru.handle().value_or(0);
      result["props"] = fru.props();
      result["info"] = decodedInfo(*f);
      for (const NodeJson& m : fru.children()) {
        const std::string slot = m.name();
        const json* mf = fruOf(m.raw());
        const char* kind = nullptr;
        for (const tmv::ModuleKind& k : tmv::moduleKinds())
          if (slot.rfind(k.prefix, 0) == 0) kind = k.prefix;
        if (kind == nullptr) continue;
        static const json none;
        const NodeJson module(mf ? *mf : none);
        result["modules"].push_back({{"slot", slot},
                                     {"present", mf != nullptr},
                                     {"path", module.path()},
                                     {"class", module.cls()},
                                     {"info", mf ? decodedInfo(*mf) : json(nullptr)}});
      }
    }
  } else {
    // Not in the tree now; still a place of the chassis when the page draws it.
    bool known = false;
    std::function<void(const json&)> look = [&](const json& u) {
      known = known || u.value("id", "") == id;
      if (u.contains("slots"))
        for (const json& s : u["slots"]) look(s);
    };
    json machine = hub_.machine(0);
    for (const json& r : machine["regions"])
      if (r.value("name", "") == region) look(r["unit"]);
    if (!known) return false;
  }
  out = std::move(result);
  out["events"] = hub_.eventsFor(id, 50);
  return true;
}

json Feed::stats() const {
  tmv::MutexLock lock(mu_);
  return {{"vexad", connected_ ? "connected" : "unreachable"},
          {"door", client_.doorPath()},
          {"reloads", reloads_},
          {"region_reads", regionReads_},
          {"sweeps", sweeps_},
          {"events", events_}};
}

}  // namespace fruweb
