#include "unitmodel.h"

#include <vector>

#include "nodejson.h"
#include "topics.h"

namespace fruexport {
namespace {

// Snapshots of this platform are a few levels deep; a bound keeps a hostile or broken
// reply from exhausting the stack.
constexpr int MAX_TREE_DEPTH = 64;

void collect(const vexad::NodeJson& node, bool inLocation, int depth,
             std::vector<std::pair<std::uint64_t, Unit>>& out) {
  if (!node.isNode() || depth > MAX_TREE_DEPTH) return;
  const std::string cls = node.cls();
  const auto handle = node.handle();
  if (inLocation && handle && !node.path().empty()) {
    Unit u;
    u.path = node.path();
    u.name = node.name();
    u.cls = cls;
    u.containerInfo = node.uint32Prop("ContainerInfo");
    out.emplace_back(*handle, std::move(u));
  }
  for (const vexad::NodeJson& c : node.children()) collect(c, cls == "location", depth + 1, out);
}

// The attribute `name` of an event, or nullptr.
const nlohmann::json* attr(const vexad::StreamElement& event, const char* name) {
  for (const auto& a : event.attrs)
    if (a.is_object() && a.contains("name") && a["name"] == name) return &a;
  return nullptr;
}

}  // namespace

void UnitModel::reset(const nlohmann::json& tree) {
  units_.clear();
  byPath_.clear();
  std::vector<std::pair<std::uint64_t, Unit>> found;
  collect(vexad::NodeJson(tree), false, 0, found);
  for (auto& [handle, unit] : found) {
    erasePath(unit.path);
    units_.erase(handle);
    byPath_[unit.path] = handle;
    units_[handle] = std::move(unit);
  }
}

void UnitModel::erasePath(const std::string& path) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  units_.erase(it->second);
  byPath_.erase(it);
}

void UnitModel::eraseBelow(const std::string& path) {
  const std::string prefix = path + "/";
  for (auto it = byPath_.lower_bound(prefix);
       it != byPath_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    units_.erase(it->second);
    it = byPath_.erase(it);
  }
}

bool UnitModel::apply(const vexad::StreamElement& event) {
  if (event.kind != vexad::StreamElement::Kind::TreeEvent) return false;
  const std::string& name = event.name;
  const bool added = name == "vexa-fru-added";
  if (!added && name != "vexa-fru-removed") return false;
  const nlohmann::json* fru = attr(event, "vexa-fru-handle");
  if (fru == nullptr || !fru->contains("value") || !(*fru)["value"].is_number_unsigned())
    return false;
  const std::uint64_t handle = (*fru)["value"].get<std::uint64_t>();
  const nlohmann::json* node = fru->contains("node") ? &(*fru)["node"] : nullptr;

  if (!added) {
    auto it = units_.find(handle);
    if (it == units_.end()) return false;
    const std::string path = it->second.path;
    byPath_.erase(path);
    units_.erase(it);
    // A removed unit takes whatever sits below it, whether or not its own events came.
    eraseBelow(path);
    return true;
  }
  // An added unit is described by the node its handle names at delivery.
  static const nlohmann::json none;
  const vexad::NodeJson described(node != nullptr ? *node : none);
  if (described.path().empty()) return false;
  Unit u;
  u.path = described.path();
  u.name = described.name();
  u.cls = described.cls();
  if (const nlohmann::json* ci = attr(event, "ContainerInfo");
      ci != nullptr && ci->contains("value") && (*ci)["value"].is_number_unsigned() &&
      (*ci)["value"].get<std::uint64_t>() <= 0xffffffffu)
    u.containerInfo = (*ci)["value"].get<std::uint32_t>();
  auto old = units_.find(handle);
  if (old != units_.end() && old->second == u) return false;
  if (old != units_.end()) {
    byPath_.erase(old->second.path);
    units_.erase(old);
  }
  // One unit per path: a newer node at the path replaces the older one.
  erasePath(u.path);
  byPath_[u.path] = handle;
  units_[handle] = std::move(u);
  return true;
}

std::string UnitModel::summaryPayload(const std::string& machine, const Cursor& at) const {
  nlohmann::json units = nlohmann::json::array();
  for (const auto& [path, handle] : byPath_) {
    const Unit& u = units_.at(handle);
    nlohmann::json j = {{"path", u.path}, {"name", u.name}, {"class", u.cls}, {"handle", handle}};
    if (u.containerInfo) j["container_info"] = *u.containerInfo;
    units.push_back(std::move(j));
  }
  nlohmann::json j = {{"schema", SCHEMA_VERSION}, {"machine", machine},
                      {"boot", at.boot},          {"seq", at.seq},
                      {"time", nowRfc3339()},     {"unit_count", units.size()},
                      {"units", std::move(units)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fruexport
