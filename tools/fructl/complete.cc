// fructl complete WHAT [PREFIX]: the words the bash completion offers, from the tables
// the verbs themselves check against, so that the completion cannot offer a word a verb
// would refuse. Not shown in --help; one word per line on standard output, exit 0 (2 for
// an unknown WHAT). "paths" asks vexad for the children of the node PREFIX ends in,
// one snapshot of depth 1; without vexad it prints nothing.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Simulator.h"
#include "UnitKinds.h"
#include "UnitTypes.h"
#include "commands.h"
#include "output.h"
#include "vexadclient.h"

namespace fructl {

std::vector<std::string> listStates();  // list.cc

namespace {

// The tree events the FRU event plug-in posts, for watch --event.
constexpr const char* EVENT_NAMES[] = {"vexa-fru-added", "vexa-fru-removed"};

void printWords(const std::vector<std::string>& words) {
  for (const std::string& w : words) std::printf("%s\n", w.c_str());
}

void paths(const Options& opts, const std::string& prefix) {
  // The node whose children complete the prefix: "/frutree/ch" lists "/frutree".
  std::string parent = prefix.empty() ? "/" : prefix.substr(0, prefix.rfind('/') + 1);
  if (parent.empty() || parent[0] != '/') return;
  if (parent.size() > 1) parent.pop_back();
  vexad::VexadClient client("", opts.timeoutMs > 0 ? opts.timeoutMs : 2000);
  nlohmann::json tree;
  std::string error;
  if (client.snapshot(parent, 1, tree, error) != 0 || !tree.is_object()) return;
  if (!tree.contains("children") || !tree["children"].is_array()) return;
  for (const auto& c : tree["children"])
    if (c.is_object() && c.contains("path") && c["path"].is_string())
      std::printf("%s\n", c["path"].get<std::string>().c_str());
}

}  // namespace

std::vector<std::string> completionWords(const std::string& what) {
  std::vector<std::string> out;
  if (what == "types") return tmv::unitTypeNames();
  if (what == "kinds") return tmv::unitKindNames();
  if (what == "locations") return tmv::unitLocationNames();
  if (what == "states") return listStates();
  if (what == "events") return {std::begin(EVENT_NAMES), std::end(EVENT_NAMES)};
  if (what == "slot1-types") {
    for (const auto& t : tmv::slot1TypeNames()) out.emplace_back(t.name);
    return out;
  }
  if (what == "fault-ops") {
    for (int i = 0; i < platsim::OP_COUNT; ++i)
      out.emplace_back(platsim::opName(static_cast<platsim::Op>(i)));
    return out;
  }
  if (what == "error-kinds") {
    for (const ErrorKindInfo& k : errorKinds())
      out.push_back(std::string(k.name) + " " + std::to_string(static_cast<int>(k.exit)));
    return out;
  }
  return out;
}

void addCompleteCommand(CLI::App& app, Options& opts) {
  auto what = std::make_shared<std::string>();
  auto prefix = std::make_shared<std::string>();
  CLI::App* c = app.add_subcommand("complete", "the words the bash completion offers");
  c->group("");  // not a verb for people
  c->add_option("what", *what,
                "types, kinds, locations, states, events, slot1-types, fault-ops, error-kinds, "
                "paths")
      ->required();
  c->add_option("prefix", *prefix, "for paths: the path typed so far");
  c->callback([&opts, what, prefix] {
    opts.exitCode = EXIT_OK;
    if (*what == "paths") return paths(opts, *prefix);
    const std::vector<std::string> words = completionWords(*what);
    if (words.empty())
      return fail(opts, "complete", ErrorKind::Usage,
                  "unknown word list \"" + *what +
                      "\": expected types, kinds, locations, states, events, slot1-types, "
                      "fault-ops, "
                      "error-kinds or paths");
    printWords(words);
  });
}

}  // namespace fructl
