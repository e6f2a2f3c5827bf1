#include "Simulator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ContainerNum.h"
#include "UnitSyntax.h"
#include "Units.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "proxies.h"

namespace platsim {

using namespace tmv::proto;

namespace {

// The plug-in's handling of one hot-plug event may take long (it asks the monitor for
// power, reads SEEPROMs and builds tree nodes); a dead door still fails at once.
constexpr int HOTPLUG_TIMEOUT_MS = 60000;
// Limits on what the control door accepts.
constexpr std::size_t MAX_FAULTS = 256;
constexpr int MAX_FAULT_DELAY_MS = 60000;
constexpr int MAX_FAULT_TRY_AGAIN = 1000000;

constexpr const char* OP_NAMES[OP_COUNT] = {
    "getDevicePresData", "getPowerState",   "getBoardType",
    "purgeSeepromInfo",  "getDevPresence",  "getComponentType",
    "readLocalSeeprom",  "readDIMMSeeprom", "readMcatSeeprom"};

TMVComponent placeholder() {
  return TMVComponent(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
}

// Deterministic SEEPROM contents: distinct per board, kind and module.
std::string seepromBytes(int exb, int kind, int number, unsigned offset, int len) {
  std::string out;
  for (unsigned k = offset; k < SEEPROM_IMAGE_BYTES && out.size() < static_cast<std::size_t>(len);
       ++k)
    out.push_back(static_cast<char>((kind * 37 + exb * 11 + number * 5 + k) & 0xff));
  return out;
}

struct FaultEntry {
  Fault fault;
  UnitRef ref;  // resolved unit (unused when fault.anyUnit)
};

}  // namespace

const char* opName(Op op) {
  const int i = static_cast<int>(op);
  return i >= 0 && i < OP_COUNT ? OP_NAMES[i] : "unknown";
}

int parseOp(const std::string& name, Op& out) {
  for (int i = 0; i < OP_COUNT; ++i)
    if (name == OP_NAMES[i]) {
      out = static_cast<Op>(i);
      return 0;
    }
  return tmv::E_INVALID;
}

struct Simulator::Impl {
  explicit Impl(Machine m) : machine(m), pmon(*this), sepd(*this), ioxd(*this), control(*this) {}

  // ---- Door services ---------------------------------------------------------------------
  class Service : public DoorService {
   public:
    explicit Service(Impl& sim) : DoorService(/*multiThreaded=*/true), sim_(sim) {}

   protected:
    void reply(int status) {
      setReturn(status);
      doorReturn();
    }
    // Replies the status and, on success, the value.
    template <class T>
    void reply(int status, const T& value) {
      setReturn(status);
      if (status == 0) setReturn(value);
      doorReturn();
    }
    // Reads the object id and one component; false (and the error replied) on failure.
    bool readComponent(unsigned& id, TMVComponent& c) {
      if (getParam(id) != 0 || getParam(c) != 0) {
        reply(D_E_ARGUMENT);
        return false;
      }
      return true;
    }
    Impl& sim_;
  };

  class PmonService : public Service {
   public:
    using Service::Service;
    void methodDispatch() override {
      const unsigned method = getMethodID();
      unsigned id = 0;
      TMVComponent c = placeholder();
      switch (method) {
        case PMON_GET_DEVICE_PRES_DATA: {
          if (getParam(id) != 0) return reply(D_E_ARGUMENT);
          std::string snapshot;
          const int rc = sim_.devicePresData(snapshot);
          return reply(rc, snapshot);
        }
        case PMON_GET_POWER_STATE: {
          if (!readComponent(id, c)) return;
          int state = 0;
          const int rc = sim_.powerState(c, state);
          return reply(rc, state);
        }
        default:
          return reply(D_E_METHOD);
      }
    }
  };

