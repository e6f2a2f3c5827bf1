// fructl list: the field-replaceable units of "/frutree" by location, one line each, with
// their state in words and their modules summarised as counts, the unit locations that
// hold nothing ("absent") and the fixed part (the centerplane), counted as neither. What
// is a unit, and the counts, are vexad's unit census (unitcensus.h); what its locations
// and types are called comes from the one table of unit kinds (UnitKinds.h): --location keeps units
// at or below a location ("EXB1" is EXB1 and what it holds, never EXB10), --type units whose node
// name or class is T (case ignored; an empty slot where a T could go counts), --state units in one
// of the states. A value the table does not know is a usage error that lists the valid ones. A
// unit's modules are listed with it whatever the filters.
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
#include "output.h"
#include "ptree.h"
#include "unitcensus.h"
#include "unitformat.h"
#include "vexadclient.h"

namespace fructl {

std::vector<std::string> listStates();  // the words --state takes

namespace {

constexpr const char* CHASSIS = "/frutree/chassis";

using vexad::CensusRow;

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

std::vector<std::string> slotOf(const CensusRow& r) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= r.unit.size()) {
    const std::size_t j = std::min(r.unit.find('/', i), r.unit.size());
    out.push_back(r.unit.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct Filters {
  std::vector<std::string> types, locations, states;       // as given
  std::vector<std::vector<std::string>> locationSegments;  // parsed
};

bool keep(const Filters& f, const CensusRow& r) {
  if (!f.locationSegments.empty()) {
    const std::vector<std::string> slot = slotOf(r);
    bool any = false;
    for (const auto& want : f.locationSegments) {
      if (want.size() > slot.size()) continue;
      for (std::size_t i = 0; i + want.size() <= slot.size() && !any; ++i)
        any = std::equal(want.begin(), want.end(), slot.begin() + static_cast<long>(i),
                         [](const std::string& a, const std::string& b) { return sameText(a, b); });
    }
    if (!any) return false;
  }
  if (!f.types.empty()) {
    bool any = false;
    for (const std::string& t : f.types) {
      if (r.present) {
        any = any || sameText(t, r.name) || sameText(t, r.type);
      } else {
        // An empty slot counts for the types that could fill it.
        for (const tmv::UnitKind* k : tmv::unitKindsOfType(t)) any = any || k == r.kind;
      }
    }
    if (!any) return false;
  }
  if (!f.states.empty()) {
    bool any = false;
    for (const std::string& w : f.states) any = any || sameText(w, r.state);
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
  const vexad::UnitCensus census = vexad::takeUnitCensus(tree);
  nlohmann::json units = nlohmann::json::array();
  vexad::CensusCounts counts;
  for (const CensusRow& r : census.rows) {
    if (!keep(filters, r)) continue;
    counts.add(r);
    const bool here = r.present;
    units.push_back(
        {{"path", here ? r.path : r.location},
         {"location", r.location},
         {"slot", r.unit},
         {"kind", r.kind != nullptr ? nlohmann::json(r.kind->name) : nlohmann::json()},
         {"name", r.name},
         {"class", r.type},
         {"type", r.type},
         {"fixed", r.fixed},
         {"depth", r.depth},
         {"state", r.state},
         {"container_info", r.containerInfo ? nlohmann::json(*r.containerInfo) : nlohmann::json()},
         {"modules", r.modules}});
  }
  opts.exitCode = EXIT_OK;
  if (opts.json)
    return printJson(opts, {{"verb", "list"},
                            {"units", units},
                            {"unit_count", counts.units},
                            {"absent_count", counts.absent},
                            {"module_count", counts.modules},
                            {"fixed_count", counts.fixed},
                            {"frus", counts.units + counts.modules + counts.fixed}});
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
    const std::string info = u["container_info"].is_number_unsigned()
                                 ? containerInfoText(u["container_info"].get<std::uint32_t>())
                                 : "-";
    std::printf("%-44s %s %-12s %s\n", shown.c_str(), shownState.c_str(), info.c_str(),
                mods.c_str());
  }
  // The fixed part (the centerplane) is a row but neither a unit nor a module.
  std::string line =
      plural(counts.units, "unit", "units") + ", " + plural(counts.modules, "module", "modules");
  if (counts.fixed > 0) line += ", " + plural(counts.fixed, "fixed part", "fixed parts");
  if (counts.absent > 0) line += ", " + plural(counts.absent, "empty slot", "empty slots");
  std::printf("%s\n", line.c_str());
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
    if (std::none_of(vexad::unitStateWords().begin(), vexad::unitStateWords().end(),
                     [&](const char* n) { return sameText(s, n); })) {
      fail(opts, "list", ErrorKind::Usage,
           "--state: unknown state \"" + s + "\": expected one of " + joined(listStates(), ", "));
      return false;
    }
  return true;
}

}  // namespace

std::vector<std::string> listStates() {
  return {vexad::unitStateWords().begin(), vexad::unitStateWords().end()};
}

void addListCommand(CLI::App& app, Options& opts) {
  auto filters = std::make_shared<Filters>();
  CLI::App* sub = app.add_subcommand(
      "list", "list the field-replaceable units by location, with state and modules");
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
