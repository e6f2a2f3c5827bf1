// JSON form of tree snapshots (schema in docs/vexad.md). Thread-safe: pure functions.
// nodejson.h reads what nodeToJson writes; a change of the form changes both and their test.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vexa.h"

namespace vexad {

// {"name", "class", "path", "handle", "attached", "props": [{"name","type","value"}],
//  "children": [...]}. "children" is present only when `withChildren`.
nlohmann::json nodeToJson(const vexa::NodeView& node, bool withChildren = true);

// "int32", "uint32" or "string".
const char* propTypeName(vexa::PropType type);

}  // namespace vexad

namespace vexad {
// Serialises compactly. Names and values come from configuration files and plug-ins and
// may hold any bytes: invalid UTF-8 is replaced rather than refused.
std::string toWire(const nlohmann::json& j);
}  // namespace vexad

namespace vexad {

// Writes, node by node as vexa::visit() hands them over, exactly the text that
// toWire(nodeToJson(tree, true)) gives for the same tree, so that a large tree is never
// held as a copy and a document beside its text: only the text is, in chunks of
// `chunkBytes` (as a reply or a held snapshot serves them). Past `limitBytes` it keeps no
// text and only counts, so a tree too large to serve costs nothing to refuse.
// Not thread-safe: one walk's writer, used by the thread that walks.
class TreeJsonWriter : public vexa::TreeVisitor {
 public:
  TreeJsonWriter(std::size_t chunkBytes, std::size_t limitBytes);

  void enter(const vexa::NodeView& node) override;
  void leave() override;

  // The length of the whole text, kept or not.
  std::size_t bytes() const { return bytes_; }
  // False when the text ran past the limit (and was let go).
  bool kept() const { return bytes_ <= limit_; }
  // The text in chunks of chunkBytes (the last one shorter); empty when not kept.
  std::vector<std::string> takeChunks();

 private:
  void append(std::string_view s);

  // A node entered and not yet left: what follows its children, and whether one of them
  // has been written (the next one is preceded by a comma).
  struct Open {
    std::string tail;
    bool hadChild = false;
  };
  const std::size_t chunkBytes_;
  const std::size_t limit_;
  std::size_t bytes_ = 0;
  std::vector<Open> open_;
  std::vector<std::string> chunks_;
};

}  // namespace vexad
