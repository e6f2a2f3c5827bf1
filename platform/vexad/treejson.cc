/*
 * Turns a copied tree node into a JSON document, recursing through its children, and serialises
 * documents to compact text. Building and writing are separate steps: bytes that are not UTF-8
 * enter the document unchanged and are dealt with only in toWire().
 */
#include "treejson.h"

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
