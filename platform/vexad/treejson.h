// JSON form of tree snapshots (schema in docs/vexad.md). Thread-safe: pure functions.
// nodejson.h reads what nodeToJson writes; a change of the form changes both and their test.
#pragma once

#include <nlohmann/json.hpp>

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
