/*
 * Turns the device tree's JSON into the chassis view the page draws: regions, the units nested in
 * them, their state, type and module counts. buildRegion hands a region's location node to
 * buildUnit, which takes the FRU found there, counts its modules and calls itself for the slots
 * below; absentUnit supplies the common shape wherever nothing is plugged in. In the tree,
 * location nodes and FRU nodes alternate, and both the recursion and unitId rely on that. Apart
 * from the constant list of region names, nothing is kept between calls.
 */
#include "chassis.h"

#include <cstdio>
#include <map>
#include <optional>

#include "ContainerLayout.h"
#include "ContainerNum.h"
#include "TMVComponent.h"
#include "UnitKinds.h"
#include "nodejson.h"
#include "tmvtypes.h"

namespace fruweb {
namespace {

using nlohmann::json;

using vexad::NodeJson;

// A FRU node is one with a container information word; a location node has none.
bool isFru(const NodeJson& node) {
  return node.hasProp("ContainerInfo");
}

// The first matching prefix in table order wins, so a prefix that begins another one must come
// after it. Null means the location is a slot and not a module.
const char* moduleKind(const std::string& locName) {
  for (const tmv::ModuleKind& k : tmv::moduleKinds())
    if (locName.rfind(k.prefix, 0) == 0) return k.name;
  return nullptr;
}

// Units the hardware always has below a present or absent region unit.
std::vector<std::string> expectedSlots(const std::string& id) {
  // The test for '/' restricts this to the region itself: "EXB3" gives SB0 and SB1, "EXB3/SB0"
  // gives nothing. That also ends absentUnit's recursion.
  if (id.rfind("EXB", 0) == 0 && id.find('/') == std::string::npos) return {"SB0", "SB1"};
  if (id.rfind("CSB", 0) == 0 && id.find('/') == std::string::npos) return {"SC", "SCPER"};
  return {};
}

std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
  return buf;
}

// Sets every key a unit has, so that present and absent units have the same shape; buildUnit
// starts from this object and overwrites what it knows. For "EXB3" the slots come out as
// "EXB3/SB0" and "EXB3/SB1", both absent.
json absentUnit(const std::string& id, const std::string& slot, const std::string& loc) {
  json u = {{"id", id},
            {"slot", slot},
            {"state", "absent"},
            {"loc", loc},
            {"path", ""},
            {"class", ""},
            {"title", ""},
            {"container_info", nullptr},
            {"type", nullptr},
            {"type_name", ""},
            {"modules", json::array()},
            {"slots", json::array()}};
  // An absent unit's children have no location node either.
  for (const std::string& s : expectedSlots(id))
    u["slots"].push_back(absentUnit(id + "/" + s, s, ""));
  return u;
}

// `loc` is the location node and the unit is the first FRU node among its children; later ones are
// not looked at. `id` grows by one location name per level, as in "EXB3/SB0".
json buildUnit(const NodeJson* loc, const std::string& id, const std::string& slot,
               const AnnouncedFn& announced) {
  const std::string locPath = loc ? loc->path() : "";
  std::optional<NodeJson> found;
  if (loc)
    for (const NodeJson& c : loc->children())
      if (isFru(c)) {
        found = c;
        break;
      }
  if (!found) return absentUnit(id, slot, locPath);
  const NodeJson& fru = *found;

  json u = absentUnit(id, slot, locPath);
  // absentUnit has already put in the expected slots as absent; they are cleared here and those
  // the tree does not show are added again at the end, otherwise a present SB0 would be listed
  // twice.
  u["slots"] = json::array();
  u["path"] = fru.path();
  u["class"] = fru.cls();
  u["title"] = fru.stringProp("Description").value_or(fru.name());
  // A node without STATE compares unequal and so counts as off.
  const bool powered = fru.intProp("STATE") == tmv::FRU_STATE_POWERED;
  const std::uint64_t handle = fru.handle().value_or(0);
  // Pending is a powered unit whose handle `announced` does not confirm; with no `announced`
  // function every powered unit is pending.
  u["state"] =
      stateName(!powered ? UnitState::Off
                         : (announced && announced(handle) ? UnitState::On : UnitState::Pending));
  // The raw word is shown even when it does not decode; the type then stays null.
  if (const auto word = fru.uint32Prop("ContainerInfo")) {
    u["container_info"] = *word;
    json d = decodeContainerInfo(*word);
    if (d.value("valid", false)) {
      u["type"] = d["type"];
      u["type_name"] = d["type_name"];
    }
  }

  // Modules counted by kind in the order they first appear; other locations are slots.
  std::vector<std::pair<std::string, std::pair<int, int>>> modules;
  // A child is a module location, another location (a slot), or a FRU node directly below this
  // one, which is passed over.
  for (const NodeJson& c : fru.children()) {
    const std::string name = c.name();
    if (const char* kind = moduleKind(name)) {
      bool present = false;
      for (const NodeJson& m : c.children()) present = present || isFru(m);
      // A linear search keeps the order of first appearance, which a map would lose; there are
      // only a few kinds.
      auto it = modules.begin();
      while (it != modules.end() && it->first != kind) ++it;
      if (it == modules.end()) it = modules.insert(modules.end(), {kind, {0, 0}});
      // `present` adds 0 or 1: four locations of one kind with three filled end as present 3,
      // total 4.
      it->second.first += present;
      it->second.second += 1;
    } else if (!isFru(c)) {
      u["slots"].push_back(buildUnit(&c, id + "/" + name, name, announced));
    }
  }
  for (const auto& [kind, counts] : modules)
    u["modules"].push_back({{"kind", kind}, {"present", counts.first}, {"total", counts.second}});
  // A board slot with no location node in the tree still appears: an expander that shows only SB0
  // gets an absent SB1 after it, with an empty `loc`.
  for (const std::string& s : expectedSlots(id)) {
    bool have = false;
    for (const json& x : u["slots"]) have = have || x["slot"] == s;
    if (!have) u["slots"].push_back(absentUnit(id + "/" + s, s, ""));
  }
  return u;
}

// Lists a FRU before those below it, and goes on through location nodes without listing them. A
// missing handle or STATE is given as 0.
void collect(const NodeJson& node, std::vector<FruNode>& out) {
  if (!node.isNode()) return;
  if (isFru(node))
    out.push_back({node.path(), node.handle().value_or(0),
                   static_cast<int>(node.intProp("STATE").value_or(0))});
  for (const NodeJson& c : node.children()) collect(c, out);
}

// A container number's fields as the layout reads them. The numbers shown are those of
// valid words and their parents; one the layout does not know keeps kind "unknown".
json numberJson(unsigned short number) {
  tmv::layout::Address a;
  const bool known = tmv::layout::addressOfNumber(number, a);
  return {{"number", number},
          {"number_hex", hex(number, 4)},
          {"kind", known ? tmv::layout::kindName(a.kind) : "unknown"},
          {"unit", a.unit},
          {"index", a.index}};
}

}  // namespace

