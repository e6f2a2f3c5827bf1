// fructl list: the field-replaceable units of "/frutree" by location, one line each, with
// their state in words and their modules (the FRUs without FRUs of their own) summarised
// as counts. --type keeps units whose node name or class is T; --location keeps units
// whose location path contains L ("EXB5", "SB0"). A unit's modules are listed with it
// whatever the filters.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "output.h"
#include "unitformat.h"
#include "vexadclient.h"

namespace fructl {
namespace {

const nlohmann::json* prop(const nlohmann::json& n, const char* name) {
  if (!n.contains("props") || !n["props"].is_array()) return nullptr;
  for (const auto& p : n["props"])
    if (p.is_object() && p.value("name", "") == name && p.contains("value")) return &p["value"];
  return nullptr;
}

bool isFru(const nlohmann::json& n) {
  return prop(n, "ContainerInfo") != nullptr;
}

struct Found {
  std::string location;  // path of the location node below the parent FRU
  const nlohmann::json* node;
};

// FRU nodes directly below `n`, through location nodes.
void frusBelow(const nlohmann::json& n, const std::string& path, std::vector<Found>& out) {
  if (!n.contains("children") || !n["children"].is_array()) return;
  for (const auto& c : n["children"]) {
    if (!c.is_object()) continue;
    const std::string p = path + "/" + c.value("name", "?");
    if (isFru(c))
      out.push_back({path, &c});
    else
      frusBelow(c, p, out);
  }
}

struct Filters {
  std::string type, location;
};

int stateOf(const nlohmann::json& n) {
  const nlohmann::json* s = prop(n, "STATE");
  return s != nullptr && s->is_number_integer() ? s->get<int>() : -1;
}

std::uint32_t infoOf(const nlohmann::json& n) {
  const nlohmann::json* i = prop(n, "ContainerInfo");
  return i != nullptr && i->is_number_unsigned() ? i->get<std::uint32_t>() : 0;
}

// One unit and, below it, the units that carry FRUs of their own; leaves are counted.
void collect(const Found& f, int depth, const Filters& filters, nlohmann::json& units) {
  const nlohmann::json& n = *f.node;
  const std::string name = n.value("name", "?");
  const std::string path = f.location + "/" + name;
  std::vector<Found> kids;
  frusBelow(n, path, kids);
  std::map<std::string, int> modules;
  std::vector<Found> subUnits;
  for (const Found& k : kids) {
    std::vector<Found> grand;
    frusBelow(*k.node, k.location + "/" + k.node->value("name", "?"), grand);
    if (grand.empty())
      ++modules[k.node->value("name", "?")];
    else
      subUnits.push_back(k);
  }
  const std::string cls = n.value("class", "");
  const bool keep =
      (filters.type.empty() || filters.type == name || filters.type == cls) &&
      (filters.location.empty() || f.location.find(filters.location) != std::string::npos);
  if (keep) {
    nlohmann::json u{{"path", path},
                     {"location", f.location},
                     {"name", name},
                     {"class", cls},
                     {"depth", depth},
                     {"state", stateWord(stateOf(n), true)},
                     {"containerInfo", containerInfoText(infoOf(n))},
                     {"modules", modules}};
    units.push_back(std::move(u));
  }
  for (const Found& s : subUnits) collect(s, depth + 1, filters, units);
}

void list(Options& opts, const Filters& filters) {
  vexad::VexadClient client("", opts.timeoutMs);
  nlohmann::json tree;
  std::string error;
  if (client.snapshot("/frutree", -1, tree, error) != 0)
    return fail(opts, "list", "door", EXIT_DOOR, error);
  std::vector<Found> top;
  frusBelow(tree, "/frutree", top);
  nlohmann::json units = nlohmann::json::array();
  for (const Found& f : top) collect(f, 0, filters, units);
  // Every FRU node listed is a unit or one of a unit's modules.
  std::size_t modules = 0;
  for (const auto& u : units)
    for (const auto& [name, count] : u["modules"].items()) modules += count.get<std::size_t>();
  opts.exitCode = EXIT_OK;
  if (opts.json)
    return printJson(opts, {{"verb", "list"},
                            {"units", units},
                            {"unitCount", units.size()},
                            {"moduleCount", modules},
                            {"frus", units.size() + modules}});
  std::printf("%-44s %-9s %-12s %s\n", "UNIT", "STATE", "CONTAINER", "MODULES");
  for (const auto& u : units) {
    const std::string shown = std::string(2 * u["depth"].get<std::size_t>(), ' ') +
                              u["path"].get<std::string>().substr(sizeof "/frutree/chassis" - 1);
    std::string mods;
    for (const auto& [name, count] : u["modules"].items())
      mods += (mods.empty() ? "" : ", ") + std::to_string(count.get<int>()) + " " + name;
    // The state padded before it is coloured, so the columns stay aligned.
    const std::string state = u["state"].get<std::string>();
    char padded[16];
    std::snprintf(padded, sizeof padded, "%-9s", state.c_str());
    const std::string shownState = colour(state == "on" ? "32" : "33") + state + colourOff() +
                                   std::string(padded + state.size());
    std::printf("%-44s %s %-12s %s\n", shown.c_str(), shownState.c_str(),
                u["containerInfo"].get<std::string>().c_str(), mods.c_str());
  }
  std::printf("%zu units, %zu modules\n", units.size(), modules);
}

}  // namespace

void addListCommand(CLI::App& app, Options& opts) {
  auto filters = std::make_shared<Filters>();
  CLI::App* sub = app.add_subcommand(
      "list", "List the field-replaceable units by location, with state and modules");
  sub->add_option("--type", filters->type,
                  "only units whose node name or class is T (cpu, fantray, ...)");
  sub->add_option("--location", filters->location,
                  "only units whose location path contains L (EXB5, SB0, ...)");
  sub->callback([&opts, filters] { list(opts, *filters); });
}

}  // namespace fructl
