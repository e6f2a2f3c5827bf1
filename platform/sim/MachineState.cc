/*
 * Keeps the simulated machine and answers the daemon operations that the door services pass on. An
 * operation normally resolves its unit, goes through enter(), which counts the call and applies
 * injected faults, and then reads the machine. One mutex, mu_, guards the machine, the counters
 * and the purge record, while the fault engine has its own lock. A fault may delay a call, so mu_
 * is released before enter() and taken again afterwards.
 */
#include "MachineState.h"

#include <nlohmann/json.hpp>

#include "ContainerNum.h"
#include "UnitSyntax.h"
#include "UnitTypes.h"
#include "daemonproto.h"
#include "proxies.h"

namespace platsim {

using namespace tmv::proto;

namespace {

TMVComponent placeholder() {
  return TMVComponent(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
}

// Deterministic SEEPROM contents: distinct per board, kind and module.
std::string seepromBytes(int exb, int kind, int number, unsigned offset, int len) {
  // Each byte is the low eight bits of a sum that includes its absolute offset, so overlapping
  // reads agree. Kind 6, expander 2, module 1 at offset 0 gives 222 + 22 + 5 = 249, then 250 and
  // so on, wrapping to 0 after 255.
  std::string out;
  // Stops at the end of the image, so a read near it is short and one beyond it is empty. len must
  // not be negative, since the cast would make it huge; readSeeprom checks that.
  for (unsigned k = offset; k < SEEPROM_IMAGE_BYTES && out.size() < static_cast<std::size_t>(len);
       ++k)
    out.push_back(static_cast<char>((kind * 37 + exb * 11 + number * 5 + k) & 0xff));
  return out;
}

}  // namespace

// The caller must not hold mu_: it is locked here, and apply() may wait out a long delay. The call
// is counted before that wait, so a delayed call already shows in the statistics.
int MachineState::enter(Op op, const UnitRef* ref) {
  {
    tmv::MutexLock l(mu_);
    ++stats_.calls[static_cast<int>(op)];
  }
  const int rc = faults_.apply(op, ref);
  // A fault that only delays returns 0 and is not counted as a fault answer.
  if (rc != 0) {
    tmv::MutexLock l(mu_);
    ++stats_.faultAnswers[static_cast<int>(op)];
  }
  return rc;
}

// f runs under mu_, so it must not call a member that locks it. The machine may change between the
// two locked sections; ref stays usable because it holds only indexes into fixed arrays, and f
// sees the state as it is by then.
template <typename F>
int MachineState::answer(Op op, const TMVComponent& c, F&& f) {
  UnitRef ref;
  int rc = 0;
  {
    tmv::MutexLock l(mu_);
    rc = resolveUnit(machine_, c, ref);
  }
  // An unresolved unit still counts as a call and can meet an any-unit fault, whose code then wins
  // over the resolve error.
  if (int fault = enter(op, rc == 0 ? &ref : nullptr)) return fault;
  if (rc != 0) return rc;
  tmv::MutexLock l(mu_);
  return f(static_cast<const Machine&>(machine_), ref);
}

// The caller holds mu_ and passes an expander number in range. Tries every position for each card
// type and looks for one that maps to the presence slot.
bool MachineState::boardHasSlot(int exb, bool paroli, int slot) const {
  const tmv::TMVComponentType_t board = machine_.expanders[exb].slot1.type;
  const tmv::TMVComponentType_t types[2] = {paroli ? tmv::TYPE_PAROLI : tmv::TYPE_C3V,
                                            paroli ? tmv::TYPE_PAROLI : tmv::TYPE_C5V};
  for (tmv::TMVComponentType_t t : types)
    for (int pos = 0; pos < tmv::HP_CARDS_PERPCI; ++pos)
      if (tmv::cardSlot(board, t, pos) == slot) return true;
  return false;
}

int MachineState::devicePresData(std::string& out) {
  // The request names no unit, so only any-unit faults can match it.
  if (int f = enter(Op::GetDevicePresData, nullptr)) return f;
  Config config;
  // Held over both loops, so the snapshot shows all expanders at one moment. In it 0 means present
  // and 1 absent.
  tmv::MutexLock l(mu_);
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s)
      config.setHPCassettePresence(
          e, s,
          isPresent(machine_, {UnitKind::Cassette, e, s}) && boardHasSlot(e, false, s) ? 0 : 1);
    for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s)
      config.setParoliCardPresence(
          e, s, isPresent(machine_, {UnitKind::Paroli, e, s}) && boardHasSlot(e, true, s) ? 0 : 1);
  }
  out = config.encode();
  return 0;
}

