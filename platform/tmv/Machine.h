// The canonical fully populated machine: every unit and sub-FRU component, positioned
// as the plug-in positions them. The simulator's default machine and the tests share it.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <vector>

#include "TMVComponent.h"
#include "tmvtypes.h"

namespace tmv {

// Slot-1 board type of every expander, indexed by expander number.
using Slot1Types = std::array<TMVComponentType_t, MAX_EXP_BOARDS>;

// The slot-1 board type of expander `exb` in the default machine: the five slot-1 types
// in turn (hPCI, V2 hPCIX, MCPU, wPCI, hPCIX), so each appears at least three times.
TMVComponentType_t defaultSlot1Type(int exb);
Slot1Types defaultSlot1Types();

// Every unit and sub-FRU of a fully populated machine whose expander e carries a slot-1
// board of type slot1Types[e], parents before children: fan trays, power supplies, each
// CSB followed by its system controller and peripheral board, then per expander the
// expander board, its CDC DIMM, the slot-0 CPU board with its 8 E-cache modules and 32
// DIMMs, the slot-1 board with its sub-FRUs and then its cards in table order. A slot-1
// type that is no slot-1 board type (TYPE_NONE, say) leaves that slot empty. Cards carry
// the table's type (33 where the SEEPROM may later settle 35). The centerplane is not
// included: it is neither a unit nor a sub-FRU (see centerplaneComponent()).
std::vector<TMVComponent> machineComponents(const Slot1Types& slot1Types = defaultSlot1Types());

// The sub-FRUs a board carries with every module present, in the order its sub-FRU list
// gives them, positioned as that list positions them; empty for other components.
std::vector<TMVComponent> subFRUComponents(const TMVComponent& board);
// The cards a slot-1 board of `boardType` in expander `exb` carries, in table order.
std::vector<TMVComponent> cardComponents(int exb, TMVComponentType_t boardType);

// The one location-4 component (4, 0, 16): its node is made by the root file.
TMVComponent centerplaneComponent();

// A unit gets a state object of its own; a sub-FRU lives with its board's power.
bool isUnit(const TMVComponent& component);
bool isSubFRU(const TMVComponent& component);

}  // namespace tmv
