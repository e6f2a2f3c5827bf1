/*
 * Builds the list of components that make up a fully equipped machine, and sorts components into
 * units and sub-FRUs. machineComponents creates the units in a fixed order and appends the
 * sub-FRUs of each one directly after it, using subFRUComponents, while cardComponents supplies
 * the cards of each slot-1 board. The position formulas here must agree with those in
 * ContainerLayout, which isUnit and isSubFRU consult for the role of a component.
 */
#include "Machine.h"

#include "CardTable.h"
#include "ContainerLayout.h"

namespace tmv {
namespace {

// Fixed is also returned for a component without an address, so callers must look at known before
// they use the role.
layout::Role roleOf(const TMVComponent& c, bool& known) {
  layout::Address a;
  known = layout::addressOf(c, a);
  return known ? layout::kindInfo(a.kind)->role : layout::Role::Fixed;
}

TMVComponent sub(const TMVComponent& board, TMVComponentType_t type) {
  return TMVComponent(board.location, board.number, type);
}

}  // namespace

TMVComponentType_t defaultSlot1Type(int exb) {
  static constexpr TMVComponentType_t kTypes[] = {TYPE_HPCI, TYPE_V2HPCIX, TYPE_MCPU, TYPE_WPCI,
                                                  TYPE_HPCIX};
  const int n = static_cast<int>(std::size(kTypes));
  // The double remainder keeps the index within the table for negative input too: -1 gives 4
  // (TYPE_HPCIX), and 7 gives 2 (TYPE_MCPU).
  return kTypes[((exb % n) + n) % n];
}

Slot1Types defaultSlot1Types() {
  Slot1Types types{};
  for (int e = 0; e < MAX_EXP_BOARDS; ++e) types[e] = defaultSlot1Type(e);
  return types;
}

std::vector<TMVComponent> subFRUComponents(const TMVComponent& board) {
  std::vector<TMVComponent> out;
  // Sub-FRUs and the centerplane give an empty list, as do components that are not valid. Fan
  // trays, cards and other units without sub-FRUs pass this test but match no branch below.
  if (board.validate() != SUCCESS || !isUnit(board)) return out;
  if (board.location == LOC_EXB) {
    TMVComponent c = sub(board, TYPE_CDCDIMM);
    c.slotIndex = 0;
    out.push_back(c);
  } else if (board.location == LOC_SLOT0 || board.typeCode == TYPE_MCPU) {
    const int ecaches = board.location == LOC_SLOT0 ? 8 : 4;
    for (int i = 0; i < ecaches; ++i) {
      TMVComponent c = sub(board, TYPE_ECACHE);
      // These formulas make cache i come out at container index i: i = 2 gives unitIndex 1 and
      // subIndex 1.
      c.unitIndex = static_cast<signed char>(i / 2);
      c.subIndex = static_cast<signed char>(1 - i % 2);
      out.push_back(c);
    }
    if (board.location == LOC_SLOT0) {
      for (int j = 0; j < 32; ++j) {
        TMVComponent c = sub(board, TYPE_DIMM);
        // DIMM j likewise gets container index j, so the list is in container order.
        c.unitIndex = static_cast<signed char>(j / 8);
        c.subIndex = static_cast<signed char>(j % 2);
        c.slotIndex = static_cast<signed char>((j % 8) / 2);
        out.push_back(c);
      }
    }
  } else if (board.typeCode == TYPE_HPCI) {
    out.push_back(sub(board, TYPE_MEZZ));
  } else if (board.typeCode == TYPE_HPCIX || board.typeCode == TYPE_V2HPCIX) {
    TMVComponent c = sub(board, TYPE_MEZZX);
    // Two board types carry this sub-FRU, so the component records which one it is on.
    c.parentType = board.typeCode;
    out.push_back(c);
  } else if (board.typeCode == TYPE_WPCI) {
    for (int i = 0; i < 2; ++i) {
      TMVComponent c = sub(board, TYPE_WCIDIMM);
      c.slotIndex = static_cast<signed char>(i);
      out.push_back(c);
    }
  }
  return out;
}

std::vector<TMVComponent> cardComponents(int exb, TMVComponentType_t boardType) {
  std::vector<TMVComponent> out;
  for (const CardSlot_t& card : cardTable(boardType)) {
    TMVComponent c(LOC_SLOT1, exb, card.typeCode);
    c.unitIndex = card.position;
    // Required for a card: its container position is looked up in the table of this board type,
    // and without it the component has no address.
    c.parentType = boardType;
    out.push_back(c);
  }
  return out;
}

std::vector<TMVComponent> machineComponents(const Slot1Types& slot1Types) {
  std::vector<TMVComponent> out;
  // Each unit comes directly before its own sub-FRUs in the list.
  const auto add = [&out](const TMVComponent& c) {
    out.push_back(c);
    for (const TMVComponent& s : subFRUComponents(c)) out.push_back(s);
  };
  for (int n = 0; n < MAX_FAN_TRAYS; ++n) add(TMVComponent(LOC_FT, n, TYPE_FANTRAY));
  for (int n = 0; n < MAX_POWER_SUPPLIES; ++n) {
    // The two power supply models alternate, starting with TYPE_PS_A at number 0.
    add(TMVComponent(LOC_PS, n, n % 2 == 0 ? TYPE_PS_A : TYPE_PS_B));
  }
  for (int n = 0; n < MAX_CSBS; ++n) {
    add(TMVComponent(LOC_CSB, n, TYPE_CSB));
    add(TMVComponent(LOC_SC, n, TYPE_SC));
    add(TMVComponent(LOC_SCPER, n, TYPE_SCPER));
  }
  for (int e = 0; e < MAX_EXP_BOARDS; ++e) {
    add(TMVComponent(LOC_EXB, e, TYPE_EXB));
    add(TMVComponent(LOC_SLOT0, e, TYPE_CPU));
    const TMVComponent slot1(LOC_SLOT1, e, slot1Types[e]);
    // A type that is no slot-1 board leaves the slot empty, while the expander and its slot 0
    // board stay in the list. The isUnit test matters for a type such as TYPE_ECACHE, which is
    // valid at this location but is a sub-FRU.
    if (slot1.validate() != SUCCESS || !isUnit(slot1)) continue;
    add(slot1);
    for (const TMVComponent& card : cardComponents(e, slot1Types[e])) add(card);
  }
  return out;
}

TMVComponent centerplaneComponent() {
  return TMVComponent(LOC_CENTERPLANE, 0, TYPE_CENTERPLANE);
}

// False for the centerplane, whose role is Fixed, although it is a valid component.
bool isUnit(const TMVComponent& component) {
  bool known = false;
  const layout::Role role = roleOf(component, known);
  return known && role == layout::Role::Unit;
}

bool isSubFRU(const TMVComponent& component) {
  bool known = false;
  const layout::Role role = roleOf(component, known);
  return known && role == layout::Role::SubFRU;
}

}  // namespace tmv
