// The reader of vexad's event stream: one element (a tree event, a unit record, a
// rebuild's begin or end, or a resync notice) decoded from its JSON, as eventjson.cc and
// unitrecords.cc write it (schema in docs/vexad.md). Every client reads the stream
// through this, so that a change of the schema touches the writer, this reader and their
// test. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streampos.h"

namespace vexad {

// The words of the stream, one table each: what the writers write and what fructl's
// filters, completion and errors list.
inline constexpr const char* TREE_EVENT_NAMES[] = {"vexa-fru-added", "vexa-fru-removed"};
inline constexpr const char* UNIT_CHANGES[] = {"inserted", "removed", "powered-on", "powered-off",
                                               "build-failed"};
inline constexpr const char* CAUSE_TYPES[] = {"hot-plug", "rebuild", "reset"};
inline constexpr const char* REBUILD_REASONS[] = {"start-up", "rescan", "monitor-up"};
// A unit's kind is a name of the table of unit kinds (tmv::unitKindNames(), UnitKinds.h),
// its type its FRU node's class.

// True when `word` is one of `table`.
template <std::size_t N>
bool isOneOf(const char* const (&table)[N], const std::string& word) {
  for (const char* w : table)
    if (word == w) return true;
  return false;
}
// The table's words, separated by ", " (for messages and help).
template <std::size_t N>
std::string listOf(const char* const (&table)[N]) {
  std::string out;
  for (const char* w : table) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

struct StreamElement {
  enum class Kind {
    TreeEvent,     // "name", "attrs": a tree event as the plug-in posted it
    Unit,          // "record": "unit"
    RebuildBegin,  // "record": "rebuild-begin"
    RebuildEnd,    // "record": "rebuild-end"
    Resync,        // "notice": "resync"
  };
  Kind kind = Kind::TreeEvent;
  Cursor at;         // its boot and sequence number (a resync: the last it stands for)
  std::string time;  // RFC 3339 UTC ("" for a notice)

  // A tree event.
  std::string name;
  nlohmann::json attrs = nlohmann::json::array();  // as written, for those who show them
  // Node paths the event's "-handle" attributes name (readable when it was written).
  std::vector<std::string> paths;

  // A unit record.
  std::string change;  // UNIT_CHANGES (unitrecords.h)
  std::string unit, path, location;
  std::string unitKind;  // "slot0" (UnitKinds.h); "" for a location of no unit kind
  std::string unitType;  // the FRU node's class ("cpu"); "" in records of older vexads
  std::uint32_t containerInfo = 0;
  std::int64_t oldState = 0, newState = 0;
  std::vector<std::uint64_t> events;
  std::string causeType;    // CAUSE_TYPES
  std::string causeMethod;  // a hot-plug's door method
  // A unit record's or a rebuild's reason (REBUILD_REASONS), a notice's reason.
  std::string reason;

  // A rebuild's end.
  std::uint64_t units = 0, modules = 0;

  bool isRecord() const {
    return kind == Kind::Unit || kind == Kind::RebuildBegin || kind == Kind::RebuildEnd;
  }
};

// Decodes one element. True and `out` filled, or false with `error` saying what is wrong
// (`out` untouched): an element vexad would not write.
bool decodeStreamElement(const nlohmann::json& j, StreamElement& out, std::string& error);

}  // namespace vexad
