// fructl tree [PATH] and fructl get PATH: the tree as vexad holds it.
#include <cinttypes>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "nodejson.h"
#include "output.h"
#include "unitformat.h"
#include "vexadclient.h"

namespace fructl {
namespace {

// Properties that carry bit fields read best in hex.
bool showsInHex(const std::string& name) {
  return name == "ContainerInfo";
}

// Picks the form by declared type, property name and the JSON value's own type together; a value
// that fits none of the three special cases falls through to its plain JSON form. A missing
// "value" becomes null and prints as "null".
std::string propText(const nlohmann::json& p, bool fruNode) {
  const std::string name = p.value("name", "");
  const std::string type = p.value("type", "");
  const nlohmann::json& v = p.contains("value") ? p["value"] : nlohmann::json();
  std::string value;
  if (type == "string" && v.is_string()) {
    // Dumping as JSON quotes the string and escapes control characters, so it stays on one line.
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw.
    value = nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (type == "uint32" && v.is_number_unsigned() && showsInHex(name)) {
    value = containerInfoText(v.get<std::uint64_t>());
  } else if (name == "STATE" && v.is_number_integer()) {
    // A STATE of 1 reads "1 (on)" on a FRU node and "1 (occupied)" on a location node; 2 reads "2
    // (unknown(2))".
    value = v.dump() + " (" + stateWord(v.get<int>(), fruNode) + ")";
  } else {
    value = v.dump();
  }
  return name + " = " + value;
}

void printNode(const nlohmann::json& n, int indent, bool withChildren) {
  // Children four columns in, properties two columns in behind a dash: the two never
  // line up, so a property is never mistaken for a child node.
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  const vexad::NodeJson node(n);
  std::string name = node.name();
  if (name.empty()) name = "/";
  std::printf("%s%s [%s]\n", pad.c_str(), name.c_str(), node.cls().c_str());
  // Having ContainerInfo is what marks a FRU node here; it settles which pair of words propText
  // uses for STATE.
  const bool fruNode = node.hasProp("ContainerInfo");
  // Entries that are not objects are skipped because propText's p.value() throws on them.
  for (const auto& p : node.props())
    if (p.is_object()) std::printf("%s  - %s\n", pad.c_str(), propText(p, fruNode).c_str());
  if (withChildren)
    for (const vexad::NodeJson& c : node.children()) printNode(c.raw(), indent + 1, true);
}

// A tree path is absolute; anything else is a usage error before any call.
bool pathIsUsable(Options& opts, const std::string& verb, const std::string& path) {
  if (!path.empty() && path[0] == '/') return true;
  fail(opts, verb, ErrorKind::Usage,
       "bad path \"" + path + "\": a tree path starts with \"/\" (for example /frutree/chassis)",
       {{"path", path}});
  return false;
}

}  // namespace

void addTreeCommands(CLI::App& app, Options& opts) {
  // CLI11 writes the parsed values through these pointers after this function has returned, so the
  // callback's captured copies keep them alive. opts is captured by reference and must outlive the
  // parse.
  auto path = std::make_shared<std::string>("/");
  auto depth = std::make_shared<int>(-1);
  CLI::App* tree = app.add_subcommand("tree", "show the tree or the sub-tree at PATH");
  tree->add_option("path", *path, "node path (default \"/\")");
  tree->add_option("--depth", *depth, "levels below PATH to show (default: all)");
  tree->callback([&opts, path, depth] {
    if (!pathIsUsable(opts, "tree", *path)) return;
    vexad::VexadClient client("", opts.timeoutMs);
    nlohmann::json j;
    std::string error;
    // On failure j is not printed: failCall reports the error and the callback ends.
    if (int rc = client.snapshot(*path, *depth, j, error); rc != 0)
      return failCall(opts, "tree", rc, error, "vexad", client.doorPath(), {{"path", *path}});
    if (opts.json) {
      printJson(opts, j);
    } else {
      // The full path gets a line of its own because printNode heads the node with its name alone.
      std::string p = vexad::NodeJson(j).path();
      std::printf("%s\n", p.empty() ? "/" : p.c_str());
      printNode(j, 0, true);
    }
  });

  auto getPath = std::make_shared<std::string>();
  CLI::App* get = app.add_subcommand("get", "show one node and its properties");
  get->add_option("path", *getPath, "node path")->required();
  get->callback([&opts, getPath] {
    if (!pathIsUsable(opts, "get", *getPath)) return;
    vexad::VexadClient client("", opts.timeoutMs);
    nlohmann::json j;
    std::string error;
    if (int rc = client.get(*getPath, j, error); rc != 0)
      return failCall(opts, "get", rc, error, "vexad", client.doorPath(), {{"path", *getPath}});
    if (opts.json) {
      printJson(opts, j);
    } else {
      std::printf("%s\n", vexad::NodeJson(j).path().c_str());
      // Children in the reply, if any, are left out of the text form; --json prints the document
      // as received.
      printNode(j, 0, false);
    }
  });
}

}  // namespace fructl
