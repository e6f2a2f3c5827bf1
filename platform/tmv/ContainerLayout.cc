/*
 * Translates between components, container addresses and packed container numbers. The forward
 * path is addressOf(): classify() picks the kind, index and detail from the component's location
 * and type, then the kind table bounds the unit number. componentOf() undoes that arithmetic and
 * accepts its result only if addressOf() leads back to the same address. The index formulas in the
 * two directions must therefore change together, and stay within the index counts of the table.
 */
#include "ContainerLayout.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "CardTable.h"

namespace tmv::layout {
namespace {

constexpr unsigned kExp = MAX_EXP_BOARDS;

// Each row bounds the units and indices of one kind. Parents come before their children, and a
// kind that names itself as parent has none. The array length must match the rows: a larger length
// would compile and leave zeroed entries with a null name.
constexpr std::array<KindInfo, 17> kKinds = {{
    {K_FT, LOC_FT, MAX_FAN_TRAYS, 1, K_FT, Role::Unit, "fan tray"},
    {K_PS, LOC_PS, MAX_POWER_SUPPLIES, 1, K_PS, Role::Unit, "power supply"},
    {K_CSB, LOC_CSB, MAX_CSBS, 1, K_CSB, Role::Unit, "CSB board"},
    {K_SC, LOC_SC, MAX_CSBS, 1, K_CSB, Role::Unit, "system controller"},
    {K_SCPER, LOC_SCPER, MAX_CSBS, 1, K_CSB, Role::Unit, "SC peripheral board"},
    {K_CENTERPLANE, LOC_CENTERPLANE, 1, 1, K_CENTERPLANE, Role::Fixed, "centerplane"},
    {K_EXB, LOC_EXB, kExp, 1, K_EXB, Role::Unit, "expander board"},
    {K_SLOT0, LOC_SLOT0, kExp, 1, K_EXB, Role::Unit, "slot-0 board"},
    {K_SLOT1, LOC_SLOT1, kExp, 1, K_EXB, Role::Unit, "slot-1 board"},
    {K_CDCDIMM, LOC_EXB, kExp, 1, K_EXB, Role::SubFRU, "CDC DIMM"},
    {K_CARD, LOC_SLOT1, kExp, CARD_POSITIONS, K_SLOT1, Role::Unit, "card"},
    {K_CPU_ECACHE, LOC_SLOT0, kExp, 8, K_SLOT0, Role::SubFRU, "CPU E-cache module"},
    {K_CPU_DIMM, LOC_SLOT0, kExp, 32, K_SLOT0, Role::SubFRU, "CPU DIMM"},
    {K_MCPU_ECACHE, LOC_SLOT1, kExp, 4, K_SLOT1, Role::SubFRU, "MCPU E-cache module"},
    {K_MEZZ, LOC_SLOT1, kExp, 1, K_SLOT1, Role::SubFRU, "hPCI mezzanine"},
    {K_MEZZX, LOC_SLOT1, kExp, 1, K_SLOT1, Role::SubFRU, "hPCIX mezzanine"},
    {K_WCIDIMM, LOC_SLOT1, kExp, 2, K_SLOT1, Role::SubFRU, "WCI DIMM"},
}};

bool oneOf(TMVComponentType_t t, std::initializer_list<TMVComponentType_t> set) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

// A sub-FRU's parentType is optional (the component made from a container information
// word cannot know it), but when set it must name a board that carries the sub-FRU.
bool carrier(const TMVComponent& c, std::initializer_list<TMVComponentType_t> boards) {
  return c.parentType == TYPE_NONE || oneOf(c.parentType, boards);
}

bool inRange(int v, int count) {
  return v >= 0 && v < count;
}

// The kind and index of a component, before the unit number is checked.
bool classify(const TMVComponent& c, Address& a) {
  // Whole units must leave all three position fields at 0 and have no parent type; sub-FRUs and
  // cards are checked by their own rules below.
  const bool noPositions = c.unitIndex == 0 && c.subIndex == 0 && c.slotIndex == 0;
  const bool unit = noPositions && c.parentType == TYPE_NONE;
  const TMVComponentType_t t = c.typeCode;
  a.index = 0;
  a.detail = static_cast<unsigned>(t) & 0xff;
  switch (c.location) {
    case LOC_FT:
      a.kind = K_FT;
      return unit && t == TYPE_FANTRAY;
    case LOC_PS:
      // A power supply's model is read from its SEEPROM after it has been numbered.
      a.kind = K_PS;
      // All three types give the same kind and index, so learning the model later changes only the
      // detail and never the container number.
      return unit && oneOf(t, {TYPE_PS_A, TYPE_PS_B, TYPE_NONE});
    case LOC_CSB:
      a.kind = K_CSB;
      return unit && t == TYPE_CSB;
    case LOC_SC:
      a.kind = K_SC;
      return unit && t == TYPE_SC;
    case LOC_SCPER:
      a.kind = K_SCPER;
      return unit && t == TYPE_SCPER;
    case LOC_CENTERPLANE:
      a.kind = K_CENTERPLANE;
      return unit && t == TYPE_CENTERPLANE;
    case LOC_EXB:
      if (t == TYPE_EXB) {
        a.kind = K_EXB;
        return unit;
      }
      a.kind = K_CDCDIMM;
      return t == TYPE_CDCDIMM && noPositions && carrier(c, {TYPE_EXB});
    case LOC_SLOT0:
      if (t == TYPE_CPU) {
        a.kind = K_SLOT0;
        return unit;
      }
      if (t == TYPE_ECACHE) {
        a.kind = K_CPU_ECACHE;
        // The sub-index counts backwards within each pair: unitIndex 3 with subIndex 0 gives 7,
        // with subIndex 1 gives 6. The value is computed before the range check, but a false
        // return makes the caller discard it.
        a.index = static_cast<unsigned>(c.unitIndex * 2 + 1 - c.subIndex);
        return inRange(c.unitIndex, 4) && inRange(c.subIndex, 2) && c.slotIndex == 0 &&
               carrier(c, {TYPE_CPU});
      }
      if (t == TYPE_DIMM) {
        a.kind = K_CPU_DIMM;
        // Eight DIMMs per unitIndex, two per slotIndex: unitIndex 2, slotIndex 3, subIndex 1 gives
        // 16 + 6 + 1 = 23.
        a.index = static_cast<unsigned>(c.unitIndex * 8 + c.slotIndex * 2 + c.subIndex);
        return inRange(c.unitIndex, 4) && inRange(c.subIndex, 2) && inRange(c.slotIndex, 4) &&
               carrier(c, {TYPE_CPU});
      }
      return false;
    case LOC_SLOT1:
      if (oneOf(t, {TYPE_HPCI, TYPE_V2HPCIX, TYPE_MCPU, TYPE_WPCI, TYPE_HPCIX})) {
        a.kind = K_SLOT1;
        return unit;
      }
      if (oneOf(t, {TYPE_C3V, TYPE_C5V, TYPE_C3VX, TYPE_PAROLI})) {
        // The card's position comes from its board's table, so the board type is required.
        const int position = cardPosition(t, c.unitIndex, c.parentType);
        a.kind = K_CARD;
        a.index = static_cast<unsigned>(position);
        // A card needs two types in one byte: the board type goes in the upper four bits and the
        // card type less 32 in the lower four, so a card of type 35 stores 3 there.
        a.detail = static_cast<unsigned>(c.parentType) << 4 | static_cast<unsigned>(t - 32);
        // cardPosition() has already checked unitIndex against the board's table; a position of -1
        // means there is no such card.
        return position >= 0 && c.subIndex == 0 && c.slotIndex == 0;
      }
      if (t == TYPE_ECACHE) {
        a.kind = K_MCPU_ECACHE;
        a.index = static_cast<unsigned>(c.unitIndex * 2 + 1 - c.subIndex);
        return inRange(c.unitIndex, 2) && inRange(c.subIndex, 2) && c.slotIndex == 0 &&
               carrier(c, {TYPE_MCPU});
      }
      if (t == TYPE_MEZZ) {
        a.kind = K_MEZZ;
        return noPositions && carrier(c, {TYPE_HPCI});
      }
      if (t == TYPE_MEZZX) {
        a.kind = K_MEZZX;
        return noPositions && carrier(c, {TYPE_HPCIX, TYPE_V2HPCIX});
      }
      if (t == TYPE_WCIDIMM) {
        a.kind = K_WCIDIMM;
        // These DIMMs are told apart by slotIndex alone, so the other two position fields must be
        // 0.
        a.index = static_cast<unsigned>(c.slotIndex);
        return c.unitIndex == 0 && c.subIndex == 0 && inRange(c.slotIndex, 2) &&
               carrier(c, {TYPE_WPCI});
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::span<const KindInfo> kinds() {
  return kKinds;
}

// Searches the table because kind values have gaps and cannot serve as array indices; a value in a
// gap, or 0, gives null.
const KindInfo* kindInfo(unsigned kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

const char* kindName(unsigned kind) {
  const KindInfo* k = kindInfo(kind);
  return k != nullptr ? k->name : "unknown";
}

bool addressOf(const TMVComponent& component, Address& address) {
  // classify() fills in fields even when it refuses a component, so it works on a local copy and
  // the caller's address is written only on success.
  Address a;
  if (!classify(component, a)) return false;
  const KindInfo* k = kindInfo(a.kind);
  if (k == nullptr || !inRange(component.number, static_cast<int>(k->units))) return false;
  a.unit = static_cast<unsigned>(component.number);
  address = a;
  return true;
}

bool componentOf(const Address& a, TMVComponent& component) {
  const KindInfo* k = kindInfo(a.kind);
  if (k == nullptr || a.unit >= k->units || a.index >= k->indices || a.detail > 0xff) {
    return false;
  }
  // For kinds other than K_CARD the detail is the type code itself; the card case below replaces
  // it.
  TMVComponent c(k->location, static_cast<int>(a.unit), static_cast<TMVComponentType_t>(a.detail));
  const int i = static_cast<int>(a.index);
  switch (a.kind) {
    case K_CPU_ECACHE:
    case K_MCPU_ECACHE:
      // Reverses the E-cache formula: index 7 gives unitIndex 3 and subIndex 0, index 6 gives
      // unitIndex 3 and subIndex 1.
      c.unitIndex = static_cast<signed char>(i / 2);
      c.subIndex = static_cast<signed char>(1 - i % 2);
      break;
    case K_CPU_DIMM:
      // Reverses the DIMM formula: 23 gives unitIndex 23 / 8 = 2, subIndex 23 % 2 = 1 and
      // slotIndex 7 / 2 = 3.
      c.unitIndex = static_cast<signed char>(i / 8);
      c.subIndex = static_cast<signed char>(i % 2);
      c.slotIndex = static_cast<signed char>((i % 8) / 2);
      break;
    case K_WCIDIMM:
      c.slotIndex = static_cast<signed char>(i);
      break;
    case K_CARD: {
      c.parentType = static_cast<TMVComponentType_t>(a.detail >> 4);
      c.typeCode = static_cast<TMVComponentType_t>(32 + (a.detail & 0xf));
      // The board tables list the type that TYPE_C3VX stands in for, so the search uses TYPE_C3V
      // while the component keeps its real type.
      const TMVComponentType_t listed = c.typeCode == TYPE_C3VX ? TYPE_C3V : c.typeCode;
      bool found = false;
      for (const CardSlot_t& card : cardTable(c.parentType)) {
        // Two positions are in play: this one is the place on the board, which the address index
        // holds, while card.position counts cards of the same type and becomes unitIndex.
        const int position = card.paroli ? CARD_PAROLI_FIRST + card.slot : card.slot;
        if (position == i && card.typeCode == listed) {
          c.unitIndex = card.position;
          found = true;
        }
      }
      if (!found) return false;
      break;
    }
    default:
      break;
  }
  // Only an address that the component maps back to exactly is a container's address.
  Address check;
  // The bounds above do not tie the detail to the kind. A K_EXB address whose detail is
  // TYPE_CDCDIMM, for instance, classifies as K_CDCDIMM, so the comparison refuses it.
  if (!addressOf(c, check) || !(check == a)) return false;
  component = c;
  return true;
}

bool addressOfNumber(unsigned short number, Address& address) {
  // Splits the 16 bits into 5 of kind, 5 of unit and 6 of index: 32983 is 16 * 2048 + 3 * 64 + 23,
  // so kind 16, unit 3, index 23. A number carries no type codes, hence detail 0.
  const Address a{static_cast<unsigned>(number) >> KIND_SHIFT,
                  (static_cast<unsigned>(number) >> UNIT_SHIFT) & UNIT_MASK,
                  static_cast<unsigned>(number) & INDEX_MASK, 0};
  const KindInfo* k = kindInfo(a.kind);
  // Number 0 fails here because no kind is 0.
  if (k == nullptr || a.unit >= k->units || a.index >= k->indices) return false;
  address = a;
  return true;
}

}  // namespace tmv::layout
