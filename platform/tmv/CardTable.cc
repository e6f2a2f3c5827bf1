/*
 * Answers which cards a slot-1 board type can hold and where each one sits. cardTable picks one of
 * three constant tables, and the other two functions are built on it, so a board type without a
 * table has no cards and no positions.
 */
#include "CardTable.h"

#include <array>

namespace tmv {
namespace {

// Position counts cards of one type while slot counts places on the board: the second C3V has
// position 1 but sits in slot 2.
constexpr std::array<CardSlot_t, HP_CARDS_PERPCI> kHPCI = {{
    {TYPE_C3V, 0, 0, false},
    {TYPE_C3V, 1, 2, false},
    {TYPE_C5V, 0, 1, false},
    {TYPE_C5V, 1, 3, false},
}};

// Both hPCIX boards (types 3 and 7) share this table.
constexpr std::array<CardSlot_t, HP_CARDS_PERPCI> kHPCIX = {{
    {TYPE_C3V, 0, 0, false},
    {TYPE_C3V, 1, 2, false},
    {TYPE_C5V, 0, 1, false},
    {TYPE_C3V, 2, 3, false},
}};

constexpr std::array<CardSlot_t, HP_CARDS_PERWPCI + PAROLI_CARDS_PERWPCI> kWPCI = {{
    {TYPE_C3V, 0, 0, false},
    {TYPE_C5V, 0, 1, false},
    {TYPE_PAROLI, 0, 0, true},
    {TYPE_PAROLI, 1, 1, true},
}};

}  // namespace

std::span<const CardSlot_t> cardTable(TMVComponentType_t boardType) {
  switch (boardType) {
    case TYPE_HPCI:
      return kHPCI;
    case TYPE_HPCIX:
    case TYPE_V2HPCIX:
      return kHPCIX;
    case TYPE_WPCI:
      return kWPCI;
    default:
      return {};
  }
}

bool carriesCards(TMVComponentType_t boardType) {
  return !cardTable(boardType).empty();
}

int cardPosition(TMVComponentType_t typeCode, int unitIndex, TMVComponentType_t boardType) {
  const TMVComponentType_t listed = typeCode == TYPE_C3VX ? TYPE_C3V : typeCode;
  for (const CardSlot_t& card : cardTable(boardType)) {
    if (card.typeCode == listed && card.position == unitIndex) {
      // Examples: C5V 1 on an hPCI board gives 3, and Paroli 1 on a wPCI board gives 4 + 1 = 5.
      return card.paroli ? CARD_PAROLI_FIRST + card.slot : card.slot;
    }
  }
  return -1;
}

}  // namespace tmv
