#include "unitcensus.h"

#include <iterator>

#include "nodejson.h"
#include "tmvtypes.h"

namespace vexad {
namespace {

using tmv::UnitKind;
using tmv::layout::Role;

constexpr const char* STATE_WORDS[] = {UNIT_STATE_ON, UNIT_STATE_OFF, UNIT_STATE_ABSENT};

bool isFru(const NodeJson& n) {
  return n.hasProp("ContainerInfo");
}

// The FRU node a location holds, or nullopt for an empty location.
std::optional<NodeJson> fruAt(const NodeJson& loc) {
  for (const NodeJson& c : loc.children())
    if (isFru(c)) return c;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& slot) {
  std::string out;
  for (const std::string& s : slot) out += (out.empty() ? "" : "/") + s;
  return out;
}

// The name a location node is counted under ("?" for one without).
std::string nameOf(const NodeJson& n) {
  std::string name = n.name();
  return name.empty() ? "?" : name;
}

class Walker {
 public:
  explicit Walker(UnitCensus& out) : out_(out) {}

  // The location node `loc`, directly in the chassis when `parent` is nullptr, else in
  // a unit of that kind; `nesting` counts the location levels from the chassis down.
  void location(const NodeJson& loc, const UnitKind* parent, bool inChassis,
                std::vector<std::string> slot, std::size_t depth, std::size_t nesting) {
    if (nesting > MAX_UNIT_NESTING) {
      out_.truncated = true;
      return;
    }
    unsigned number = 0;
    // unitKindAt's nullptr parent is the chassis: a unit of no known kind holds none.
    const UnitKind* at =
        inChassis || parent != nullptr ? tmv::unitKindAt(loc.name(), parent, number) : nullptr;
    slot.push_back(nameOf(loc));
    const std::optional<NodeJson> fru = fruAt(loc);
    if (!fru.has_value()) {
      if (at != nullptr || inChassis) absentRow(loc.path(), at, slot, depth);
      return;
    }
    const std::optional<std::uint32_t> info = fru->uint32Prop("ContainerInfo");
    const Role role = tmv::fruRole(info, at, inChassis);
    if (role == Role::SubFRU) return;  // counted by the unit that holds it
    const UnitKind* kind = at != nullptr ? at : info ? tmv::unitKindOfInfo(*info) : nullptr;
    CensusRow row;
    row.unit = joined(slot);
    row.location = loc.path();
    row.path = fru->path();
    row.present = true;
    row.kind = kind;
    row.type = fru->cls();
    row.name = fru->name();
    row.state = unitStateWord(fru->intProp("STATE"));
    row.containerInfo = info;
    row.fixed = role == Role::Fixed;
    row.depth = depth;
    const std::size_t index = out_.rows.size();
    out_.rows.push_back(std::move(row));
    // Its modules first, so that the row is complete before the units it holds follow.
    std::vector<NodeJson> units;
    for (const NodeJson& l : fru->children()) {
      if (isFru(l)) continue;  // a FRU directly below a FRU holds no location: not a slot
      const std::optional<NodeJson> m = fruAt(l);
      unsigned n = 0;
      const UnitKind* below = kind != nullptr ? tmv::unitKindAt(l.name(), kind, n) : nullptr;
      if (!m.has_value()) {
        if (below != nullptr) units.push_back(l);
        continue;
      }
      if (tmv::fruRole(m->uint32Prop("ContainerInfo"), below, false) != Role::SubFRU) {
        units.push_back(l);
        continue;
      }
      modules(*m, out_.rows[index].modules, nesting + 1);
    }
    for (const NodeJson& l : units) location(l, kind, false, slot, depth + 1, nesting + 1);
  }

 private:
  // The module `m` and every FRU below it, into `into` by node name.
  void modules(const NodeJson& m, std::map<std::string, std::size_t>& into, std::size_t nesting) {
    if (nesting > MAX_UNIT_NESTING) {
      out_.truncated = true;
      return;
    }
    ++into[nameOf(m)];
    for (const NodeJson& l : m.children())
      for (const NodeJson& f : l.children())
        if (isFru(f)) modules(f, into, nesting + 1);
  }

  // The absent row for an empty location of kind `at`, and those of the locations every
  // unit of that kind holds.
  void absentRow(const std::string& location, const UnitKind* at,
                 const std::vector<std::string>& slot, std::size_t depth) {
    CensusRow row;
    row.unit = joined(slot);
    row.location = location;
    row.kind = at;
    row.state = UNIT_STATE_ABSENT;
    row.fixed = at != nullptr && tmv::isFixedKind(*at);
    row.depth = depth;
    out_.rows.push_back(std::move(row));
    // Only a kind of one type says which locations its units have.
    if (at == nullptr || at->types.size() != 1 || depth + 1 > MAX_UNIT_NESTING) return;
    for (const UnitKind& k : tmv::unitKinds()) {
      if (k.parent == nullptr || std::string(k.parent) != at->location) continue;
      for (unsigned i = 0; i < k.count; ++i) {
        const std::string name = k.count <= 1 ? k.location : k.location + std::to_string(i);
        std::vector<std::string> s = slot;
        s.push_back(name);
        absentRow(location + "/" + name, &k, s, depth + 1);
      }
    }
  }

  UnitCensus& out_;
};

}  // namespace

std::span<const char* const> unitStateWords() {
  return STATE_WORDS;
}

std::string unitStateWord(std::optional<std::int64_t> state) {
  static_assert(tmv::FRU_STATE_OFF == 0 && tmv::FRU_STATE_POWERED == 1);
  if (!state.has_value()) return "unknown";
  if (*state == tmv::FRU_STATE_POWERED) return UNIT_STATE_ON;
  if (*state == tmv::FRU_STATE_OFF) return UNIT_STATE_OFF;
  return "unknown(" + std::to_string(*state) + ")";
}

void CensusCounts::add(const CensusRow& row) {
  for (const auto& [name, n] : row.modules) {
    modules += n;
    modulesByName[name] += n;
  }
  if (row.fixed) {
    ++fixed;
    return;
  }
  ++byState[row.state];
  if (!row.present) {
    ++absent;
    return;
  }
  ++units;
  ++unitsByKind[row.kindName()];
}

UnitCensus takeUnitCensus(const nlohmann::json& tree) {
  UnitCensus out;
  const NodeJson root(tree);
  std::optional<NodeJson> chassis;
  if (root.name() == "chassis") {
    chassis = root;
  } else {
    for (const NodeJson& c : root.children())
      if (c.name() == "chassis") {
        chassis = c;
        break;
      }
  }
  if (!chassis.has_value()) return out;
  Walker walker(out);
  for (const NodeJson& l : chassis->children()) {
    if (isFru(l)) continue;
    walker.location(l, nullptr, true, {}, 0, 1);
  }
  for (const CensusRow& r : out.rows) out.counts.add(r);
  return out;
}

}  // namespace vexad
