// JSON form of one tree event as watchers receive it (schema in docs/vexad.md).
// Thread-safe: reads the event and, for handle attributes, the tree.
#pragma once

#include <nlohmann/json.hpp>

namespace vexad {

// {"name", "attrs": [{"name", "type", "value"[, "node"]}][, "truncated": n]}; the
// watchers add the stream's "seq", "boot" and "time" (watchers.h).
// `arg` is the event's argument as posted: an nvlist_t* or null. A uint64 attribute whose
// name ends in "-handle" gets "node": {"name", "path", "class", "attached"} when the node
// is still readable now, else "node": null. At most MAX_EVENT_ATTRS attributes are
// decoded; the number left out is "truncated".
nlohmann::json eventToJson(const char* name, const void* arg);

}  // namespace vexad
