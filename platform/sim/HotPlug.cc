#include "HotPlug.h"

#include <variant>
#include <vector>

#include "UnitTypes.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"

namespace platsim {

using namespace tmv::proto;

namespace {

// Reads as unpowered while out (isPowered); put back, it has the power it had.
void takeOut(Unit& u) {
  u.present = false;
}

void takeOutCards(Slot1Board& b) {
  for (Card& c : b.cassettes) c.present = false;
  for (Card& c : b.paroli) c.present = false;
}

// A unit pulled out takes what it carries with it: an expander its boards and their
// cards, a slot-1 board its cards, a CSB its system controller and peripheral board. Put
// back, it is empty, and what goes into it is inserted in turn, as the plug-in, which
// forgets a removed unit's descendants, expects to be told.
void takeOutContents(Machine& m, const UnitRef& r) {
  switch (r.kind) {
    case UnitKind::EXB: {
      Expander& x = m.expanders[static_cast<std::size_t>(r.number)];
      takeOut(x.slot0);
      takeOut(x.slot1);
      takeOutCards(x.slot1);
      break;
    }
    case UnitKind::Slot1:
      takeOutCards(m.expanders[static_cast<std::size_t>(r.number)].slot1);
      break;
    case UnitKind::CSB:
      takeOut(m.scs[static_cast<std::size_t>(r.number)]);
      takeOut(m.scpers[static_cast<std::size_t>(r.number)]);
      break;
    default:
      break;
  }
}

}  // namespace

int hotPlug(MachineState& state, unsigned method, const TMVComponent& unit, int& pluginStatus) {
  TMVComponent sent = unit;
  const int rc = state.update(unit, [&](Machine& m, const UnitRef& r) {
    Unit* u = unitOf(m, r);
    Card* card = cardOf(m, r);
    switch (method) {
      case SIM_INSERT:
        // A slot holds one unit: inserting into an occupied one (or with another type,
        // as if the board changed in place) is what real hardware cannot do.
        if ((card != nullptr && card->present) || (u != nullptr && u->present))
          return static_cast<int>(SIM_E_OCCUPIED);
        if (card != nullptr) card->present = true;
        if (u != nullptr) u->present = true;
        // A slot-1 board may be inserted with a new type: it names the board, not a card.
        if (r.kind == UnitKind::Slot1 && tmv::isSlot1BoardType(unit.typeCode))
          u->type = unit.typeCode;
        break;
      case SIM_REMOVE:
        if ((card != nullptr && !card->present) || (u != nullptr && !u->present))
          return static_cast<int>(SIM_E_EMPTY);
        if (card != nullptr) card->present = false;
        if (u != nullptr) u->present = u->powered = false;
        takeOutContents(m, r);
        break;
      case SIM_POWER_ON:
        if (!isPresent(m, r)) return static_cast<int>(D_E_NO_DEVICE);
        if (u != nullptr) u->powered = true;
        break;
      case SIM_POWER_OFF:
        if (u != nullptr) u->powered = false;
        break;
      default:
        return static_cast<int>(D_E_METHOD);
    }
    // The platform daemons name a unit with its type, as the hardware reports it.
    if (card != nullptr && sent.parentType == tmv::TYPE_NONE)
      sent.parentType = m.expanders[r.number].slot1.type;
    if (u != nullptr && sent.typeCode == tmv::TYPE_NONE) sent.typeCode = u->type;
    return 0;
  });
  if (rc != 0) return rc;
  tmv::door::DoorClient plugin(FRU_EVENT_DOOR != nullptr ? FRU_EVENT_DOOR : "", HOTPLUG_TIMEOUT_MS);
  std::vector<tmv::door::Value> results;
  // Each hot-plug method has the number of the plug-in method it reports.
  int call = plugin.call(method, {sent}, results);
  const std::int32_t* status = nullptr;
  if (call == 0 && results.size() != 1) call = tmv::door::DOOR_E_PROTOCOL;
  if (call == 0 && (status = std::get_if<std::int32_t>(&results[0])) == nullptr)
    call = tmv::door::DOOR_E_TYPE;
  state.countHotPlug(method, call != 0 ? call : *status);
  if (call != 0) return call;
  pluginStatus = *status;
  return 0;
}

}  // namespace platsim