  class SepdService : public Service {
   public:
    using Service::Service;
    void methodDispatch() override {
      const unsigned method = getMethodID();
      unsigned id = 0;
      TMVComponent c = placeholder();
      switch (method) {
        case SEPD_GET_BOARD_TYPE: {
          if (!readComponent(id, c)) return;
          int type = 0;
          const int rc = sim_.boardType(c, type);
          return reply(rc, type);
        }
        case SEPD_PURGE_SEEPROM_INFO: {
          unsigned info = 0;
          if (getParam(id) != 0 || getParam(info) != 0) return reply(D_E_ARGUMENT);
          return reply(sim_.purge(info));
        }
        default:
          return reply(D_E_METHOD);
      }
    }
  };

  class IoxdService : public Service {
   public:
    using Service::Service;
    void methodDispatch() override {
      const unsigned method = getMethodID();
      unsigned id = 0;
      TMVComponent c = placeholder();
      switch (method) {
        case IOXD_GET_DEV_PRESENCE:
        case IOXD_GET_COMPONENT_TYPE: {
          if (!readComponent(id, c)) return;
          if (id != DEV_PRESENT_ID) return reply(D_E_OBJECT);
          if (method == IOXD_GET_DEV_PRESENCE) {
            bool present = false;
            const int rc = sim_.presence(c, present);
            return reply(rc, present ? 1u : 0u);
          }
          int type = 0;
          const int rc = sim_.componentType(c, type);
          return reply(rc, type);
        }
        case IOXD_READ_LOCAL_SEEPROM:
        case IOXD_READ_DIMM_SEEPROM:
        case IOXD_READ_MCAT_SEEPROM: {
          int number = 0, len = 0;
          unsigned offset = 0;
          if (getParam(id) != 0 || getParam(number) != 0 || getParam(offset) != 0 ||
              getParam(len) != 0)
            return reply(D_E_ARGUMENT);
          std::string bytes;
          const int rc = sim_.readSeeprom(method, id, number, offset, len, bytes);
          return reply(rc, bytes);
        }
        default:
          return reply(D_E_METHOD);
      }
    }
  };

  class ControlService : public Service {
   public:
    using Service::Service;
    void methodDispatch() override {
      const unsigned method = getMethodID();
      unsigned id = 0;
      TMVComponent c = placeholder();
      switch (method) {
        case SIM_INSERT:
        case SIM_REMOVE:
        case SIM_POWER_ON:
        case SIM_POWER_OFF: {
          if (!readComponent(id, c)) return;
          int pluginStatus = 0;
          const int rc = sim_.hotPlug(method, c, pluginStatus);
          setReturn(rc);
          setReturn(pluginStatus);
          return doorReturn();
        }
        case SIM_SHOW:
          return reply(0, sim_.stateJson());
        case SIM_FAULT: {
          Fault f;
          int op = 0;
          unsigned any = 0;
          if (getParam(id) != 0 || getParam(op) != 0 || getParam(any) != 0 ||
              getParam(f.unit) != 0 || getParam(f.code) != 0 || getParam(f.tryAgain) != 0 ||
              getParam(f.delayMs) != 0 || op < 0 || op >= OP_COUNT || any > 1)
            return reply(D_E_ARGUMENT);
          f.op = static_cast<Op>(op);
          f.anyUnit = any == 1;
          return reply(sim_.inject(f));
        }
        case SIM_CLEAR_FAULTS:
          sim_.clearFaults();
          return reply(0);
        default:
          return reply(D_E_METHOD);
      }
    }
  };

  // ---- Fault handling ---------------------------------------------------------------------

  // Counts the call and applies the matching faults: waits out the longest delay (cut
  // short by stop()), then answers PMON_TRY_AGAIN while a try-again count lasts, else the
  // fault's code. 0 when no fault answers.
  int enter(Op op, const UnitRef* ref) {
    int delayMs = 0, answer = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      ++stats.calls[static_cast<int>(op)];
      for (FaultEntry& e : faults) {
        if (e.fault.op != op || (!e.fault.anyUnit && (ref == nullptr || !(e.ref == *ref))))
          continue;
        delayMs = std::max(delayMs, e.fault.delayMs);
        if (answer != 0) continue;
        if (e.fault.tryAgain > 0) {
          --e.fault.tryAgain;
          answer = PMON_TRY_AGAIN;
        } else if (e.fault.code != 0) {
          answer = e.fault.code;
        }
      }
    }
    if (delayMs > 0) {
      std::unique_lock<std::mutex> l(mu);
      stopCv.wait_for(l, std::chrono::milliseconds(delayMs), [&] { return stopping; });
    }
    return answer;
  }

