#include "treejson.h"

#include <algorithm>

namespace vexad {

const char* propTypeName(vexa::PropType type) {
  switch (type) {
    case vexa::PropType::Int32:
      return "int32";
    case vexa::PropType::UInt32:
      return "uint32";
    case vexa::PropType::String:
      return "string";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

nlohmann::json nodeToJson(const vexa::NodeView& node, bool withChildren) {
  nlohmann::json j;
  j["name"] = node.name;
  j["class"] = node.cls;
  j["path"] = node.path;
  j["handle"] = node.handle;
  j["attached"] = node.attached;
  // Starts as an array so that a node without properties gives [] rather than null.
  nlohmann::json props = nlohmann::json::array();
  for (const vexa::PropView& p : node.props) {
    nlohmann::json jp;
    jp["name"] = p.name;
    jp["type"] = propTypeName(p.type);
    std::visit([&jp](const auto& v) { jp["value"] = v; }, p.value);
    props.push_back(std::move(jp));
  }
  j["props"] = std::move(props);
  if (withChildren) {
    nlohmann::json children = nlohmann::json::array();
    for (const vexa::NodeView& c : node.children) children.push_back(nodeToJson(c, true));
    j["children"] = std::move(children);
  }
  return j;
}

}  // namespace vexad

namespace vexad {
std::string toWire(const nlohmann::json& j) {
  // The default error handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace vexad

namespace vexad {
namespace {

// One JSON value as toWire writes it: the same escaping and the same replacement of
// invalid UTF-8, by the same serialiser.
template <typename T>
void appendValue(std::string& out, const T& v) {
  out += toWire(nlohmann::json(v));
}

}  // namespace

TreeJsonWriter::TreeJsonWriter(std::size_t chunkBytes, std::size_t limitBytes)
    : chunkBytes_(std::max<std::size_t>(1, chunkBytes)), limit_(limitBytes) {}

// An object's keys come out sorted, as nlohmann::json writes them (its objects are sorted maps):
// "attached", "children", "class", "handle", "name", "path", "props"; so the children sit
// between the first field and the rest, which wait in the node's tail until it is left.
void TreeJsonWriter::enter(const vexa::NodeView& node) {
  if (!open_.empty()) {
    if (open_.back().hadChild) append(",");
    open_.back().hadChild = true;
  }
  append(node.attached ? R"({"attached":true,"children":[)" : R"({"attached":false,"children":[)");
  Open o;
  o.tail = R"(],"class":)";
  appendValue(o.tail, node.cls);
  o.tail += R"(,"handle":)";
  appendValue(o.tail, node.handle);
  o.tail += R"(,"name":)";
  appendValue(o.tail, node.name);
  o.tail += R"(,"path":)";
  appendValue(o.tail, node.path);
  o.tail += R"(,"props":[)";
  for (std::size_t i = 0; i < node.props.size(); ++i) {
    const vexa::PropView& p = node.props[i];
    o.tail += i == 0 ? R"({"name":)" : R"(,{"name":)";
    appendValue(o.tail, p.name);
    o.tail += R"(,"type":)";
    appendValue(o.tail, propTypeName(p.type));
    o.tail += R"(,"value":)";
    std::visit([&o](const auto& v) { appendValue(o.tail, v); }, p.value);
    o.tail += "}";
  }
  o.tail += "]}";
  open_.push_back(std::move(o));
}

void TreeJsonWriter::leave() {
  if (open_.empty()) return;
  append(open_.back().tail);
  open_.pop_back();
}

void TreeJsonWriter::append(std::string_view s) {
  bytes_ += s.size();
  if (bytes_ > limit_) {
    // Refused anyway: what was kept goes now rather than with the writer.
    if (!chunks_.empty()) std::vector<std::string>().swap(chunks_);
    return;
  }
  while (!s.empty()) {
    if (chunks_.empty() || chunks_.back().size() == chunkBytes_) chunks_.emplace_back();
    std::string& c = chunks_.back();
    const std::size_t n = std::min(s.size(), chunkBytes_ - c.size());
    // Grown by doubling up to the chunk size, never past it: no chunk holds more than it
    // serves, and a small reply holds little.
    if (c.size() + n > c.capacity())
      c.reserve(
          std::min(chunkBytes_, std::max({c.size() + n, 2 * c.capacity(), std::size_t{4096}})));
    c.append(s.substr(0, n));
    s.remove_prefix(n);
  }
}

std::vector<std::string> TreeJsonWriter::takeChunks() {
  if (!kept()) return {};
  return std::move(chunks_);
}

}  // namespace vexad
