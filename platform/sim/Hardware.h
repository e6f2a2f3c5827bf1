// The simulated hardware: a plain value describing which units a machine has, whether
// each is present and powered, the types the hardware reports and which SEEPROMs answer;
// and its description in JSON (docs/machine-description.md). Plain values and pure
// functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tmvtypes.h"

namespace platsim {

// One unit that can be present and powered (fan tray, power supply, CSB, SC, boards).
struct Unit {
  bool present = true;
  bool powered = true;
  tmv::TMVComponentType_t type = tmv::TYPE_NONE;  // board type the hardware reports
  bool operator==(const Unit&) const = default;
};

// A cassette or Paroli card slot, indexed by its presence slot number (Config::HPCNum /
// Config::PARNum).
struct Card {
  bool present = true;
  // Cassettes on hPCIX / V2 hPCIX boards: true when the SEEPROM reports a "3.3V-X"
  // cassette (type 35) rather than a 3.3V one (33).
  bool v3x = false;
  bool operator==(const Card&) const = default;
};

struct Slot0Board : Unit {
  std::uint8_t ecacheMask = 0xff;        // bit i: E-cache SEEPROM i answers (0..7)
  std::uint32_t dimmMask = 0xffffffffu;  // bit j: DIMM SEEPROM j answers (0..31)
  bool operator==(const Slot0Board&) const = default;
};

struct Slot1Board : Unit {
  std::uint8_t mcatMask = 0x0f;                          // bit i: Mcat SEEPROM i (0..3)
  std::array<Card, tmv::HP_CARDS_PERPCI> cassettes{};    // by presence slot 0..3
  std::array<Card, tmv::PAROLI_CARDS_PERWPCI> paroli{};  // by presence slot 0..1
  bool operator==(const Slot1Board&) const = default;
};

struct Expander {
  Unit board;  // the expander board itself
  Slot0Board slot0;
  Slot1Board slot1;
  bool operator==(const Expander&) const = default;
};

// The whole machine. A plain value; machines compare member by member.
struct Machine {
  std::array<Unit, tmv::MAX_FAN_TRAYS> fanTrays{};
  std::array<Unit, tmv::MAX_POWER_SUPPLIES> powerSupplies{};
  std::array<Unit, tmv::MAX_CSBS> csbs{};
  std::array<Unit, tmv::MAX_CSBS> scs{};
  std::array<Unit, tmv::MAX_CSBS> scpers{};
  Unit centerplane;
  std::array<Expander, tmv::MAX_EXP_BOARDS> expanders{};
  bool operator==(const Machine&) const = default;
};

// Every slot populated (slot-1 types from tmv::defaultSlot1Type, all five represented),
// every cassette and Paroli card present, every SEEPROM answering, every unit powered.
Machine defaultMachine();

// Named limits on a machine description.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 256 * 1024;
// A valid description nests five levels (expanders[].slot1.cassettes[]); anything much
// deeper is refused before parsing.
inline constexpr int MAX_DESCRIPTION_DEPTH = 16;

// Parses a JSON machine description (docs/machine-description.md). Fields left out keep
// the default machine's values. 0 and `out` filled, or tmv::E_INVALID with `error` naming
// the offending field (e.g. "expanders[3].slot1.type: 9 is not a slot-1 board type");
// `out` untouched on failure.
int parseMachine(const std::string& json, Machine& out, std::string& error);
// Reads and parses a file (size limited to MAX_DESCRIPTION_BYTES).
int loadMachineFile(const std::string& path, Machine& out, std::string& error);
// The machine as JSON, in the description's schema.
std::string machineJson(const Machine& m);

}  // namespace platsim
