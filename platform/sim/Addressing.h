// Addressing of the simulated hardware: which part of a Machine a TMVComponent names.
// Cards (cassettes and Paroli cards) are found through the card tables of the slot-1
// board that carries them. Stateless; thread-safe.
#pragma once

#include <string>

#include "Hardware.h"
#include "TMVComponent.h"

namespace platsim {

enum class UnitKind {
  FanTray,
  PowerSupply,
  CSB,
  SC,
  SCPer,
  Centerplane,
  EXB,
  Slot0,
  Slot1,
  Cassette,
  Paroli
};

struct UnitRef {
  UnitKind kind = UnitKind::FanTray;
  int number = 0;  // unit number; the expander number for boards and cards
  int slot = -1;   // cards: presence slot (Config::HPCNum / Config::PARNum)
  bool operator==(const UnitRef&) const = default;
};

// Resolves `c` against `m`. A card is looked up on the board type given as its parentType
// or, when that is TYPE_NONE, on the machine's board; a parentType naming another type
// than the machine's board does not resolve. 0, or tmv::proto::D_E_NO_DEVICE (`out`
// untouched).
int resolveUnit(const Machine& m, const TMVComponent& c, UnitRef& out);

// The unit record of a non-card reference (null for cards).
Unit* unitOf(Machine& m, const UnitRef& r);
const Unit* unitOf(const Machine& m, const UnitRef& r);
// The card record of a card reference (null otherwise).
Card* cardOf(Machine& m, const UnitRef& r);
const Card* cardOf(const Machine& m, const UnitRef& r);

// Presence as the hardware reports it: a card is present when it and its board are, and
// its board carries that card slot.
bool isPresent(const Machine& m, const UnitRef& r);
// Power as the monitor reports it: cards follow their board; an absent unit is off.
bool isPowered(const Machine& m, const UnitRef& r);
// The type the hardware reports for a present unit (the card's type for cards).
tmv::TMVComponentType_t typeOf(const Machine& m, const UnitRef& r);

}  // namespace platsim
