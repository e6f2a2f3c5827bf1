#include "feed.h"

#include <algorithm>
#include <chrono>
#include <functional>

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

class VexadSource : public FeedSource {
 public:
  VexadSource(const std::string& door, int callTimeoutMs) : client_(door, callTimeoutMs) {}
  int subscribe(const Cursor* after, vexad::VexadClient::Subscription& out,
                std::string& error) override {
    return client_.subscribe(after, out, error);
  }
  int poll(unsigned watcher, int timeoutMs, std::vector<json>& out, std::string& error) override {
    vexad::VexadClient::Events got;
    const int rc = client_.poll(watcher, timeoutMs, got, error);
    if (rc == 0) out = std::move(got.events);
    return rc;
  }
  int unsubscribe(unsigned watcher, std::string& error) override {
    return client_.unsubscribe(watcher, error);
  }
  int snapshot(const std::string& path, int depth, json& tree, std::string& error) override {
    return client_.snapshot(path, depth, tree, error);
  }
  int status(json& out, std::string& error) override { return client_.status(out, error); }
  std::string where() const override { return client_.doorPath(); }

 private:
  const vexad::VexadClient client_;  // thread-safe: each call its own connection
};

// The page's form of a unit record or a rebuild's begin or end.
json recordJson(const vexad::StreamElement& e) {
  json r = {{"seq", e.at.seq}, {"boot", e.at.boot}, {"time", e.time}};
  switch (e.kind) {
    case vexad::StreamElement::Kind::Unit: {
      json cause = {{"type", e.causeType}};
      if (!e.causeMethod.empty()) cause["method"] = e.causeMethod;
      if (!e.reason.empty()) cause["reason"] = e.reason;
      r.update({{"record", "unit"},
                {"change", e.change},
                {"unit", unitId(e.location)},
                {"path", e.path},
                {"location", e.location},
                {"kind", e.unitKind},
                {"container_info", e.containerInfo},
                {"old_state", e.oldState},
                {"new_state", e.newState},
                {"events", e.events},
                {"cause", std::move(cause)}});
      break;
    }
    case vexad::StreamElement::Kind::RebuildBegin:
      r.update({{"record", "rebuild-begin"}, {"reason", e.reason}, {"unit", ""}});
      break;
    case vexad::StreamElement::Kind::RebuildEnd:
      r.update({{"record", "rebuild-end"},
                {"reason", e.reason},
                {"unit", ""},
                {"units", e.units},
                {"modules", e.modules}});
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

std::unique_ptr<FeedSource> vexadSource(const std::string& door, int callTimeoutMs) {
  return std::make_unique<VexadSource>(door, callTimeoutMs);
}

Feed::Feed(FeedOptions options, Hub& hub, std::unique_ptr<FeedSource> source)
    : options_(std::move(options)),
      hub_(hub),
      source_(source ? std::move(source) : vexadSource(options_.door, options_.callTimeoutMs)) {}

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
    (void)source_->unsubscribe(watcher_, ignored);
  }
  subscribed_ = false;
  {
    tmv::MutexLock lock(mu_);
    connected_ = false;
  }
  hub_.status({{"vexad", "unreachable"}, {"door", source_->where()}, {"error", error}});
}

bool Feed::subscribe() {
  // After a lost connection, resume where the feed stopped: vexad sends the elements
  // missed meanwhile (power-offs included: they are unit records), or one resync notice
  // when it no longer holds them (or restarted).
  const bool resume = loaded_;
  vexad::VexadClient::Subscription sub;
  std::string error;
  if (int rc = source_->subscribe(resume ? &cursor_ : nullptr, sub, error); rc != 0) {
    lost(error);
    return false;
  }
  watcher_ = sub.watcher;
  subscribed_ = true;
  {
    tmv::MutexLock lock(mu_);
    connected_ = true;
  }
  hub_.status({{"vexad", "connected"}, {"door", source_->where()}, {"boot", sub.boot}});
  if (!resume) {
    // The tree read after subscribing covers at least every event up to the subscription.
    cursor_ = {sub.boot, sub.lastSeq};
    reloadDue_ = "subscribed";
  }
  // What the lost connection left unread is read now.
  return catchUp();
}

bool Feed::catchUp() {
  if (!reloadDue_.empty()) {
    if (!reloadAll(reloadDue_)) return false;
  } else if (unreadAll_) {
    if (!refreshAll()) return false;
  } else if (!unread_.empty()) {
    if (!refresh(unread_)) return false;
  }
  reloadDue_.clear();
  unreadAll_ = false;
  unread_.clear();
  return true;
}

