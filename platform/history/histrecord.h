// What the history keeps of one stream element, and the one place where a stream
// element's fields are read for it. Every element is stored whole (its JSON text) beside
// a few columns that queries select on; a field the stream adds later costs nothing
// here, and a record kind it adds later is stored like the others.
//
//   record    "event" for a tree event (it has "name" and no "record" key); the value of
//             "record" otherwise ("unit", "rebuild-begin", "rebuild-end", ...); "gap"
//             for the history's own gap records (never on vexad's stream)
//   boot, seq the element's stream position (a gap record has no seq)
//   time_us   "time" in microseconds since the epoch (UTC); the time it was stored when
//             the element carries none that parses
//   name      a tree event's name
//   unit, path, location, kind, change
//             a unit record's fields; for a tree event, path and location are the FRU
//             node's and its parent's paths (a node already detached has none)
//   cause     a unit record's cause type, "rebuild" for a rebuild's begin and end
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Rfc3339.h"

namespace tmv::history {

// The record kinds the history itself names.
inline constexpr const char* RECORD_EVENT = "event";
inline constexpr const char* RECORD_GAP = "gap";

struct Row {
  std::string boot;
  std::optional<std::uint64_t> seq;
  std::int64_t timeUs = 0;
  std::string record;
  std::string name, unit, path, location, kind, change, cause;
  std::string json;  // the whole element
  // A gap record's last missing seq: the stream position it accounts for.
  std::optional<std::uint64_t> gapTo;
};

// The row of a stream element, or nullopt with `why` when the element has no usable
// position ("seq" unsigned, "boot" 32 lowercase hex digits) and so cannot be placed in
// the history. `nowUs` stands in for a missing or unreadable "time". A resync notice is
// not an element to store (see gapRow).
std::optional<Row> rowOf(const nlohmann::json& element, std::int64_t nowUs, std::string& why);

// Why the history holds no elements from `fromSeq` to `toSeq` (inclusive) of `boot`:
// "expired", "overflow" (vexad's resync reasons) or "boot" (a boot ended without the
// writer seeing its end; `toSeq` is then unknown, nullopt). Stored at `nowUs`.
Row gapRow(const std::string& boot, std::uint64_t fromSeq, std::optional<std::uint64_t> toSeq,
           const std::string& reason, std::int64_t nowUs);

}  // namespace tmv::history
