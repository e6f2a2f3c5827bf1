/*
 * Turns a component address into a reference to one record of a Machine, then answers presence,
 * power and type questions through that reference. resolveUnit does the range checks; the other
 * functions index the machine's arrays without any, so a UnitRef given to them must come from a
 * successful resolveUnit or keep the same bounds. A reference leads either to a Unit or to a Card:
 * unitOf returns null for card kinds, cardOf for the rest, and the query functions branch on that.
 */
#include "Addressing.h"

#include "UnitTypes.h"
#include "daemonproto.h"

namespace platsim {

namespace {

bool inRange(int n, int count) {
  return n >= 0 && n < count;
}

}  // namespace

int resolveUnit(const Machine& m, const TMVComponent& c, UnitRef& out) {
  const int n = c.number;
  UnitRef r;
  r.number = n;
  int count = 0;
  switch (c.location) {
    case tmv::LOC_FT:
      r.kind = UnitKind::FanTray, count = tmv::MAX_FAN_TRAYS;
      break;
    case tmv::LOC_PS:
      r.kind = UnitKind::PowerSupply, count = tmv::MAX_POWER_SUPPLIES;
      break;
    case tmv::LOC_CSB:
      r.kind = UnitKind::CSB, count = tmv::MAX_CSBS;
      break;
    case tmv::LOC_SC:
      r.kind = UnitKind::SC, count = tmv::MAX_CSBS;
      break;
    case tmv::LOC_SCPER:
      r.kind = UnitKind::SCPer, count = tmv::MAX_CSBS;
      break;
    case tmv::LOC_CENTERPLANE:
      r.kind = UnitKind::Centerplane, count = 1;
      break;
    case tmv::LOC_EXB:
      r.kind = UnitKind::EXB, count = tmv::MAX_EXP_BOARDS;
      break;
    case tmv::LOC_SLOT0:
      r.kind = UnitKind::Slot0, count = tmv::MAX_EXP_BOARDS;
      break;
    case tmv::LOC_SLOT1:
      r.kind = UnitKind::Slot1, count = tmv::MAX_EXP_BOARDS;
      break;
    default:
      return tmv::proto::D_E_NO_DEVICE;
  }
  // Has to come before the card lookup below, which indexes m.expanders with n. With a count of 1,
  // as for the centerplane, only number 0 passes.
  if (!inRange(n, count)) return tmv::proto::D_E_NO_DEVICE;
  // A slot-1 address with a card type code is narrowed to a card on that board; with another type
  // code it stays the board. For a card, r.number remains the expander number and r.slot becomes
  // the presence slot.
  if (r.kind == UnitKind::Slot1 && tmv::isCardType(c.typeCode)) {
    const tmv::TMVComponentType_t board = m.expanders[n].slot1.type;
    if (c.parentType != tmv::TYPE_NONE && c.parentType != board) return tmv::proto::D_E_NO_DEVICE;
    r.kind = c.typeCode == tmv::TYPE_PAROLI ? UnitKind::Paroli : UnitKind::Cassette;
    r.slot = tmv::cardSlot(board, c.typeCode, c.unitIndex);
    if (r.slot < 0) return tmv::proto::D_E_NO_DEVICE;
  }
  out = r;
  return 0;
}

const Unit* unitOf(const Machine& m, const UnitRef& r) {
  switch (r.kind) {
    case UnitKind::FanTray:
      return &m.fanTrays[r.number];
    case UnitKind::PowerSupply:
      return &m.powerSupplies[r.number];
    case UnitKind::CSB:
      return &m.csbs[r.number];
    case UnitKind::SC:
      return &m.scs[r.number];
    case UnitKind::SCPer:
      return &m.scpers[r.number];
    case UnitKind::Centerplane:
      return &m.centerplane;
    case UnitKind::EXB:
      return &m.expanders[r.number].board;
    case UnitKind::Slot0:
      return &m.expanders[r.number].slot0;
    case UnitKind::Slot1:
      return &m.expanders[r.number].slot1;
    case UnitKind::Cassette:
    case UnitKind::Paroli:
      return nullptr;
  }
  return nullptr;
}

Unit* unitOf(Machine& m, const UnitRef& r) {
  // Reuses the const overload's lookup; casting const away is legal because this caller's Machine
  // is itself non-const.
  return const_cast<Unit*>(unitOf(static_cast<const Machine&>(m), r));
}

const Card* cardOf(const Machine& m, const UnitRef& r) {
  if (r.kind == UnitKind::Cassette) return &m.expanders[r.number].slot1.cassettes[r.slot];
  if (r.kind == UnitKind::Paroli) return &m.expanders[r.number].slot1.paroli[r.slot];
  return nullptr;
}

Card* cardOf(Machine& m, const UnitRef& r) {
  return const_cast<Card*>(cardOf(static_cast<const Machine&>(m), r));
}

bool isPresent(const Machine& m, const UnitRef& r) {
  if (const Card* card = cardOf(m, r)) return card->present && m.expanders[r.number].slot1.present;
  return unitOf(m, r)->present;
}

bool isPowered(const Machine& m, const UnitRef& r) {
  if (cardOf(m, r) != nullptr) {
    const Slot1Board& board = m.expanders[r.number].slot1;
    return isPresent(m, r) && board.powered;
  }
  const Unit* u = unitOf(m, r);
  return u->present && u->powered;
}

tmv::TMVComponentType_t typeOf(const Machine& m, const UnitRef& r) {
  if (const Card* card = cardOf(m, r)) {
    if (r.kind == UnitKind::Paroli) return tmv::TYPE_PAROLI;
    // A cassette record holds no type, so the board's card table is searched in reverse: the type
    // whose cardSlot yields r.slot is the answer. The v3x flag turns a TYPE_C3V match into
    // TYPE_C3VX only on boards that carry such cassettes.
    const tmv::TMVComponentType_t board = m.expanders[r.number].slot1.type;
    // Which slots hold 5V cassettes follows from the board's card table.
    for (tmv::TMVComponentType_t t : {tmv::TYPE_C3V, tmv::TYPE_C5V})
      for (int pos = 0; pos < tmv::HP_CARDS_PERPCI; ++pos)
        if (tmv::cardSlot(board, t, pos) == r.slot)
          return t == tmv::TYPE_C3V && card->v3x && tmv::carriesV3X(board) ? tmv::TYPE_C3VX : t;
    return tmv::TYPE_NONE;
  }
  return unitOf(m, r)->type;
}

}  // namespace platsim