int Feed::readRegion(const std::string& name, json& tree, std::string& error) {
  {
    tmv::MutexLock lock(mu_);
    ++regionReads_;
  }
  json t;
  int rc = source_->snapshot(std::string(CHASSIS_PATH) + "/" + name, -1, t, error);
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
  {
    tmv::MutexLock lock(mu_);
    trees_ = std::move(trees);
    treesRead_ = true;
    ++reloads_;
    position_ = cursor_;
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

bool Feed::refreshAll() {
  const std::set<std::string> all(regionNames().begin(), regionNames().end());
  if (!refresh(all)) return false;
  // The tree was replaced (a rebuild): the handles of the nodes it took away are gone
  // for good.
  std::set<std::uint64_t> live;
  {
    tmv::MutexLock lock(mu_);
    for (const auto& [name, tree] : trees_)
      for (const FruNode& n : fruNodes(tree)) live.insert(n.handle);
  }
  std::erase_if(added_, [&](const auto& kv) { return live.count(kv.first) == 0; });
  std::erase_if(announced_, [&](std::uint64_t h) { return live.count(h) == 0; });
  return true;
}

void Feed::handle(const json& element, std::set<std::string>& dirty, bool& all, bool& reload,
                  std::string& reason) {
  vexad::StreamElement e;
  std::string error;
  if (!vexad::decodeStreamElement(element, e, error)) {
    // An element of a kind this fruweb does not know (a newer vexad), or one vexad would
    // not write: skipped and counted; the position still moves past it when it has one.
    if (auto seq = element.find("seq"); element.is_object() && !element.contains("notice") &&
                                        seq != element.end() && seq->is_number_unsigned() &&
                                        seq->get<std::uint64_t>() > cursor_.seq)
      cursor_.seq = seq->get<std::uint64_t>();
    tmv::MutexLock lock(mu_);
    ++skipped_;
    return;
  }
  if (e.kind == vexad::StreamElement::Kind::Resync) {
    // The stream lost elements for us: read everything again; the notice's position is
    // what the fresh read covers.
    cursor_ = e.at;
    reload = true;
    reason = e.reason;
    tmv::MutexLock lock(mu_);
    ++resyncs_[e.reason];
    return;
  }
  cursor_ = e.at;
  if (e.kind == vexad::StreamElement::Kind::TreeEvent)
    treeEvent(e, dirty, all);
  else
    record(e, dirty);
}

void Feed::record(const vexad::StreamElement& e, std::set<std::string>& dirty) {
  {
    tmv::MutexLock lock(mu_);
    ++records_;
  }
  hub_.event(recordJson(e));
  if (e.kind != vexad::StreamElement::Kind::Unit) return;
  // A power-off or a failed build posts no tree event: the record is what says the
  // region changed.
  const std::string region = regionOf(e.location.empty() ? e.path : e.location);
  if (!region.empty()) dirty.insert(region);
}

void Feed::treeEvent(const vexad::StreamElement& e, std::set<std::string>& dirty, bool& all) {
  {
    tmv::MutexLock lock(mu_);
    ++events_;
  }
  std::string path, cls, parentPath, fruName;
  std::uint64_t handle = 0;
  std::optional<std::uint32_t> info;
  for (const json& a : e.attrs) {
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
    } else if (name == "ContainerInfo" && a.contains("value") && a["value"].is_number_unsigned() &&
               a["value"].get<std::uint64_t>() <= UINT32_MAX) {
      info = a["value"].get<std::uint32_t>();
    }
  }
  // A removed node is detached (no path): it was its location's child.
  if (path.empty() && !parentPath.empty() && !fruName.empty()) path = parentPath + "/" + fruName;
  if (path.empty()) path = parentPath;
  json ev = {{"seq", e.at.seq},      {"boot", e.at.boot}, {"time", e.time}, {"name", e.name},
             {"unit", unitId(path)}, {"path", path},      {"class", cls},   {"handle", handle}};
  if (info) {
    ev["container_info"] = *info;
    ev["decoded"] = decodeContainerInfo(*info);
  }
  hub_.event(ev);

  if (e.name == "vexa-fru-added" && handle != 0 && ++added_[handle] >= 2) announced_.insert(handle);
  if (e.name == "vexa-fru-removed") {
    announced_.erase(handle);
    added_.erase(handle);
  }
  // A node detached with its parent (a module of a pulled board) has no path left: the
  // unit's own event and its record name the region.
  if (path.empty()) return;
  const std::string region = regionOf(path);
  if (region.empty())
    all = true;  // something outside the chassis changed (the rebuild replaced the tree)
  else
    dirty.insert(region);
}

void Feed::run() {
  while (!stop_) {
    if (!subscribed_) {
      if (!subscribe()) waitStop(options_.reconnectMs);
      continue;
    }
    std::vector<json> got;
    std::string error;
    if (int rc = source_->poll(watcher_, options_.pollMs, got, error); rc != 0) {
      lost(error);
      continue;
    }
    std::set<std::string> dirty;
    bool all = false, reload = false;
    std::string reason;
    for (const json& e : got) handle(e, dirty, all, reload, reason);
    if (added_.size() > MAX_TRACKED_HANDLES) {
      reload = true;
      reason = "handles";
    }
    // Kept until read: a read that fails (vexad went away) is done after resubscribing,
    // since the resumed stream will not bring these elements again.
    if (reload) reloadDue_ = reason;
    unreadAll_ = unreadAll_ || all;
    unread_.insert(dirty.begin(), dirty.end());
    (void)catchUp();
    tmv::MutexLock lock(mu_);
    position_ = cursor_;
  }
  if (subscribed_) {
    std::string ignored;
    (void)source_->unsubscribe(watcher_, ignored);
    subscribed_ = false;
  }
}

Feed::Lookup Feed::unitDetails(const std::string& id, json& out) const {
  const std::string region = regionOf(id);
  // A name no chassis has is answered at once, read or not.
  std::vector<std::string> slot;
  for (std::size_t pos = 0; pos <= id.size();) {
    const std::size_t end = std::min(id.find('/', pos), id.size());
    slot.push_back(id.substr(pos, end - pos));
    pos = end + 1;
  }
  if (tmv::unitKindOfSlot(slot) == nullptr) return Lookup::NOT_IN_CHASSIS;
  tmv::MutexLock lock(mu_);
  if (!treesRead_) return Lookup::NOT_READ_YET;
  auto t = trees_.find(region);
  if (t == trees_.end()) return Lookup::NOT_IN_CHASSIS;
  json result = {{"id", id},
                 {"loc", ""},
                 {"path", ""},
                 {"class", ""},
                 {"handle", nullptr},
                 {"props", json::array()},
                 {"loc_props", json::array()},
                 {"container_info", nullptr},
                 {"decoded", nullptr},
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
    result["loc_props"] = l.props();
    if (const json* f = fruOf(*loc)) {
      const NodeJson fru(*f);
      result["path"] = fru.path();
      result["class"] = fru.cls();
      result["handle"] = fru.handle().value_or(0);
      result["props"] = fru.props();
      result["container_info"] = fru.uint32Prop("ContainerInfo").value_or(0);
      result["decoded"] = decodedInfo(*f);
      for (const NodeJson& m : fru.children()) {
        const std::string slot = m.name();
        const json* mf = fruOf(m.raw());
        const char* kind = nullptr;
        for (const tmv::ModuleKind& k : tmv::moduleKinds())
          if (slot.rfind(k.prefix, 0) == 0) kind = k.prefix;
        if (kind == nullptr) continue;
        static const json none;
        const NodeJson module(mf ? *mf : none);
        result["modules"].push_back(
            {{"slot", slot},
             {"present", mf != nullptr},
             {"path", module.path()},
             {"class", module.cls()},
             {"container_info",
              mf ? json(module.uint32Prop("ContainerInfo").value_or(0)) : json(nullptr)},
             {"decoded", mf ? decodedInfo(*mf) : json(nullptr)}});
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
    if (!known) return Lookup::NOT_IN_CHASSIS;
  }
  out = std::move(result);
  out["events"] = hub_.eventsFor(id, 50);
  return Lookup::FOUND;
}

json Feed::stats() const {
  tmv::MutexLock lock(mu_);
  return {{"vexad", connected_ ? "connected" : "unreachable"},
          {"door", source_->where()},
          {"reloads", reloads_},
          {"region_reads", regionReads_},
          {"events", events_},
          {"records", records_},
          {"skipped", skipped_},
          {"resyncs", resyncs_},
          {"boot", position_.boot},
          {"seq", position_.seq}};
}

std::optional<std::uint64_t> Feed::lag() const {
  json status;
  std::string error;
  if (source_->status(status, error) != 0 || !status.is_object()) return std::nullopt;
  const auto last = status.find("last_seq");
  const auto boot = status.find("boot");
  if (last == status.end() || !last->is_number_unsigned() || boot == status.end() ||
      !boot->is_string())
    return std::nullopt;
  tmv::MutexLock lock(mu_);
  if (*boot != position_.boot) return std::nullopt;
  const std::uint64_t l = last->get<std::uint64_t>();
  return l > position_.seq ? l - position_.seq : 0;
}

}  // namespace fruweb
