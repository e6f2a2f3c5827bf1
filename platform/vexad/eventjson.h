// JSON form of one tree event as watchers receive it (schema in docs/vexad.md).
// Thread-safe: reads the event and, for handle attributes, the tree.
#pragma once

#include <string>
#include <string_view>

namespace vexad {

// {"attrs": [{"name", "type", "value"[, "node"]}], "name"[, "truncated": n]}, keys in that
// (sorted) order, as one line of compact JSON; the watchers add the stream's "seq", "boot"
// and "time" (watchers.h). `arg` is the event's argument as posted: an nvlist_t* or null.
// A uint64 attribute whose name ends in "-handle" gets "node": {"attached", "class",
// "name", "path"} when the node is still readable now, else "node": null. At most
// MAX_EVENT_ATTRS attributes are decoded; the number left out is "truncated". Strings are
// cut to their limits and written as the JSON library writes them, invalid UTF-8
// replaced.
//
// Written directly rather than through a JSON document: the event thread writes every
// event for the watchers, and a burst of a board's events waits for it one by one.
std::string eventJson(const char* name, const void* arg);

// Appends `s` as a JSON string, the way eventJson writes its strings (printable ASCII as
// it is, anything else escaped, invalid UTF-8 replaced). For the stream's other writers.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vexad