  int inject(const Fault& f) {
    if (f.delayMs < 0 || f.delayMs > MAX_FAULT_DELAY_MS || f.tryAgain < 0 ||
        f.tryAgain > MAX_FAULT_TRY_AGAIN)
      return D_E_ARGUMENT;
    std::lock_guard<std::mutex> l(mu);
    FaultEntry e{f, {}};
    if (!f.anyUnit) {
      const int rc = resolveUnit(machine, f.unit, e.ref);
      if (rc != 0) return rc;
    }
    // A fault replaces the one on the same operation and unit; an empty one just clears it.
    auto same = [&](const FaultEntry& o) {
      return o.fault.op == f.op && o.fault.anyUnit == f.anyUnit && (f.anyUnit || o.ref == e.ref);
    };
    faults.erase(std::remove_if(faults.begin(), faults.end(), same), faults.end());
    if (f.code == 0 && f.tryAgain == 0 && f.delayMs == 0) return 0;
    if (faults.size() >= MAX_FAULTS) return D_E_ARGUMENT;
    faults.push_back(e);
    return 0;
  }

  void clearFaults() {
    std::lock_guard<std::mutex> l(mu);
    faults.clear();
  }

  // Resolves `c` under the lock; 0 or D_E_NO_DEVICE.
  int resolve(const TMVComponent& c, UnitRef& ref) {
    std::lock_guard<std::mutex> l(mu);
    return resolveUnit(machine, c, ref);
  }

  // ---- The daemons' answers ----------------------------------------------------------------