// Built on the first call and constant after, so the reference stays valid. The limits come from
// the tmv constants: with N fan trays the names run from FT0 to FT(N-1).
const std::vector<std::string>& regionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < tmv::MAX_FAN_TRAYS; ++i) n.push_back("FT" + std::to_string(i));
    for (int i = 0; i < tmv::MAX_POWER_SUPPLIES; ++i) n.push_back("PS" + std::to_string(i));
    for (int i = 0; i < tmv::MAX_CSBS; ++i) n.push_back("CSB" + std::to_string(i));
    n.push_back("CP");
    for (int i = 0; i < tmv::MAX_EXP_BOARDS; ++i) n.push_back("EXB" + std::to_string(i));
    return n;
  }();
  return names;
}

const char* stateName(UnitState state) {
  // There is no default case, so that a compiler can warn when a state is added; the return at the
  // end serves values outside the enumeration.
  switch (state) {
    case UnitState::Absent:
      return "absent";
    case UnitState::Off:
      return "off";
    case UnitState::Pending:
      return "pending";
    case UnitState::On:
      return "on";
  }
  return "absent";
}

// Any name that matches none of the prefixes is taken for an expander. A `tree` that is no node
// gives an absent unit with an empty location path, so a region the tree lacks can still be drawn.
json buildRegion(const std::string& name, const json& tree, const AnnouncedFn& announced) {
  std::string kind = "exb";
  if (name.rfind("FT", 0) == 0)
    kind = "fantray";
  else if (name.rfind("PS", 0) == 0)
    kind = "ps";
  else if (name.rfind("CSB", 0) == 0)
    kind = "csb";
  else if (name == "CP")
    kind = "centerplane";
  const NodeJson loc(tree);
  json unit = loc.isNode() ? buildUnit(&loc, name, name, announced) : absentUnit(name, name, "");
  return {{"name", name}, {"kind", kind}, {"unit", std::move(unit)}};
}

// The two tables run in different directions: classes lead from class to title, modules from kind
// name to the location prefix that moduleKind matches.
json pageNames() {
  json classes = json::object();
  for (const tmv::UnitClassTitle& t : tmv::unitClassTitles()) classes[t.cls] = t.title;
  json modules = json::object();
  for (const tmv::ModuleKind& k : tmv::moduleKinds()) modules[k.name] = k.prefix;
  return {{"classes", std::move(classes)}, {"modules", std::move(modules)}};
}

