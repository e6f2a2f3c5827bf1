// fructl list: the field-replaceable units of "/frutree" by location, one line each, with
// their state in words and their modules (the FRUs without FRUs of their own) summarised
// as counts, and the unit locations that hold nothing ("absent"). What is a unit, what
// its locations and types are called, comes from the one table of unit kinds
// (UnitKinds.h): --location keeps units at or below a location ("EXB1" is EXB1 and what
// it holds, never EXB10), --type units whose node name or class is T (case ignored; an
// empty slot where a T could go counts), --state units in one of the states. A value the
// table does not know is a usage error that lists the valid ones. A unit's modules are
// listed with it whatever the filters.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UnitKinds.h"
#include "commands.h"
#include "nodejson.h"
#include "output.h"
#include "ptree.h"
#include "unitformat.h"
#include "vexadclient.h"

namespace fructl {
namespace {

constexpr const char* CHASSIS = "/frutree/chassis";

// The states a unit can be in, as list writes them: its "STATE" in words, or no unit.
constexpr const char* STATE_NAMES[] = {"on", "off", "absent"};

using vexad::NodeJson;

bool isFru(const nlohmann::json& n) {
  return NodeJson(n).hasProp("ContainerInfo");
}

std::vector<NodeJson> childrenOf(const nlohmann::json& n) {
  return NodeJson(n).children();
}

int stateOf(const nlohmann::json& n) {
  return static_cast<int>(NodeJson(n).intProp("STATE").value_or(-1));
}

std::uint32_t infoOf(const nlohmann::json& n) {
  return NodeJson(n).uint32Prop("ContainerInfo").value_or(0);
}

// A node's name, or `absent` when it has none.
std::string nameOr(const nlohmann::json& n, const char* absent) {
  std::string name = NodeJson(n).name();
  return name.empty() ? absent : name;
}

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

struct Filters {
  std::vector<std::string> types, locations, states;       // as given
  std::vector<std::vector<std::string>> locationSegments;  // parsed
};

// A unit row before the filters: where it is, what it is, and its modules.
struct Row {
  std::string path;               // the unit's node, or its location node when absent
  std::string location;           // the location node's path
  std::vector<std::string> slot;  // location names from the chassis down ("EXB5", "SB1")
  const tmv::UnitKind* kind;      // nullptr: a location the table does not know
  const nlohmann::json* node;     // nullptr: absent
  int depth;
  std::map<std::string, int> modules;
};

// Every FRU below `n` outside the unit locations, counted by name.
void countModules(const nlohmann::json& n, const tmv::UnitKind* kind,
                  std::map<std::string, int>& modules, std::vector<const nlohmann::json*>& units) {
  for (const NodeJson& l : childrenOf(n)) {
    const nlohmann::json& loc = l.raw();
    if (isFru(loc)) continue;
    unsigned number = 0;
    if (kind != nullptr && tmv::unitKindAt(l.name(), kind, number) != nullptr) {
      units.push_back(&loc);
      continue;
    }
    for (const NodeJson& m : l.children())
      if (isFru(m.raw())) {
        ++modules[nameOr(m.raw(), "?")];
        std::vector<const nlohmann::json*> ignored;  // a module's FRUs are modules too
        countModules(m.raw(), nullptr, modules, ignored);
      }
  }
}

// The unit at location node `loc` (and what it holds), or the absent row for it.
void collect(const nlohmann::json& loc, const tmv::UnitKind* kind, std::vector<std::string> slot,
             int depth, std::vector<Row>& rows) {
  const std::string locPath = NodeJson(loc).path();
  slot.push_back(nameOr(loc, "?"));
  const nlohmann::json* fru = nullptr;
  for (const NodeJson& c : childrenOf(loc))
    if (isFru(c.raw())) {
      fru = &c.raw();
      break;
    }
  const std::string fruPath = fru != nullptr ? NodeJson(*fru).path() : "";
  Row row{fruPath.empty() ? locPath : fruPath, locPath, slot, kind, fru, depth, {}};
  std::vector<const nlohmann::json*> below;
  if (fru != nullptr) countModules(*fru, kind, row.modules, below);
  rows.push_back(std::move(row));
  if (fru == nullptr) {
    // An absent unit holds no location nodes, but its slots are empty all the same, as
    // the web view draws them.
    if (kind != nullptr)
      for (const tmv::UnitKind& k : tmv::unitKinds())
        if (k.parent != nullptr && std::string(k.parent) == kind->location) {
          std::vector<std::string> s = slot;
          s.push_back(k.location);
          rows.push_back({locPath + "/" + k.location,
                          locPath + "/" + k.location,
                          s,
                          &k,
                          nullptr,
                          depth + 1,
                          {}});
        }
    return;
  }
  for (const nlohmann::json* l : below) {
    unsigned number = 0;
    collect(*l, tmv::unitKindAt(NodeJson(*l).name(), kind, number), slot, depth + 1, rows);
  }
}

std::string stateName(const Row& r) {
  return r.node == nullptr ? "absent" : stateWord(stateOf(*r.node), true);
}

bool keep(const Filters& f, const Row& r) {
  if (!f.locationSegments.empty()) {
    bool any = false;
    for (const auto& want : f.locationSegments) {
      if (want.size() > r.slot.size()) continue;
      for (std::size_t i = 0; i + want.size() <= r.slot.size() && !any; ++i)
        any = std::equal(want.begin(), want.end(), r.slot.begin() + static_cast<long>(i),
                         [](const std::string& a, const std::string& b) { return sameText(a, b); });
    }
    if (!any) return false;
  }
  if (!f.types.empty()) {
    bool any = false;
    for (const std::string& t : f.types) {
      if (r.node != nullptr) {
        any = any || sameText(t, NodeJson(*r.node).name()) || sameText(t, NodeJson(*r.node).cls());
      } else {
        // An empty slot counts for the types that could fill it.
        for (const tmv::UnitKind* k : tmv::unitKindsOfType(t)) any = any || k == r.kind;
      }
    }
    if (!any) return false;
  }
  if (!f.states.empty()) {
    const std::string s = stateName(r);
    bool any = false;
    for (const std::string& w : f.states) any = any || sameText(w, s);
    if (!any) return false;
  }
  return true;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void list(Options& opts, const Filters& filters) {
  vexad::VexadClient client("", opts.timeoutMs);
  nlohmann::json tree;
  std::string error;
  // A tree without its chassis (reset, not rebuilt yet) holds no units.
  if (int rc = client.snapshot(CHASSIS, -1, tree, error); rc != 0 && rc != PTREE_ENODE_NOT_FOUND)
    return failCall(opts, "list", rc, error, "vexad", client.doorPath());
  std::vector<Row> rows;
  for (const NodeJson& l : childrenOf(tree)) {
    const nlohmann::json& loc = l.raw();
    if (isFru(loc)) continue;
    unsigned number = 0;
    collect(loc, tmv::unitKindAt(l.name(), nullptr, number), {}, 0, rows);
  }
  nlohmann::json units = nlohmann::json::array();
  std::size_t present = 0, absent = 0, modules = 0;
  for (const Row& r : rows) {
    if (!keep(filters, r)) continue;
    const bool here = r.node != nullptr;
    (here ? present : absent) += 1;
    for (const auto& [name, count] : r.modules) modules += static_cast<std::size_t>(count);
    units.push_back({{"path", r.path},
                     {"location", r.location},
                     {"slot", joined(r.slot, "/")},
                     {"kind", r.kind != nullptr ? nlohmann::json(r.kind->name) : nlohmann::json()},
                     {"name", here ? nameOr(*r.node, "?") : ""},
                     {"class", here ? NodeJson(*r.node).cls() : ""},
                     {"depth", r.depth},
                     {"state", stateName(r)},
                     {"containerInfo",
                      here ? nlohmann::json(containerInfoText(infoOf(*r.node))) : nlohmann::json()},
                     {"modules", r.modules}});
  }
  opts.exitCode = EXIT_OK;
  if (opts.json)
    return printJson(opts, {{"verb", "list"},
                            {"units", units},
                            {"unitCount", present},
                            {"absentCount", absent},
                            {"moduleCount", modules},
                            {"frus", present + modules}});
  std::printf("%-44s %-9s %-12s %s\n", "UNIT", "STATE", "CONTAINER", "MODULES");
  for (const auto& u : units) {
    const std::string shown = std::string(2 * u["depth"].get<std::size_t>(), ' ') +
                              u["path"].get<std::string>().substr(std::string(CHASSIS).size());
    std::string mods;
    for (const auto& [name, count] : u["modules"].items())
      mods += (mods.empty() ? "" : ", ") + std::to_string(count.get<int>()) + " " + name;
    // The state padded before it is coloured, so the columns stay aligned.
    const std::string state = u["state"].get<std::string>();
    char padded[24];
    std::snprintf(padded, sizeof padded, "%-9s", state.c_str());
    const std::string shownState =
        colour(state == "on" ? "32" : (state == "absent" ? "2" : "33")) + state + colourOff() +
        std::string(padded + std::min(state.size(), std::strlen(padded)));
    const std::string info =
        u["containerInfo"].is_string() ? u["containerInfo"].get<std::string>() : "-";
    std::printf("%-44s %s %-12s %s\n", shown.c_str(), shownState.c_str(), info.c_str(),
                mods.c_str());
  }
  std::printf("%s, %s%s\n", plural(present, "unit", "units").c_str(),
              plural(modules, "module", "modules").c_str(),
              absent > 0 ? (", " + plural(absent, "empty slot", "empty slots")).c_str() : "");
}

// Checks the filters against the unit-kind table; false after a usage error.
bool checkFilters(Options& opts, Filters& f) {
  for (const std::string& l : f.locations) {
    std::vector<std::string> segments;
    std::string error;
    if (tmv::parseUnitLocation(l, segments, error) != 0) {
      fail(opts, "list", ErrorKind::Usage, "--location: " + error);
      return false;
    }
    f.locationSegments.push_back(std::move(segments));
  }
  for (const std::string& t : f.types)
    if (tmv::unitKindsOfType(t).empty()) {
      fail(opts, "list", ErrorKind::Usage,
           "--type: unknown type \"" + t + "\": expected one of " +
               joined(tmv::unitTypeNames(), ", "));
      return false;
    }
  for (const std::string& s : f.states)
    if (std::none_of(std::begin(STATE_NAMES), std::end(STATE_NAMES),
                     [&](const char* n) { return sameText(s, n); })) {
      fail(opts, "list", ErrorKind::Usage,
           "--state: unknown state \"" + s + "\": expected one of " +
               joined({std::begin(STATE_NAMES), std::end(STATE_NAMES)}, ", "));
      return false;
    }
  return true;
}

}  // namespace

std::vector<std::string> listStates() {
  return {std::begin(STATE_NAMES), std::end(STATE_NAMES)};
}

void addListCommand(CLI::App& app, Options& opts) {
  auto filters = std::make_shared<Filters>();
  CLI::App* sub = app.add_subcommand(
      "list", "List the field-replaceable units by location, with state and modules");
  sub->add_option("--type", filters->types,
                  "only units whose node name or class is T, case ignored (repeatable, or "
                  "comma-separated): " +
                      joined(tmv::unitTypeNames(), ", "))
      ->delimiter(',')
      ->type_name("T");
  sub->add_option("--location", filters->locations,
                  "only units at or below location L, whole names from the chassis down "
                  "(EXB5, EXB5/SB1, SB0; repeatable): " +
                      tmv::unitLocationPatterns())
      ->delimiter(',')
      ->type_name("L");
  sub->add_option(
         "--state", filters->states,
         "only units in state S (repeatable, or comma-separated): " + joined(listStates(), ", "))
      ->delimiter(',')
      ->type_name("S");
  sub->callback([&opts, filters] {
    if (checkFilters(opts, *filters)) list(opts, *filters);
  });
}

}  // namespace fructl