  int devicePresData(std::string& out) {
    if (int f = enter(Op::GetDevicePresData, nullptr)) return f;
    Config config;
    std::lock_guard<std::mutex> l(mu);
    for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
      for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s)
        config.setHPCassettePresence(
            e, s,
            isPresent(machine, {UnitKind::Cassette, e, s}) && boardHasSlot(e, false, s) ? 0 : 1);
      for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s)
        config.setParoliCardPresence(
            e, s, isPresent(machine, {UnitKind::Paroli, e, s}) && boardHasSlot(e, true, s) ? 0 : 1);
    }
    out = config.encode();
    return 0;
  }

  // REQUIRES: mu held.
  bool boardHasSlot(int exb, bool paroli, int slot) const {
    const tmv::TMVComponentType_t board = machine.expanders[exb].slot1.type;
    const tmv::TMVComponentType_t types[2] = {paroli ? tmv::TYPE_PAROLI : tmv::TYPE_C3V,
                                              paroli ? tmv::TYPE_PAROLI : tmv::TYPE_C5V};
    for (tmv::TMVComponentType_t t : types)
      for (int pos = 0; pos < tmv::HP_CARDS_PERPCI; ++pos)
        if (cardSlot(board, t, pos) == slot) return true;
    return false;
  }

  // The unit-addressed operations share one frame: resolve, apply faults, answer.
  template <typename F>
  int answer(Op op, const TMVComponent& c, F&& f) {
    UnitRef ref;
    const int rc = resolve(c, ref);
    if (int fault = enter(op, rc == 0 ? &ref : nullptr)) return fault;
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> l(mu);
    return f(ref);
  }

  int powerState(const TMVComponent& c, int& state) {
    return answer(Op::GetPowerState, c, [&](const UnitRef& r) {
      state = isPowered(machine, r) ? tmv::ON : tmv::OFF;
      return 0;
    });
  }

  int boardType(const TMVComponent& c, int& type) {
    return answer(Op::GetBoardType, c, [&](const UnitRef& r) {
      if (!isPresent(machine, r)) return static_cast<int>(D_E_NO_DEVICE);
      type = typeOf(machine, r);
      return 0;
    });
  }

  int presence(const TMVComponent& c, bool& present) {
    return answer(Op::GetDevPresence, c, [&](const UnitRef& r) {
      present = isPresent(machine, r);
      return 0;
    });
  }

  int componentType(const TMVComponent& c, int& type) {
    return answer(Op::GetComponentType, c, [&](const UnitRef& r) {
      type = isPresent(machine, r) ? typeOf(machine, r) : tmv::TYPE_NONE;
      return 0;
    });
  }

  int purge(unsigned info) {
    // Faults on a unit match the purge of that unit's container.
    TMVComponent c = placeholder();
    UnitRef ref;
    bool known = ContainerNum().getTMVComponent(info, c) == 0 && resolve(c, ref) == 0;
    if (int f = enter(Op::PurgeSeepromInfo, known ? &ref : nullptr)) return f;
    std::lock_guard<std::mutex> l(mu);
    purgeLog.push_back(info);
    return 0;
  }

  int readSeeprom(unsigned method, unsigned id, int number, unsigned offset, int len,
                  std::string& out) {
    const bool slot1 = method == IOXD_READ_MCAT_SEEPROM;
    const unsigned base = slot1 ? SLOT1_CSR_ID_BASE : SLOT0_CSR_ID_BASE;
    const Op op = method == IOXD_READ_LOCAL_SEEPROM  ? Op::ReadLocalSeeprom
                  : method == IOXD_READ_DIMM_SEEPROM ? Op::ReadDIMMSeeprom
                                                     : Op::ReadMcatSeeprom;
    const int modules = op == Op::ReadLocalSeeprom ? 8 : op == Op::ReadDIMMSeeprom ? 32 : 4;
    if (id < base || id >= base + tmv::MAX_EXP_BOARDS) {
      enter(op, nullptr);
      return D_E_OBJECT;
    }
    const int exb = static_cast<int>(id - base);
    const UnitRef ref{slot1 ? UnitKind::Slot1 : UnitKind::Slot0, exb, -1};
    if (int f = enter(op, &ref)) return f;
    if (number < 0 || number >= modules || len < 0 || len > MAX_SEEPROM_READ) return D_E_ARGUMENT;
    std::lock_guard<std::mutex> l(mu);
    const Expander& x = machine.expanders[exb];
    bool answers = false;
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

  // ---- Hot-plug ---------------------------------------------------------------------------

  // Updates the machine and calls the plug-in's door. 0 with the plug-in's status, or the
  // simulator's / the door's code.
  int hotPlug(unsigned method, const TMVComponent& unit, int& pluginStatus) {
    TMVComponent sent = unit;
    {
      std::lock_guard<std::mutex> l(mu);
      UnitRef r;
      // A slot-1 board may be inserted with a new type: it names the board, not a card.
      if (int rc = resolveUnit(machine, unit, r)) return rc;
      Unit* u = unitOf(machine, r);
      Card* card = cardOf(machine, r);
      switch (method) {
        case SIM_INSERT:
          if (card != nullptr) card->present = true;
          if (u != nullptr) u->present = true;
          if (r.kind == UnitKind::Slot1 && isSlot1Type(unit.typeCode)) u->type = unit.typeCode;
          break;
        case SIM_REMOVE:
          if (card != nullptr) card->present = false;
          if (u != nullptr) u->present = u->powered = false;
          break;
        case SIM_POWER_ON:
          if (!isPresent(machine, r)) return D_E_NO_DEVICE;
          if (u != nullptr) u->powered = true;
          break;
        case SIM_POWER_OFF:
          if (u != nullptr) u->powered = false;
          break;
        default:
          return D_E_METHOD;
      }
      // The platform daemons name a unit with its type, as the hardware reports it.
      if (card != nullptr && sent.parentType == tmv::TYPE_NONE)
        sent.parentType = machine.expanders[r.number].slot1.type;
      if (u != nullptr && sent.typeCode == tmv::TYPE_NONE) sent.typeCode = u->type;
      ++stats.hotPlugCalls;
    }
    tmv::door::DoorClient plugin(FRU_EVENT_DOOR != nullptr ? FRU_EVENT_DOOR : "",
                                 HOTPLUG_TIMEOUT_MS);
    std::vector<tmv::door::Value> results;
    // Each hot-plug method has the number of the plug-in method it reports.
    if (int rc = plugin.call(method, {sent}, results)) return rc;
    if (results.size() != 1) return tmv::door::DOOR_E_PROTOCOL;
    const auto* status = std::get_if<std::int32_t>(&results[0]);
    if (status == nullptr) return tmv::door::DOOR_E_TYPE;
    pluginStatus = *status;
    return 0;
  }

  int hotPlugStatus(unsigned method, const TMVComponent& unit) {
    int pluginStatus = 0;
    const int rc = hotPlug(method, unit, pluginStatus);
    return rc != 0 ? rc : pluginStatus;
  }

  // ---- State ------------------------------------------------------------------------------

  std::string stateJson() {
    std::lock_guard<std::mutex> l(mu);
    nlohmann::json root;
    root["machine"] = nlohmann::json::parse(machineJson(machine));
    nlohmann::json fs = nlohmann::json::array();
    for (const FaultEntry& e : faults)
      fs.push_back({{"op", opName(e.fault.op)},
                    {"unit", e.fault.anyUnit ? std::string("any") : unitText(e.fault.unit)},
                    {"code", e.fault.code},
                    {"tryAgain", e.fault.tryAgain},
                    {"delayMs", e.fault.delayMs}});
    root["faults"] = fs;
    nlohmann::json calls;
    for (int i = 0; i < OP_COUNT; ++i) calls[OP_NAMES[i]] = stats.calls[i];
    root["calls"] = calls;
    root["hotPlugCalls"] = stats.hotPlugCalls;
    root["purges"] = purgeLog;
    return root.dump(2);
  }

  // ---- Members ----------------------------------------------------------------------------

  mutable std::mutex mu;  // guards machine, faults, stats, purgeLog, stopping
  Machine machine;
  std::vector<FaultEntry> faults;
  Stats stats;
  std::vector<unsigned> purgeLog;
  bool stopping = false;
  std::condition_variable stopCv;  // wakes delayed calls when stopping

  PmonService pmon;
  SepdService sepd;
  IoxdService ioxd;
  ControlService control;

  std::mutex runMu;  // guards server; never held with mu
  std::unique_ptr<DoorServer> server;
};

