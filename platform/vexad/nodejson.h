// Reading vexad's node JSON (docs/vexad.md "Node"), the form treejson.h writes:
//   {"name", "class", "path", "handle", "attached", "props": [{"name","type","value"}],
//    "children": [...]}
// The one reader every client uses (fructl, fruweb, fruexport). It is lenient as a client
// of another process must be: a missing member or one of the wrong type reads as absent
// (empty text, no handle, no property), never as an exception, so a reply of any shape
// loses nothing but what it lacks. Thread-safety: a view over a JSON value it does not
// own; const use from many threads is safe while the value lives and is not changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexad {

class NodeJson {
 public:
  // `node` must outlive the view. Anything but an object reads as a node with nothing.
  explicit NodeJson(const nlohmann::json& node) : node_(&node) {}

  bool isNode() const { return node_->is_object(); }
  const nlohmann::json& raw() const { return *node_; }

  std::string name() const { return text("name"); }
  std::string cls() const { return text("class"); }
  std::string path() const { return text("path"); }
  // The node's handle; nullopt when the member is missing or not an unsigned number.
  std::optional<std::uint64_t> handle() const;
  // Whether the node is in the tree; false when the member is missing or not a boolean.
  bool attached() const;

  // The "props" array as it stands (each element as sent), empty when there is none.
  const nlohmann::json& props() const;
  // The value of the first property called `name` that has one; nullptr for none.
  const nlohmann::json* prop(std::string_view name) const;
  bool hasProp(std::string_view name) const { return prop(name) != nullptr; }
  // Typed reads of a property's value: nullopt when it is missing or of another type
  // (an integer out of the asked type's range counts as another type).
  std::optional<std::int64_t> intProp(std::string_view name) const;
  std::optional<std::uint32_t> uint32Prop(std::string_view name) const;
  std::optional<std::string> stringProp(std::string_view name) const;

  // The children that are objects, in order; empty when "children" is missing (a
  // snapshot of depth 0) or not an array.
  std::vector<NodeJson> children() const;

 private:
  std::string text(const char* key) const;

  const nlohmann::json* node_;
};

}  // namespace vexad