std::vector<FruNode> fruNodes(const json& tree) {
  std::vector<FruNode> out;
  collect(NodeJson(tree), out);
  return out;
}

// Keeps the location names of a path and drops the FRU names between them: below the chassis,
// "EXB3/x/SB0/y" gives "EXB3/SB0", the same id buildUnit forms. A path that is not below the
// chassis gives an empty string.
std::string unitId(const std::string& path) {
  const std::string prefix = std::string(CHASSIS_PATH) + "/";
  if (path.rfind(prefix, 0) != 0) return "";
  std::string id;
  std::size_t pos = prefix.size();
  for (int i = 0; pos <= path.size(); ++i) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    // Even positions are locations. An empty segment adds nothing but still counts as a position.
    if (i % 2 == 0 && end > pos) id += (id.empty() ? "" : "/") + path.substr(pos, end - pos);
    pos = end + 1;
  }
  return id;
}

// A leading '/' marks a path, anything else is taken as an id. Both "EXB3/SB0" and a path below
// EXB3 give "EXB3"; a path outside the chassis gives an empty string.
std::string regionOf(const std::string& idOrPath) {
  std::string id = idOrPath.rfind("/", 0) == 0 ? unitId(idOrPath) : idOrPath;
  return id.substr(0, id.find('/'));
}

std::string typeName(int typeCode) {
  switch (typeCode) {
    case tmv::TYPE_CPU:
      return "CPU board";
    case tmv::TYPE_HPCI:
      return "hPCI board";
    case tmv::TYPE_V2HPCIX:
      return "V2 hPCI-X board";
    case tmv::TYPE_MCPU:
      return "MCPU board";
    case tmv::TYPE_WPCI:
      return "wPCI board";
    case tmv::TYPE_HPCIX:
      return "hPCI-X board";
    case tmv::TYPE_EXB:
      return "expander board";
    case tmv::TYPE_CSB:
      return "CSB board";
    case tmv::TYPE_SC:
      return "system controller";
    case tmv::TYPE_FANTRAY:
      return "fan tray";
    case tmv::TYPE_SCPER:
      return "SC peripheral board";
    case tmv::TYPE_CENTERPLANE:
      return "centerplane";
    case tmv::TYPE_PS_A:
      return "power supply (model A)";
    case tmv::TYPE_PS_B:
      return "power supply (model B)";
    case tmv::TYPE_NONE:
      return "not determined";
    case tmv::TYPE_DIMM:
      return "DIMM";
    case tmv::TYPE_ECACHE:
      return "E-cache module";
    case tmv::TYPE_MEZZ:
      return "hPCI mezzanine";
    case tmv::TYPE_MEZZX:
      return "hPCI-X mezzanine";
    case tmv::TYPE_WCIDIMM:
      return "WCI DIMM";
    case tmv::TYPE_CDCDIMM:
      return "CDC DIMM";
    case tmv::TYPE_C3V:
      return "3V cassette";
    case tmv::TYPE_C5V:
      return "5V cassette";
    case tmv::TYPE_C3VX:
      return "3V PCI-X cassette";
    case tmv::TYPE_PAROLI:
      return "Paroli card";
    default:
      // An unlisted code keeps its number in the text, so it can still be told apart on the page.
      return "type " + std::to_string(typeCode);
  }
}

// An invalid word yields just `hex` and `valid`; callers must test `valid` before they read any
// other key, as buildUnit does.
json decodeContainerInfo(std::uint32_t info) {
  json out = {{"hex", hex(info, 8)}, {"valid", false}};
  ContainerNum cn;
  TMVComponent component(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  unsigned short number = 0;
  // Both steps must succeed: the first fills `component`, the second the container number that the
  // fields below and the parent are worked out from.
  if (cn.getTMVComponent(info, component) != tmv::SUCCESS ||
      cn.calcContainerNum(info, number) != tmv::SUCCESS)
    return out;
  out["valid"] = true;
  out["type"] = component.typeCode;
  out["type_name"] = typeName(component.typeCode);
  // Merged into the same object, so the word's own number fields stand beside `type`, while those
  // of the parent are nested under `parent`.
  out.update(numberJson(number));
  out["slot"] = component.slotID();
  out["component"] = component.msgString();
  const unsigned short parent = cn.getParentContainerNum(number);
  // A parent number of 0 means there is none and is shown as null.
  out["parent"] = parent != 0 ? numberJson(parent) : json(nullptr);
  return out;
}

}  // namespace fruweb
