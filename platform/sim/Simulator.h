// The hardware simulator: serves the environment monitoring daemon (PMON_DOOR), the
// SEEPROM access daemon (SEPD_DOOR) and the hardware access daemon (IOXD_DOOR) from a
// simulated machine, plus a control door (PLATSIM_DOOR) through which `fructl sim`
// changes the hardware, injects faults and triggers hot-plug events. The door paths are
// those of doornames.h at the moment start() is called.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TMVComponent.h"
#include "tmvtypes.h"

namespace platsim {

// ---- The simulated hardware -------------------------------------------------------------

// One unit that can be present and powered (fan tray, power supply, CSB, SC, boards).
struct Unit {
  bool present = true;
  bool powered = true;
  tmv::TMVComponentType_t type = tmv::TYPE_NONE;  // board type the hardware reports
};

// A cassette or Paroli card slot, indexed by its presence slot number (Config::HPCNum /
// Config::PARNum).
struct Card {
  bool present = true;
  // Cassettes on hPCIX / V2 hPCIX boards: true when the SEEPROM reports a "3.3V-X"
  // cassette (type 35) rather than a 3.3V one (33).
  bool v3x = false;
};

struct Slot0Board : Unit {
  std::uint8_t ecacheMask = 0xff;        // bit i: E-cache SEEPROM i answers (0..7)
  std::uint32_t dimmMask = 0xffffffffu;  // bit j: DIMM SEEPROM j answers (0..31)
};

struct Slot1Board : Unit {
  std::uint8_t mcatMask = 0x0f;                          // bit i: Mcat SEEPROM i (0..3)
  std::array<Card, tmv::HP_CARDS_PERPCI> cassettes{};    // by presence slot 0..3
  std::array<Card, tmv::PAROLI_CARDS_PERWPCI> paroli{};  // by presence slot 0..1
};

struct Expander {
  Unit board;  // the expander board itself
  Slot0Board slot0;
  Slot1Board slot1;
};

// The whole machine. A plain value.
struct Machine {
  std::array<Unit, tmv::MAX_FAN_TRAYS> fanTrays{};
  std::array<Unit, tmv::MAX_POWER_SUPPLIES> powerSupplies{};
  std::array<Unit, tmv::MAX_CSBS> csbs{};
  std::array<Unit, tmv::MAX_CSBS> scs{};
  std::array<Unit, tmv::MAX_CSBS> scpers{};
  Unit centerplane;
  std::array<Expander, tmv::MAX_EXP_BOARDS> expanders{};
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

// ---- Operations and faults ---------------------------------------------------------------

enum class Op : int {
  GetDevicePresData = 0,  // PMON
  GetPowerState,          // PMON
  GetBoardType,           // SEPD
  PurgeSeepromInfo,       // SEPD
  GetDevPresence,         // IOXD
  GetComponentType,       // IOXD (initTMVComponentType)
  ReadLocalSeeprom,       // IOXD, Slot0 E-cache
  ReadDIMMSeeprom,        // IOXD, Slot0 DIMM
  ReadMcatSeeprom,        // IOXD, Slot1 Mcat
  Count
};
inline constexpr int OP_COUNT = static_cast<int>(Op::Count);
// "getDevicePresData", "getPowerState", ... ; parseOp accepts those names. 0 or E_INVALID.
const char* opName(Op op);
int parseOp(const std::string& name, Op& out);

// A fault on one operation, for one unit or all units. The unit matches a call when
// location and number are equal (and, for cards, typeCode and unitIndex); anyUnit
// matches every call of the operation.
struct Fault {
  Op op = Op::GetPowerState;
  bool anyUnit = false;
  TMVComponent unit{tmv::LOC_NONE, -1, tmv::TYPE_NONE};
  int code = 0;      // non-zero: every matching call answers this code
  int tryAgain = 0;  // > 0: the next N matching calls answer PMON_TRY_AGAIN (11)
  int delayMs = 0;   // > 0: every matching call is delayed this long before answering
};

// Calls served per operation (and purges in order).
struct Stats {
  std::array<std::uint64_t, OP_COUNT> calls{};
  std::uint64_t hotPlugCalls = 0;  // calls made to the plug-in's door
};

// ---- The simulator -----------------------------------------------------------------------

// Thread-safe: every member may be called from any thread; one mutex guards the machine,
// the faults, the counters and the purge record.
class Simulator {
 public:
  explicit Simulator(Machine m);
  ~Simulator();  // calls stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Serves PMON_DOOR, SEPD_DOOR, IOXD_DOOR and PLATSIM_DOOR. 0, or the door framework's
  // code of the first door that could not be created (nothing served then).
  int start();
  // Stops serving and removes the door files; waits for calls in progress. Idempotent.
  void stop();

  // In-process control (the control door offers the same).
  // The unit is named by location and number; cassettes and Paroli cards by location
  // LOC_SLOT1, the expander number, typeCode and unitIndex (position) with parentType the
  // carrying board type (or TYPE_NONE for the board the machine has). 0, or
  // tmv::proto::D_E_NO_DEVICE for a unit the machine does not have (daemonproto.h).
  int setPresent(const TMVComponent& unit, bool present);
  int setPowered(const TMVComponent& unit, bool powered);
  // Board type reported by the hardware (and for power supplies, by the SEEPROM).
  int setBoardType(const TMVComponent& unit, tmv::TMVComponentType_t type);
  // SEEPROM answers of a slot-0 board (E-cache and DIMM masks) or a slot-1 board (Mcat,
  // bits 0-3). 0, D_E_NO_DEVICE for an expander number out of range, or D_E_ARGUMENT.
  int setSeepromAnswers(int exb, std::uint8_t ecacheMask, std::uint32_t dimmMask);
  int setMcatAnswers(int exb, std::uint8_t mcatMask);

  // Adds a fault; one on the same operation and unit replaces it, and one with no code,
  // try-again count or delay just removes it. 0, D_E_NO_DEVICE (unit not in the machine)
  // or D_E_ARGUMENT (a delay over 60 s, a negative count, more than 256 faults).
  int injectFault(const Fault& f);
  void clearFaults();

  Machine machine() const;
  std::string stateJson() const;         // machine, faults and counters as JSON
  std::vector<unsigned> purges() const;  // every purgeSeepromInfo received, in order
  Stats stats() const;
  std::uint64_t callCount(Op op) const;

  // Hot-plug: update the simulated hardware, then call the plug-in's door
  // (FRU_EVENT_DOOR) with method 1 (insert), 2 (remove), 3 (power on) or 4 (power off)
  // and the component. Returns the plug-in's status, or a door error code when the call
  // failed, or D_E_NO_DEVICE for a unit the machine does not have (the plug-in is not
  // called then). A unit's typeCode (slot-1 boards) or parentType (cards) of TYPE_NONE
  // is filled from the machine before the call; a slot-1 board inserted with another
  // type replaces the machine's board type. Insert makes the unit present (power as it
  // was), remove makes it absent and unpowered, power on/off change its power.
  int hotInsert(const TMVComponent& unit);
  int hotRemove(const TMVComponent& unit);
  int hotPowerOn(const TMVComponent& unit);
  int hotPowerOff(const TMVComponent& unit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platsim