int MachineState::powerState(const TMVComponent& c, int& state) {
  return answer(Op::GetPowerState, c, [&](const Machine& m, const UnitRef& r) {
    state = isPowered(m, r) ? tmv::ON : tmv::OFF;
    return 0;
  });
}

int MachineState::boardType(const TMVComponent& c, int& type) {
  return answer(Op::GetBoardType, c, [&](const Machine& m, const UnitRef& r) {
    // An absent unit is an error here, whereas componentType() succeeds with TYPE_NONE for it.
    if (!isPresent(m, r)) return static_cast<int>(D_E_NO_DEVICE);
    type = typeOf(m, r);
    return 0;
  });
}

int MachineState::presence(const TMVComponent& c, bool& present) {
  return answer(Op::GetDevPresence, c, [&](const Machine& m, const UnitRef& r) {
    present = isPresent(m, r);
    return 0;
  });
}

int MachineState::componentType(const TMVComponent& c, int& type) {
  return answer(Op::GetComponentType, c, [&](const Machine& m, const UnitRef& r) {
    type = isPresent(m, r) ? typeOf(m, r) : tmv::TYPE_NONE;
    return 0;
  });
}

int MachineState::purge(unsigned info) {
  // Faults on a unit match the purge of that unit's container.
  TMVComponent c = placeholder();
  UnitRef ref;
  // Container info that names no unit of the machine is still accepted and recorded; it just
  // cannot match a fault set on one unit.
  bool known = ContainerNum().getTMVComponent(info, c) == 0;
  if (known) {
    tmv::MutexLock l(mu_);
    known = resolveUnit(machine_, c, ref) == 0;
  }
  if (int f = enter(Op::PurgeSeepromInfo, known ? &ref : nullptr)) return f;
  tmv::MutexLock l(mu_);
  // The record keeps the latest MAX_PURGE_RECORD entries, while stats_.purges goes on counting, so
  // the total can exceed the list's length.
  if (purgeRecord_.size() >= MAX_PURGE_RECORD) purgeRecord_.pop_front();
  purgeRecord_.push_back(info);
  ++stats_.purges;
  return 0;
}

// The object id carries the expander: the base for the board's slot plus 3 means expander 3.
int MachineState::readSeeprom(Op op, unsigned id, int number, unsigned offset, int len,
                              std::string& out) {
  const bool slot1 = op == Op::ReadMcatSeeprom;
  const unsigned base = slot1 ? SLOT1_CSR_ID_BASE : SLOT0_CSR_ID_BASE;
  const int modules = op == Op::ReadLocalSeeprom ? 8 : op == Op::ReadDIMMSeeprom ? 32 : 4;
  if (id < base || id >= base + tmv::MAX_EXP_BOARDS) {
    enter(op, nullptr);
    return D_E_OBJECT;
  }
  const int exb = static_cast<int>(id - base);
  const UnitRef ref{slot1 ? UnitKind::Slot1 : UnitKind::Slot0, exb, -1};
  // Faults come before the argument checks, so an injected code is returned even for a bad module
  // number.
  if (int f = enter(op, &ref)) return f;
  // Bounding number keeps the mask shifts below within their width.
  if (number < 0 || number >= modules || len < 0 || len > MAX_SEEPROM_READ) return D_E_ARGUMENT;
  tmv::MutexLock l(mu_);
  const Expander& x = machine_.expanders[exb];
  bool answers = false;
  // The shift binds tighter than the &, so bit number of the mask decides: with an ecacheMask of
  // 0xfe module 0 is silent and module 1 answers.
  if (op == Op::ReadMcatSeeprom)
    answers = x.slot1.present && x.slot1.powered && x.slot1.type == tmv::TYPE_MCPU &&
              (x.slot1.mcatMask >> number & 1u) != 0;
  else if (op == Op::ReadLocalSeeprom)
    answers = x.slot0.present && x.slot0.powered && (x.slot0.ecacheMask >> number & 1u) != 0;
  else
    answers = x.slot0.present && x.slot0.powered && (x.slot0.dimmMask >> number & 1u) != 0;
  if (!answers) return D_E_NO_ANSWER;
  out = seepromBytes(exb, static_cast<int>(op), number, offset, len);
  return 0;
}

// Changes only the named unit's own flag. Unlike a SIM_REMOVE through hotPlug(), it leaves the
// unit's contents in place and does not call the plug-in.
int MachineState::setPresent(const TMVComponent& c, bool present) {
  return update(c, [&](Machine& m, const UnitRef& r) {
    if (Card* card = cardOf(m, r)) card->present = present;
    if (Unit* u = unitOf(m, r)) u->present = present;
    return 0;
  });
}

int MachineState::setPowered(const TMVComponent& c, bool powered) {
  return update(c, [&](Machine& m, const UnitRef& r) {
    Unit* u = unitOf(m, r);
    if (u == nullptr) return static_cast<int>(D_E_NO_DEVICE);  // cards follow their board
    u->powered = powered;
    return 0;
  });
}