Simulator::Simulator(Machine m) : impl_(std::make_unique<Impl>(m)) {}

Simulator::~Simulator() {
  stop();
}

int Simulator::start() {
  std::lock_guard<std::mutex> run(impl_->runMu);
  if (impl_->server) return 0;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = false;
  }
  auto server = std::make_unique<DoorServer>(0);
  const std::pair<DoorService*, const char*> doors[] = {{&impl_->pmon, PMON_DOOR},
                                                        {&impl_->sepd, SEPD_DOOR},
                                                        {&impl_->ioxd, IOXD_DOOR},
                                                        {&impl_->control, PLATSIM_DOOR}};
  for (const auto& [service, path] : doors) {
    int rc = server->registerObj(service, 0);
    if (rc == 0) rc = server->doorCreate(path, 0);
    if (rc != 0) {
      server->shutdown();
      return rc;
    }
  }
  impl_->server = std::move(server);
  return 0;
}

void Simulator::stop() {
  std::lock_guard<std::mutex> run(impl_->runMu);
  if (!impl_->server) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server->shutdown();
  impl_->server.reset();
}

namespace {

template <typename F>
int update(Simulator::Impl& impl, const TMVComponent& c, F&& f) {
  std::lock_guard<std::mutex> l(impl.mu);
  UnitRef r;
  if (int rc = resolveUnit(impl.machine, c, r)) return rc;
  return f(r);
}

}  // namespace

