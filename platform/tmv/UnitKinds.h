// The kinds of unit the chassis holds, as an operator reads them: each kind's name, the
// names (node names and classes) its units have in "/frutree", and the name pattern of
// the location node that holds one. The one table of these words: fructl's filters,
// messages and completion and the docs read it; conf/gen.py writes the same names into
// the configuration files, and the end-to-end tests check the two agree on the default
// machine. Constant data and pure functions; thread-safe.
//
//   /frutree/chassis/FT3/fan-tray             kind "fan-tray", location "FT3"
//   /frutree/chassis/EXB5/exb/SB1/hpcix       kind "slot1", location "EXB5/SB1"
//
// A location is written as its location nodes' names from the chassis down, joined by
// "/" ("EXB5/SB1"): the FRU nodes between them ("exb") are left out, as the page of the
// web view writes its unit ids.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ContainerLayout.h"
#include "tmvtypes.h"

namespace tmv {

struct UnitKind {
  const char* name;                    // "fan-tray", "slot1", ...: what the docs call the kind
  layout::Kind kind;                   // its container kind (docs/numbering.md)
  const char* location;                // the location node's name, or its prefix when `count` > 1
  unsigned count;                      // numbered 0 .. count-1 ("FT0".."FT7"); 1: the name alone
  const char* parent;                  // the location of the unit that holds this one, or nullptr
  std::span<const char* const> types;  // the unit's node names and classes in the tree
};

// Every kind of unit, parents before children: exactly the container kinds whose role
// (ContainerLayout.h) is Role::Unit, each hot-plugged on its own, plus the centerplane,
// the one Role::Fixed part, which `fructl list` shows but counts as neither unit nor
// module. Every other FRU (DIMMs, E-cache modules, mezzanines, CDC and WCI DIMMs) is a
// module of the unit it sits in. The cards of a slot-1 board are two kinds of one
// container kind, told apart by their position (CardTable.h).
std::span<const UnitKind> unitKinds();

// The kind called `name` ("slot0"; case ignored), nullptr for none.
const UnitKind* unitKindNamed(const std::string& name);
// Every kind's name, in table order: "fan-tray", "power-supply", ..., "paroli".
std::vector<std::string> unitKindNames();

// The container role of a kind: Role::Unit, or Role::Fixed for the centerplane.
layout::Role unitKindRole(const UnitKind& kind);
inline bool isFixedKind(const UnitKind& kind) {
  return unitKindRole(kind) == layout::Role::Fixed;
}

// The kind of unit a FRU's "ContainerInfo" names, or nullptr when it names a module
// (Role::SubFRU) or no container of the layout (0, a kind the layout lacks).
const UnitKind* unitKindOfInfo(ContainerInfo_t info);

// The role of a FRU node with "ContainerInfo" `info` (nullopt: none that is an integer)
// at a location of kind `at` (nullptr: one the table does not know), `inChassis` when
// the location is directly in the chassis: the role of the ContainerInfo's kind; for a
// ContainerInfo that names no kind of the layout (0 before the unit is numbered), the
// location kind's; for neither, Role::Unit in the chassis and Role::SubFRU below a unit.
// The one rule that says what is a unit, a module or a fixed part.
layout::Role fruRole(std::optional<ContainerInfo_t> info, const UnitKind* at, bool inChassis);

// The kind at a location written as its location names from the chassis down ("EXB5",
// "SB1"), each below the one before it; nullptr when a name is not of the table there.
const UnitKind* unitKindOfSlot(std::span<const std::string> slot);

// The short name a unit's picture shows for its class ("hpcix" -> "hPCI-X"), for every
// class of unit the web view draws (the kinds above and the SC, SCPER and cards on them).
struct UnitClassTitle {
  const char* cls;
  const char* title;
};
std::span<const UnitClassTitle> unitClassTitles();

// The modules a board carries, by their location nodes' name prefix ("DIMM3", "EC0"),
// with the name of their kind and its short form.
struct ModuleKind {
  const char* prefix;  // "EC"
  const char* name;    // "E-cache"
};
std::span<const ModuleKind> moduleKinds();

// The kind whose location node may be called `segment` ("EXB5", "sb1": case is
// ignored) directly below a location of kind `parent` (nullptr: the chassis), with the
// unit's number in `number` (0 when unnumbered); nullptr (number untouched) for none.
const UnitKind* unitKindAt(const std::string& segment, const UnitKind* parent, unsigned& number);

// The kinds whose units may carry `type` as node name or class (case ignored): most
// types belong to one kind. Empty for a type no unit has.
std::vector<const UnitKind*> unitKindsOfType(const std::string& type);

// Every type of every kind, once each, in table order: "fan-tray", ..., "cpu", "hpci", ...
std::vector<std::string> unitTypeNames();
// Every location name, in table order: "FT0" .. "FT7", ..., "CP", "EXB0" .. "EXB17",
// "SB0", "SB1".
std::vector<std::string> unitLocationNames();
// The location names for a message: "FT0-FT7, PS0-PS5, CSB0-CSB1, CP, EXB0-EXB17, SB0, SB1".
std::string unitLocationPatterns();

// Checks a location as an operator writes it ("EXB5", "EXB5/SB1", "SB0", "/EXB5/": the
// slashes round it are ignored; or a path as fructl prints it, "/EXB5/exb/SB1/hpci" or
// "/frutree/chassis/EXB5/exb", whose unit node names are left out): every segment a
// location name, each below the one before it. 0 with the segments in canonical case, or E_INVALID
// (`segments` untouched) with `error` saying which segment is wrong and what is valid there.
int parseUnitLocation(const std::string& text, std::vector<std::string>& segments,
                      std::string& error);

}  // namespace tmv
