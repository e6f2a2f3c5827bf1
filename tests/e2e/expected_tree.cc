/*
 * Keeps a model of the simulated machine and checks a JSON snapshot of the tree against it. The
 * constructor lists the units and sub-FRUs and works out, from path prefixes alone, which unit
 * each location node and sub-FRU depends on. The event methods then only flip flags in states_,
 * keyed by FRU path. compare() derives from those flags which nodes must exist and with what
 * values, then sweeps the snapshot for nodes that nothing accounts for. A test must therefore
 * apply each event to the model before it compares.
 */
#include "expected_tree.h"

#include <algorithm>

#include "ContainerNum.h"
#include "Machine.h"

namespace e2e {
namespace {

// Cuts the last path component: "/a/b" gives "/a", and "/a" gives "". A path without a slash comes
// back unchanged, so a loop that climbs with this needs its own stop.
std::string locOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// True when `path` lies strictly below the node at `top`.
bool below(const std::string& path, const std::string& top) {
  // The slash test keeps siblings with a common prefix apart: "/a/b10" starts with "/a/b1" but
  // does not lie below it.
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         path[top.size()] == '/';
}

std::string hex(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

const char* slot1Word(tmv::TMVComponentType_t t) {
  switch (t) {
    case tmv::TYPE_HPCI:
      return "hpci";
    case tmv::TYPE_V2HPCIX:
      return "v2hpcix";
    case tmv::TYPE_MCPU:
      return "mcpu";
    case tmv::TYPE_WPCI:
      return "wpci";
    case tmv::TYPE_HPCIX:
      return "hpcix";
    default:
      return "?";
  }
}

}  // namespace

std::vector<std::string> unitWords(const TMVComponent& c) {
  const std::string n = std::to_string(c.number);
  switch (c.location) {
    case tmv::LOC_FT:
      return {"fantray", n};
    case tmv::LOC_PS:
      return {"ps", n};
    case tmv::LOC_CSB:
      return {"csb", n};
    case tmv::LOC_SC:
      return {"sc", n};
    case tmv::LOC_SCPER:
      return {"scper", n};
    case tmv::LOC_EXB:
      return {"exb", n};
    case tmv::LOC_SLOT0:
      return {"slot0", n};
    case tmv::LOC_SLOT1:
      // Cards share LOC_SLOT1 with the boards that carry them, so the card types must be tested
      // before the board form is returned. A card is named by its position and by its board's
      // type, taken from parentType.
      if (c.typeCode == tmv::TYPE_PAROLI)
        return {"paroli", n, std::to_string(c.unitIndex), "on", slot1Word(c.parentType)};
      if (c.typeCode == tmv::TYPE_C3V || c.typeCode == tmv::TYPE_C5V ||
          c.typeCode == tmv::TYPE_C3VX)
        return {"cassette",
                n,
                c.typeCode == tmv::TYPE_C3V   ? "c3v"
                : c.typeCode == tmv::TYPE_C5V ? "c5v"
                                              : "c3vx",
                std::to_string(c.unitIndex),
                "on",
                slot1Word(c.parentType)};
      return {"slot1", n, slot1Word(c.typeCode)};
    default:
      return {"?"};
  }
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

MachineModel::MachineModel() {
  for (const TMVComponent& c : tmv::machineComponents()) {
    Entry e{c, tmv::isUnit(c), c.vexaFruPath(), locOf(c.vexaFruPath()), "", ""};
    if (e.isUnit) {
      units_.push_back(c);
      states_[e.fruPath] = UnitState{};
    }
    entries_.push_back(e);
  }
  TMVComponent cp = tmv::centerplaneComponent();
  centerplanePath_ = cp.vexaFruPath();
  entries_.push_back(Entry{cp, false, centerplanePath_, locOf(centerplanePath_), "", ""});
  // The unit whose file makes a location node is the deepest unit above it; a sub-FRU's
  // board is the deepest unit above its own node.
  for (Entry& e : entries_) {
    // This needs states_ complete, hence a second pass. All matching paths are prefixes of the
    // same path, so the longest is the deepest. With no match the string stays empty, which
    // compare() reads for creator as a node of the root file.
    for (const auto& [path, st] : states_) {
      if (below(e.locPath, path) && path.size() > e.creator.size()) e.creator = path;
      if (!e.isUnit && below(e.fruPath, path) && path.size() > e.board.size()) e.board = path;
    }
  }
}

std::vector<TMVComponent> MachineModel::descendants(const TMVComponent& unit) const {
  std::vector<TMVComponent> out;
  const std::string top = unit.vexaFruPath();
  for (const TMVComponent& u : units_)
    if (below(u.vexaFruPath(), top)) out.push_back(u);
  return out;
}

std::vector<TMVComponent> MachineModel::subFRUs(const TMVComponent& unit) const {
  std::vector<TMVComponent> out;
  const std::string top = unit.vexaFruPath();
  for (const Entry& e : entries_)
    if (!e.isUnit && e.board == top && e.fruPath != centerplanePath_) out.push_back(e.component);
  return out;
}

std::optional<TMVComponent> MachineModel::find(tmv::TMVComponentLocation_t location, int number,
                                               tmv::TMVComponentType_t type, int unitIndex) const {
  // TYPE_NONE and a negative unitIndex match anything, so a loose query returns the first hit in
  // machine order.
  for (const TMVComponent& u : units_) {
    if (u.location != location || u.number != number) continue;
    if (type != tmv::TYPE_NONE && u.typeCode != type) continue;
    if (unitIndex >= 0 && u.unitIndex != unitIndex) continue;
    return u;
  }
  return std::nullopt;
}

const MachineModel::UnitState& MachineModel::state(const std::string& fruPath) const {
  // Throws std::out_of_range for a path that is not a unit of this machine, as the event methods
  // do through their own at() calls.
  return states_.at(fruPath);
}

bool MachineModel::known(const TMVComponent& unit) const {
  return state(unit.vexaFruPath()).known;
}

bool MachineModel::powered(const TMVComponent& unit) const {
  return state(unit.vexaFruPath()).powered;
}

static bool isCard(const TMVComponent& c) {
  // Every type code from TYPE_C3V through TYPE_PAROLI counts as a card, so the order of the
  // enumerators matters here.
  return c.location == tmv::LOC_SLOT1 && c.typeCode >= tmv::TYPE_C3V &&
         c.typeCode <= tmv::TYPE_PAROLI;
}

void MachineModel::insert(const TMVComponent& unit) {
  UnitState& s = states_.at(unit.vexaFruPath());
  s.known = true;
  // known must already be set, because powerOn() ignores an unknown unit. Units below this one are
  // not brought back; each needs its own insert().
  if (isCard(unit) || s.hardwarePowered) powerOn(unit);
}

void MachineModel::remove(const TMVComponent& unit) {
  // hardwarePowered is left alone, so a unit that went away with its parent is powered again by
  // its own insert() unless setHardwarePower() said otherwise.
  for (const TMVComponent& d : descendants(unit)) {
    states_.at(d.vexaFruPath()).known = false;
    states_.at(d.vexaFruPath()).powered = false;
  }
  UnitState& s = states_.at(unit.vexaFruPath());
  s.known = false;
  s.powered = false;
}

void MachineModel::powerOn(const TMVComponent& unit) {
  UnitState& s = states_.at(unit.vexaFruPath());
  if (!s.known) return;
  s.powered = true;
  // This latches: powering off or removing a CSB does not clear it, only reset() does.
  if (unit.location == tmv::LOC_CSB) centerplanePowered_ = true;
}

void MachineModel::powerOff(const TMVComponent& unit) {
  // The unit stays known, so its node is still expected, with "STATE" 0, while its sub-FRUs become
  // absent. Units below it keep their own flags.
  states_.at(unit.vexaFruPath()).powered = false;
}

void MachineModel::setHardwarePower(const TMVComponent& unit, bool powered) {
  states_.at(unit.vexaFruPath()).hardwarePowered = powered;
}

void MachineModel::reset() {
  // hardwarePowered survives, so an insert() after a reset can power the unit at once.
  for (auto& [path, s] : states_) {
    s.known = false;
    s.powered = false;
  }
  centerplanePowered_ = false;
}

std::optional<long long> intProp(const nlohmann::json& node, const std::string& name) {
  auto props = node.find("props");
  if (props == node.end() || !props->is_array()) return std::nullopt;
  for (const auto& p : *props) {
    if (p.value("name", "") != name) continue;
    const auto& v = p["value"];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
    // The first property of that name decides; a value that is not an integer counts as none.
    return std::nullopt;
  }
  return std::nullopt;
}

static void collect(const nlohmann::json& node, std::map<std::string, const nlohmann::json*>& out) {
  if (!node.is_object()) return;
  // The map points into the snapshot, which must outlive it. If a path occurs twice, the node
  // visited last wins. A node without a path is left out, but its children are still visited.
  if (auto p = node.find("path"); p != node.end() && p->is_string())
    out[p->get<std::string>()] = &node;
  if (auto c = node.find("children"); c != node.end() && c->is_array())
    for (const auto& child : *c) collect(child, out);
}

std::map<std::string, const nlohmann::json*> nodesByPath(const nlohmann::json& tree) {
  std::map<std::string, const nlohmann::json*> out;
  collect(tree, out);
  return out;
}

std::vector<std::string> MachineModel::compare(const nlohmann::json& tree) const {
  std::vector<std::string> diffs;
  const auto nodes = nodesByPath(tree);
  std::set<std::string> expected;  // paths that must exist
  std::vector<std::string> presentFrus;
  ContainerNum numbering;

  auto expectState = [&](const std::string& path, long long want, const char* what) {
    auto it = nodes.find(path);
    if (it == nodes.end()) {
      diffs.push_back("missing " + std::string(what) + " node " + path);
      return;
    }
    auto have = intProp(*it->second, "STATE");
    if (!have)
      diffs.push_back(std::string(what) + " node " + path + " has no int \"STATE\"");
    else if (*have != want)
      diffs.push_back(std::string(what) + " node " + path + ": \"STATE\" " + std::to_string(*have) +
                      ", expected " + std::to_string(want));
  };

  for (const Entry& e : entries_) {
    const bool isCenterplane = e.fruPath == centerplanePath_;
    bool present;
    if (isCenterplane)
      present = true;
    else if (e.isUnit)
      present = state(e.fruPath).known;
    else
      present = state(e.board).known && state(e.board).powered;
    const bool locExists = e.creator.empty() || state(e.creator).known;

    // The centerplane's location node gets no "STATE" check; it is accepted later as an ancestor
    // of the centerplane's FRU node.
    if (locExists && !isCenterplane) {
      expected.insert(e.locPath);
      expectState(e.locPath, present ? 1 : 0, "location");
    } else if (!locExists && nodes.count(e.locPath)) {
      diffs.push_back("location node " + e.locPath + " should be gone with its unit " + e.creator);
    }

    if (!present) {
      // The final sweep accepts anything below a present FRU, so a stale node there, such as a
      // removed board on a present expander board, is caught only by this test.
      if (nodes.count(e.fruPath)) diffs.push_back("FRU node " + e.fruPath + " should be absent");
      continue;
    }
    expected.insert(e.fruPath);
    presentFrus.push_back(e.fruPath);
    // Sub-FRU nodes are expected to hold 0 even though their board is powered.
    long long wantState = isCenterplane ? (centerplanePowered_ ? 1 : 0)
                          : e.isUnit    ? (state(e.fruPath).powered ? 1 : 0)
                                        : 0;
    expectState(e.fruPath, wantState, "FRU");
    auto it = nodes.find(e.fruPath);
    // expectState() has already reported the missing node.
    if (it == nodes.end()) continue;
    tmv::ContainerInfo_t info = 0;
    TMVComponent c = e.component;
    // A component for which no container number can be computed is not checked for one.
    if (numbering.getContainerInfo(c, info) == 0) {
      auto have = intProp(*it->second, "ContainerInfo");
      if (!have)
        diffs.push_back("FRU node " + e.fruPath + " has no \"ContainerInfo\"");
      else if (static_cast<unsigned long long>(*have) != info)
        diffs.push_back("FRU node " + e.fruPath + ": \"ContainerInfo\" " +
                        hex(static_cast<unsigned long long>(*have)) + ", expected " + hex(info));
    }
  }

  // Every other node must be an ancestor of an expected node or lie inside a present FRU
  // (nodes its own file makes).
  std::set<std::string> ancestors;
  // For "/a/b/c" this adds "/a/b" and "/a", then ends at the empty string. Meeting a known
  // ancestor ends the climb early, since everything above it was added before.
  for (const std::string& p : expected)
    for (std::string a = locOf(p); !a.empty() && a != p; a = locOf(a)) {
      if (!ancestors.insert(a).second) break;
      if (a.find('/') == std::string::npos) break;
    }
  for (const auto& entry : nodes) {
    const std::string& path = entry.first;
    if (expected.count(path) || ancestors.count(path)) continue;
    bool inside = std::any_of(presentFrus.begin(), presentFrus.end(),
                              [&](const std::string& f) { return below(path, f); });
    if (!inside) diffs.push_back("unexpected node " + path);
  }
  return diffs;
}

}  // namespace e2e
