// The units of a "/frutree" node tree (vexad's node JSON, nodejson.h) and their counts:
// the one census that fructl list, vexad's metrics and fruexport's summaries read.
//
// What a unit is comes from the container layout's role (ContainerLayout.h) through the
// table of unit kinds (UnitKinds.h):
//   - a FRU node (a node with a "ContainerInfo") whose ContainerInfo's kind has
//     Role::Unit is a unit: fan trays, power supplies, CSBs, system controllers and their
//     peripheral boards, expanders, slot-0 and slot-1 boards, cassettes, Paroli cards;
//   - Role::Fixed (the centerplane) is a fixed part: a row, counted as neither;
//   - Role::SubFRU is a module of the unit it sits in, as is every FRU below a module.
// A FRU whose ContainerInfo names no kind of the layout (0: not yet numbered) takes the
// role of its location's kind; one at a location the table does not know either is a
// unit when it sits directly in the chassis, else a module. These are the rules of
// vexad's unit records (unitrecords.h), so that a census of the tree a rebuild left
// counts the units and modules of the rebuild's end record.
//
// A unit location that holds no FRU node is an "absent" row. An absent unit holds no
// location nodes, but the locations every unit of its kind has (an absent expander's
// SB0 and SB1, an absent CSB's SC and SCPER) are absent rows below it all the same; a
// kind of several types (a slot-1 board) leaves its cards unknown.
//
//   vexad::UnitCensus c = vexad::takeUnitCensus(tree);   // tree: nodeToJson(snapshot)
//   c.counts.units, c.counts.modules, c.counts.byState["off"], c.rows[i].unit ...
//
// Thread-safety: pure functions over values the caller owns; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UnitKinds.h"

namespace vexad {

// A unit's state in words, as fructl list prints and filters them.
inline constexpr const char* UNIT_STATE_ON = "on";          // its "STATE" 1: powered
inline constexpr const char* UNIT_STATE_OFF = "off";        // its "STATE" 0
inline constexpr const char* UNIT_STATE_ABSENT = "absent";  // its location holds no unit
// The words above, in that order. A "STATE" that is neither 0 nor 1 reads "unknown(N)"
// ("unknown" when the node has none), which is no word a filter takes.
std::span<const char* const> unitStateWords();
// The word for a present unit's "STATE" (nullopt: the node has none).
std::string unitStateWord(std::optional<std::int64_t> state);

// Units nest four deep on every machine (expander, slot-1 board, card); location nodes
// nested deeper than this below the chassis are not examined, so that a reply of any
// depth costs bounded stack. UnitCensus::truncated tells when that happened.
inline constexpr std::size_t MAX_UNIT_NESTING = 16;

struct CensusRow {
  std::string unit;                     // its location names from the chassis down: "EXB5/SB1"
  std::string location;                 // the location node's path: "/frutree/chassis/EXB5/exb/SB1"
  std::string path;                     // the FRU node's path; "" when absent
  bool present = false;                 // the location holds a FRU node
  const tmv::UnitKind* kind = nullptr;  // in the static table; nullptr: one it does not know
  std::string type;                     // the FRU node's class ("cpu", "c5v"); "" when absent
  std::string name;                     // the FRU node's name ("hpcix" for both hPCI-X)
  std::string state;                    // unitStateWord, or UNIT_STATE_ABSENT
  std::optional<std::uint32_t> containerInfo;  // nullopt when absent or not an integer
  std::map<std::string, std::size_t> modules;  // its modules, by their node name ("dimm")
  bool fixed = false;                          // a fixed part (the centerplane)
  std::size_t depth = 0;                       // the units it sits in (0: the chassis)

  // The kind's name ("slot1"); "" for a location the table does not know.
  const char* kindName() const { return kind != nullptr ? kind->name : ""; }
};

// Counts of rows. A fixed part counts only in `fixed`.
struct CensusCounts {
  std::size_t units = 0;                             // present units
  std::size_t modules = 0;                           // their modules (and any of a fixed part)
  std::size_t absent = 0;                            // unit locations that hold nothing
  std::size_t fixed = 0;                             // fixed parts shown
  std::map<std::string, std::size_t> unitsByKind;    // present units by kind name
  std::map<std::string, std::size_t> modulesByName;  // modules by their node name
  std::map<std::string, std::size_t> byState;        // units and absent rows by state word

  void add(const CensusRow& row);
};

struct UnitCensus {
  std::vector<CensusRow> rows;  // every unit location, each unit before those it holds
  CensusCounts counts;          // of every row
  bool truncated = false;       // nodes nested beyond MAX_UNIT_NESTING were left out
};

// The census of `tree`: a "/frutree" node or its "chassis" child, with its children
// (depth -1), as treejson.h writes it and vexad's snapshot returns it. A tree of any
// other shape (no chassis, members missing or of the wrong type) reads as what it
// holds: a tree without its chassis holds no units.
UnitCensus takeUnitCensus(const nlohmann::json& tree);

}  // namespace vexad
