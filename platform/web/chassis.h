// The chassis as the page draws it: the tree below /frutree/chassis turned into regions
// (one per child location of the chassis: fan trays, power supplies, CSBs, the
// centerplane, expanders), each a small tree of units with a state, and modules counted
// per board. Also the decoding of "ContainerInfo" words and the mapping of tree paths to
// unit ids. Pure functions over JSON snapshots (vexad's node JSON, docs/vexad.md);
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fruweb {

inline constexpr const char* CHASSIS_PATH = "/frutree/chassis";

// The regions of the machine in the order the page lays them out: FT0..FT7, PS0..PS5,
// CSB0, CSB1, CP, EXB0..EXB17. A region is a location node directly below the chassis.
const std::vector<std::string>& regionNames();

// What a unit looks like from the tree. "pending": the unit's node says powered
// ("STATE" 1) but the "vexa-fru-added" event that announces its power-on has not been
// seen yet (the plug-in finishes a power-on only once that event has completed).
enum class UnitState { Absent, Off, Pending, On };
const char* stateName(UnitState state);

// Whether the power-on of the node with this handle has been announced.
using AnnouncedFn = std::function<bool(std::uint64_t handle)>;

// The page's model of one region from a snapshot of its location node (`tree` null when
// the location does not exist):
//   {"name": "EXB3", "kind": "exb", "unit": UNIT}
//   UNIT = {"id": "EXB3/SB1", "slot": "SB1", "state": "on", "loc": location path,
//           "path": FRU node path (absent: ""), "class", "title", "container_info" (the word),
//           "type" (type code or null), "type_name",
//           "modules": [{"kind": "DIMM", "present": 31, "total": 32}, ...],
//           "slots": [UNIT, ...]}      units on it (slot boards, cards, SC, SCPER)
// Units that the hardware always has below a present parent (an expander's two slot
// boards, a CSB's SC and SCPER) are listed as absent when the tree lacks them, as are
// those of an absent expander or CSB, so that the picture keeps its shape.
nlohmann::json buildRegion(const std::string& name, const nlohmann::json& tree,
                           const AnnouncedFn& announced);

// Every FRU node (a node with "ContainerInfo") in a snapshot, as (handle, STATE).
struct FruNode {
  std::string path;
  std::uint64_t handle = 0;
  int state = 0;
};
std::vector<FruNode> fruNodes(const nlohmann::json& tree);

// The unit id of a tree path below the chassis: its location names joined by "/"
// ("/frutree/chassis/EXB3/exb/SB1/wpci/WCI0" -> "EXB3/SB1/WCI0", a FRU node path gives
// its location's id). "" for a path outside the chassis.
std::string unitId(const std::string& path);
// The region of a unit id or tree path ("EXB3/SB1" -> "EXB3"); "" when there is none.
std::string regionOf(const std::string& idOrPath);

// A "ContainerInfo" word decoded with the component library:
//   {"hex": "0x09030001", "valid": true, "type": 1, "type_name": "CPU board",
//    "number": 18627, "number_hex": "0x48c3", "kind": "slot-0 board", "unit": 3,
//    "index": 0, "slot": "EXB3/SLOT0", "component": "location=0 number=3 type=1",
//    "parent": {"number": ..., "number_hex": ..., "kind": "expander board", "unit": 3}}
// A word that names no container has "valid": false and only "hex".
nlohmann::json decodeContainerInfo(std::uint32_t info);

// The names the page writes for units and modules, from platform/tmv's tables, served in
// /api/machine so that the page keeps no copy of them:
//   {"classes": {"hpcix": "hPCI-X", ...}, "modules": {"E-cache": "EC", ...}}
nlohmann::json pageNames();

// A type code's name ("CPU board", "hPCI board", "3V cassette", ...); "type N" for others.
std::string typeName(int typeCode);

}  // namespace fruweb
