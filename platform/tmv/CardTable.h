// The cassettes and Paroli cards a slot-1 I/O board can carry, and the card position
// (container index) each one occupies. Constant data; thread-safe.
#pragma once

#include <span>

#include "tmvtypes.h"

namespace tmv {

// Card positions below one slot-1 board: cassette slot s is position s (0 to 3), Paroli
// slot p is position CARD_PAROLI_FIRST + p (4 and 5).
inline constexpr int CARD_PAROLI_FIRST = HP_CARDS_PERPCI;
inline constexpr int CARD_POSITIONS = HP_CARDS_PERPCI + PAROLI_CARDS_PERWPCI;

struct CardSlot_t {
  TMVComponentType_t typeCode;  // the card's type as the board's table lists it
  signed char position;         // position among the cards of that type (unitIndex)
  int slot;                     // cassette slot (HPCNum) or Paroli slot (PARNum)
  bool paroli;                  // a Paroli card (slot counts Paroli slots)
};

// The cards of a board of `boardType`, in table order (cassettes, then Paroli cards);
// empty for a board that carries none (MCPU, or a type that is no slot-1 board).
std::span<const CardSlot_t> cardTable(TMVComponentType_t boardType);

// True for the board types that carry cards (hPCI, both hPCIX and wPCI).
bool carriesCards(TMVComponentType_t boardType);

// The card position (0 .. CARD_POSITIONS-1) of the card (typeCode, unitIndex) on a board
// of `boardType`, or -1 when that board has no such card. Type 35 takes the place of 33
// on every board that has 33 cassettes: its type is settled against 33 only after the
// card has been numbered, so both must land on the same position.
int cardPosition(TMVComponentType_t typeCode, int unitIndex, TMVComponentType_t boardType);

}  // namespace tmv