int Simulator::setPresent(const TMVComponent& c, bool present) {
  return update(*impl_, c, [&](const UnitRef& r) {
    if (Card* card = cardOf(impl_->machine, r)) card->present = present;
    if (Unit* u = unitOf(impl_->machine, r)) u->present = present;
    return 0;
  });
}

int Simulator::setPowered(const TMVComponent& c, bool powered) {
  return update(*impl_, c, [&](const UnitRef& r) {
    Unit* u = unitOf(impl_->machine, r);
    if (u == nullptr) return static_cast<int>(D_E_NO_DEVICE);  // cards follow their board
    u->powered = powered;
    return 0;
  });
}

int Simulator::setBoardType(const TMVComponent& c, tmv::TMVComponentType_t type) {
  return update(*impl_, c, [&](const UnitRef& r) {
    if (Card* card = cardOf(impl_->machine, r)) {
      // Only the 3.3V / 3.3V-X distinction of a cassette is the hardware's to report.
      // It applies to 3.3V slots of the boards that carry "3.3V-X" cassettes.
      const tmv::TMVComponentType_t now = typeOf(impl_->machine, r);
      const bool v33 = now == tmv::TYPE_C3V || now == tmv::TYPE_C3VX;
      if (r.kind != UnitKind::Cassette || !v33 ||
          !carriesV3X(impl_->machine.expanders[r.number].slot1.type) ||
          (type != tmv::TYPE_C3V && type != tmv::TYPE_C3VX))
        return static_cast<int>(tmv::E_INVALID);
      card->v3x = type == tmv::TYPE_C3VX;
      return 0;
    }
    if (r.kind == UnitKind::Slot1 && !isSlot1Type(type)) return static_cast<int>(tmv::E_INVALID);
    unitOf(impl_->machine, r)->type = type;
    return 0;
  });
}

int Simulator::setSeepromAnswers(int exb, std::uint8_t ecacheMask, std::uint32_t dimmMask) {
  if (exb < 0 || exb >= tmv::MAX_EXP_BOARDS) return D_E_NO_DEVICE;
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->machine.expanders[exb].slot0.ecacheMask = ecacheMask;
  impl_->machine.expanders[exb].slot0.dimmMask = dimmMask;
  return 0;
}

int Simulator::setMcatAnswers(int exb, std::uint8_t mcatMask) {
  if (exb < 0 || exb >= tmv::MAX_EXP_BOARDS) return D_E_NO_DEVICE;
  if (mcatMask > 0x0f) return D_E_ARGUMENT;  // an MCPU board has four Mcat SEEPROMs
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->machine.expanders[exb].slot1.mcatMask = mcatMask;
  return 0;
}

int Simulator::injectFault(const Fault& f) {
  return impl_->inject(f);
}

void Simulator::clearFaults() {
  impl_->clearFaults();
}

Machine Simulator::machine() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->machine;
}

std::string Simulator::stateJson() const {
  return impl_->stateJson();
}

std::vector<unsigned> Simulator::purges() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->purgeLog;
}

Stats Simulator::stats() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->stats;
}

std::uint64_t Simulator::callCount(Op op) const {
  const int i = static_cast<int>(op);
  if (i < 0 || i >= OP_COUNT) return 0;
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->stats.calls[i];
}

int Simulator::hotInsert(const TMVComponent& u) {
  return impl_->hotPlugStatus(SIM_INSERT, u);
}
int Simulator::hotRemove(const TMVComponent& u) {
  return impl_->hotPlugStatus(SIM_REMOVE, u);
}
int Simulator::hotPowerOn(const TMVComponent& u) {
  return impl_->hotPlugStatus(SIM_POWER_ON, u);
}
int Simulator::hotPowerOff(const TMVComponent& u) {
  return impl_->hotPlugStatus(SIM_POWER_OFF, u);
}

}  // namespace platsim
