// What a component's type says about it, without any machine: which types a slot-1
// board can have and their names, which types are cards, and where a card sits on its
// board. Pure functions over constant data; thread-safe.
#pragma once

#include <span>
#include <string>

#include "tmvtypes.h"

namespace tmv {

// True for the types a slot-1 board can have (2, 3, 4, 5, 7). The cards a slot-1 board
// carries also sit at location slot 1 but are not boards: see isCardType.
bool isSlot1BoardType(TMVComponentType_t type);
// True for cassette and Paroli-card types (33..36).
bool isCardType(TMVComponentType_t type);
// True for the board types whose 3.3V cassettes may be "3.3V-X" ones (3 and 7).
bool carriesV3X(TMVComponentType_t boardType);

// A slot-1 board type and its name in unit names and machine descriptions.
struct Slot1TypeName {
  const char* name;
  TMVComponentType_t type;
};
// "hpci", "v2hpcix", "mcpu", "wpci", "hpcix", in that order.
std::span<const Slot1TypeName> slot1TypeNames();
// The name of a slot-1 board type, or null for another type.
const char* slot1TypeName(TMVComponentType_t type);
// The inverse; 0 or E_INVALID (`out` untouched).
int slot1TypeFromName(const std::string& name, TMVComponentType_t& out);

// The presence slot (Config::HPCNum for cassettes, Config::PARNum for Paroli cards) of
// card (`type`, `position`) on a slot-1 board of `boardType`, or -1 when that board
// carries no such card. Type 35 is found where type 33 is.
int cardSlot(TMVComponentType_t boardType, TMVComponentType_t type, int position);

}  // namespace tmv