int MachineState::setBoardType(const TMVComponent& c, tmv::TMVComponentType_t type) {
  return update(c, [&](Machine& m, const UnitRef& r) {
    if (Card* card = cardOf(m, r)) {
      // Only the 3.3V / 3.3V-X distinction of a cassette is the hardware's to report.
      // It applies to 3.3V slots of the boards that carry "3.3V-X" cassettes.
      const tmv::TMVComponentType_t now = typeOf(m, r);
      // Setting TYPE_C3VX on a 3.3V slot of a suitable board sets v3x, but on a 5V slot it gives
      // E_INVALID.
      const bool v33 = now == tmv::TYPE_C3V || now == tmv::TYPE_C3VX;
      if (r.kind != UnitKind::Cassette || !v33 ||
          !tmv::carriesV3X(m.expanders[r.number].slot1.type) ||
          (type != tmv::TYPE_C3V && type != tmv::TYPE_C3VX))
        return static_cast<int>(tmv::E_INVALID);
      card->v3x = type == tmv::TYPE_C3VX;
      return 0;
    }
    if (r.kind == UnitKind::Slot1 && !tmv::isSlot1BoardType(type))
      return static_cast<int>(tmv::E_INVALID);
    // Not null here, because card references returned above.
    unitOf(m, r)->type = type;
    return 0;
  });
}

int MachineState::setSeepromAnswers(int exb, std::uint8_t ecacheMask, std::uint32_t dimmMask) {
  if (exb < 0 || exb >= tmv::MAX_EXP_BOARDS) return D_E_NO_DEVICE;
  tmv::MutexLock l(mu_);
  machine_.expanders[exb].slot0.ecacheMask = ecacheMask;
  machine_.expanders[exb].slot0.dimmMask = dimmMask;
  return 0;
}

int MachineState::setMcatAnswers(int exb, std::uint8_t mcatMask) {
  if (exb < 0 || exb >= tmv::MAX_EXP_BOARDS) return D_E_NO_DEVICE;
  if (mcatMask > 0x0f) return D_E_ARGUMENT;  // an MCPU board has four Mcat SEEPROMs
  tmv::MutexLock l(mu_);
  machine_.expanders[exb].slot1.mcatMask = mcatMask;
  return 0;
}

int MachineState::inject(const Fault& f) {
  // The unit is resolved once, at injection, so the fault stays with that slot even if the board
  // there changes type later.
  UnitRef ref;
  if (!f.anyUnit) {
    tmv::MutexLock l(mu_);
    if (int rc = resolveUnit(machine_, f.unit, ref)) return rc;
  }
  const int rc = faults_.inject(f, ref);
  if (rc == 0) {
    tmv::MutexLock l(mu_);
    ++stats_.faultsInjected;
  }
  return rc;
}

void MachineState::countHotPlug(unsigned method, int outcome) {
  tmv::MutexLock l(mu_);
  ++stats_.hotPlugCalls;
  ++stats_.hotPlugs[{method, outcome}];
}

Machine MachineState::machine() const {
  tmv::MutexLock l(mu_);
  return machine_;
}

std::vector<unsigned> MachineState::purges() const {
  tmv::MutexLock l(mu_);
  return {purgeRecord_.begin(), purgeRecord_.end()};
}

Stats MachineState::stats() const {
  tmv::MutexLock l(mu_);
  return stats_;
}

std::string MachineState::json() const {
  nlohmann::json fs = nlohmann::json::array();
  // The faults are copied before mu_ is taken, so the two locks are not nested; this part may be
  // slightly older than the rest.
  for (const FaultEngine::Entry& e : faults_.faults())
    fs.push_back({{"op", opName(e.fault.op)},
                  {"unit", e.fault.anyUnit ? std::string("any") : tmv::unitText(e.fault.unit)},
                  {"code", e.fault.code},
                  {"tryAgain", e.fault.tryAgain},
                  {"delayMs", e.fault.delayMs}});
  tmv::MutexLock l(mu_);
  nlohmann::json root;
  // Parsed back from text so that the machine nests as an object, not as a quoted string.
  root["machine"] = nlohmann::json::parse(machineJson(machine_));
  root["faults"] = fs;
  nlohmann::json calls;
  for (int i = 0; i < OP_COUNT; ++i) calls[opName(static_cast<Op>(i))] = stats_.calls[i];
  root["calls"] = calls;
  root["hotPlugCalls"] = stats_.hotPlugCalls;
  root["purges"] = purgeRecord_;
  root["purgesTotal"] = stats_.purges;
  return root.dump(2);
}

}  // namespace platsim
