/*
 * Answers questions about type codes from constant data. The name table is the single source for
 * which slot-1 board types exist, so the membership test and both name lookups stay in step when a
 * row changes; card places come from the card table through cardPosition.
 */
#include "UnitTypes.h"

#include "CardTable.h"

namespace tmv {

namespace {

constexpr Slot1TypeName SLOT1_NAMES[] = {{"hpci", TYPE_HPCI},
                                         {"v2hpcix", TYPE_V2HPCIX},
                                         {"mcpu", TYPE_MCPU},
                                         {"wpci", TYPE_WPCI},
                                         {"hpcix", TYPE_HPCIX}};

}  // namespace

bool isSlot1BoardType(TMVComponentType_t t) {
  for (const Slot1TypeName& n : SLOT1_NAMES)
    if (n.type == t) return true;
  return false;
}

// Relies on the four card codes, 33 to 36, being contiguous.
bool isCardType(TMVComponentType_t t) {
  return t >= TYPE_C3V && t <= TYPE_PAROLI;
}

bool carriesV3X(TMVComponentType_t board) {
  return board == TYPE_HPCIX || board == TYPE_V2HPCIX;
}

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const Slot1TypeName> slot1TypeNames() {
  return SLOT1_NAMES;
}

const char* slot1TypeName(TMVComponentType_t type) {
  for (const Slot1TypeName& n : SLOT1_NAMES)
    if (n.type == type) return n.name;
  return nullptr;
}

int slot1TypeFromName(const std::string& name, TMVComponentType_t& out) {
  for (const Slot1TypeName& n : SLOT1_NAMES)
    if (name == n.name) {
      out = n.type;
      return 0;
    }
  return E_INVALID;
}

int cardSlot(TMVComponentType_t board, TMVComponentType_t type, int position) {
  // A Paroli slot counts Paroli slots only.
  const int p = cardPosition(type, position, board);
  // Must come before the subtraction test, as -1 means no such card and is not a position. After
  // it, CARD_PAROLI_FIRST + 1 becomes Paroli slot 1, while cassette positions pass unchanged.
  if (p < 0) return -1;
  return p >= CARD_PAROLI_FIRST ? p - CARD_PAROLI_FIRST : p;
}

}  // namespace tmv
