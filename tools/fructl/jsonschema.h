// The naming of fructl's JSON documents, in one place. Every document is written in the
// one convention of the service's JSON (docs/operations.md, "JSON"): snake_case member
// names, the layout's number in "schema" (an integer, JSON_SCHEMA), a ContainerInfo as
// the integer "container_info". Readers written for the documents of schema 1 (camelCase,
// "schemaVersion": 1, "containerInfo" as eight hex digits) get exactly those with
// `--json-schema 1`: the documents are renamed, at output, by the one table of
// jsonschema.cc. Map members whose names are data (operation names, module names,
// metric labels) are never renamed. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

namespace fructl {

// The layout of the documents: raised when a member changes its name or meaning or goes.
// 2: snake_case, "schema", "container_info" an integer.
inline constexpr int JSON_SCHEMA = 2;
// The oldest layout --json-schema still writes.
inline constexpr int JSON_SCHEMA_OLDEST = 1;

// A verb's document (its members in either naming) in the naming of `schema`, with its
// schema member ("schema": 2, or "schemaVersion": 1) set. Any `schema` but 1 is
// JSON_SCHEMA.
nlohmann::json inJsonSchema(nlohmann::json doc, int schema);

// A stream element (fructl watch, fructl history) as vexad and the history write it,
// already in the one convention: only its schema member is set, as above; schema 1's
// elements were vexad's own members too.
void stampJsonSchema(nlohmann::json& element, int schema);

}  // namespace fructl
