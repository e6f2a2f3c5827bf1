// Fuzzes the FRU event plug-in through what drives it: door calls of arbitrary methods and
// parameters, hot-plug events as the platform's daemons send them (the simulated hardware
// changes, then the plug-in's door is called), hardware changes without an event, daemon
// faults, tree faults, the rare reset and the rare restart of the plug-in (fini, init),
// against the real plug-in, the real tree library and the in-process simulator.
//
// Every input starts from the machine as the plug-in learnt it at start-up (every unit
// built and powered) and ends with every event it caused delivered and completed; then it
// is undone cheaply (what the input changed is put back through the plug-in's own
// handlers), so that no input pays for a rebuild unless it reset the tree.
//
// Properties, after each input: every door call of a method the door has is answered with
// its status; every event the plug-in posted has been completed (none outstanding, the
// tree's counts equal), each named as the plug-in names its events with the node it
// announces, a removed node detached when delivered; without tree faults, the registry's
// built units and the tree agree (each has its node, whose "ContainerInfo" is the unit's
// container number and whose "STATE" is the unit's power); after the undo, the registry
// and the tree are back where they started. No crash and no assertion, ever.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Addressing.h"
#include "CardTable.h"
#include "ContainerNum.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "FuzzValues.h"
#include "Machine.h"
#include "Simulator.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "nvdecode.h"
#include "proxies.h"
#include "vexa.h"

namespace {

using tmv::door::Value;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_plugin_door: %s\n", what.c_str());
  std::abort();
}

// ---- The plug-in's view of each unit -----------------------------------------------------

// What the registry holds of a unit: no built state, built and off, built and powered.
enum class View : char { None, Off, On };

const std::vector<TMVComponent>& units() {
  static const std::vector<TMVComponent> all = [] {
    std::vector<TMVComponent> v;
    for (const TMVComponent& c : tmv::machineComponents())
      if (tmv::isUnit(c)) v.push_back(c);
    return v;
  }();
  return all;
}

// The registry's view of every unit, in units() order.
std::vector<View> registryView() {
  FRUStateManager* registry = FRUStateManager::instance();
  std::vector<View> out;
  for (TMVComponent unit : units()) {
    if (registry->lockFRUState(unit) != 0) fail("no component lock for " + unit.msgString());
    FRUState* s = registry->getFRUState(unit);
    out.push_back(s == nullptr || !s->isBuilt() ? View::None
                  : s->isPowerOff()             ? View::Off
                                                : View::On);
    registry->unlockFRUState(unit);
  }
  return out;
}

// Where the registry's built units and the tree disagree: "" when they agree.
std::string treeFault() {
  FRUStateManager* registry = FRUStateManager::instance();
  for (TMVComponent unit : units()) {
    (void)registry->lockFRUState(unit);
    FRUState* s = registry->getFRUState(unit);
    std::string fault;
    if (s != nullptr && s->isBuilt()) {
      tmv::ContainerInfo_t info = 0;
      vexa::NodeView v;
      std::optional<std::int64_t> ci, state;
      if (vexa::snapshot(s->fruPath, v, 0) == 0) {
        for (const vexa::PropView& p : v.props) {
          std::optional<std::int64_t>* to = p.name == "ContainerInfo" ? &ci
                                            : p.name == "STATE"       ? &state
                                                                      : nullptr;
          if (to == nullptr) continue;
          if (auto* i = std::get_if<std::int32_t>(&p.value)) *to = *i;
          if (auto* u = std::get_if<std::uint32_t>(&p.value)) *to = *u;
        }
      }
      if (ContainerNum().getContainerInfo(s->component, info) != 0 || info != s->containerInfo)
        fault = "the state's container number is not its component's";
      else if (!ci)
        fault = "a built unit has no node (or no ContainerInfo)";
      else if (static_cast<tmv::ContainerInfo_t>(*ci) != s->containerInfo)
        fault = "ContainerInfo is not the unit's";
      else if (!state || *state != (s->isPowerOff() ? 0 : 1))
        fault = "STATE is not the unit's power";
    }
    registry->unlockFRUState(unit);
    if (!fault.empty()) return "tree and registry disagree on " + unit.msgString() + ": " + fault;
  }
  return "";
}

void checkTree() {
  if (std::string f = treeFault(); !f.empty()) fail(f);
}

// ---- The events the plug-in posts --------------------------------------------------------

// Checks each event as a consumer sees it (on the event thread); the first fault found
// is kept for the input's end.
class EventCheck {
 public:
  void see(const char* name, const void* arg) {
    std::vector<vexad::NvAttr> attrs;
    (void)vexad::decodeNvlist(arg, 16, attrs);
    std::uint64_t fru = 0;
    bool info = false;
    for (const vexad::NvAttr& a : attrs) {
      if (a.name == "vexa-fru-handle" && a.kind == vexad::NvAttr::Kind::Unsigned) fru = a.u;
      if (a.name == "ContainerInfo" && a.kind == vexad::NvAttr::Kind::Unsigned) info = true;
    }
    const bool added = std::strcmp(name, "vexa-fru-added") == 0;
    const bool removed = std::strcmp(name, "vexa-fru-removed") == 0;
    vexa::NodeView node;
    if (!added && !removed)
      note(std::string("an event the plug-in does not post: ") + name);
    else if (fru == 0)
      note(std::string(name) + " without its vexa-fru-handle");
    else if (added && !info)
      note("vexa-fru-added without ContainerInfo");
    else if (removed && (vexa::describeHandle(fru, node) != 0 || node.attached))
      // Destroyed only by the event's completion, which runs after every consumer.
      note("vexa-fru-removed delivered with its node not detached (or gone)");
    ++seen_;
  }
  std::uint64_t seen() const { return seen_; }
  std::string fault() {
    std::lock_guard<std::mutex> l(mu_);
    return fault_;
  }

 private:
  void note(const std::string& f) {
    std::lock_guard<std::mutex> l(mu_);
    if (fault_.empty()) fault_ = f;
  }
  std::mutex mu_;
  std::string fault_;  // guarded by mu_: written on the event thread, read by the fuzzer's
  std::atomic<std::uint64_t> seen_{0};
};

EventCheck& events() {
  static EventCheck* check = new EventCheck;
  return *check;
}

// Waits until the input's work is done: rebuild threads ended, every event delivered and
// completed. Then checks that nothing the plug-in posted is outstanding.
void settle() {
  FRUTree::waitForRebuild();
  vexa::drainEvents();
  if (FRUTree::eventsOutstanding() != 0) fail("events the plug-in posted were never completed");
  if (vexa::eventsPosted() != vexa::eventsCompleted()) fail("the tree completed fewer events");
  if (std::string f = events().fault(); !f.empty()) fail(f);
}

// ---- Set-up, once ------------------------------------------------------------------------

// The fuzzed machine: the default machine's first expanders (every slot-1 board type among
// them) and empty slots for the rest, where a hot insert can put a board. Fewer boards
// than the default make the rare reset's rebuild quick.
constexpr int FUZZ_EXPANDERS = 6;

platsim::Machine fuzzMachine() {
  platsim::Machine m = platsim::defaultMachine();
  for (int e = FUZZ_EXPANDERS; e < tmv::MAX_EXP_BOARDS; ++e) {
    platsim::Expander& x = m.expanders[e];
    x.board.present = x.slot0.present = x.slot1.present = false;
    x.board.powered = x.slot0.powered = x.slot1.powered = false;
  }
  return m;
}

struct World {
  platsim::Machine machine = fuzzMachine();
  platsim::Simulator* sim = nullptr;
  std::vector<View> baseline;  // the registry after start-up
};

// Puts the hardware of `u` back as the fuzzed machine has it.
void restoreHardware(const World& w, const TMVComponent& u) {
  platsim::UnitRef ref;
  if (platsim::resolveUnit(w.machine, u, ref) != 0) return;
  if (const platsim::Unit* unit = platsim::unitOf(w.machine, ref)) {
    (void)w.sim->setPresent(u, unit->present);
    (void)w.sim->setPowered(u, unit->powered);
  } else if (const platsim::Card* card = platsim::cardOf(w.machine, ref)) {
    (void)w.sim->setPresent(u, card->present);
  }
}

// Whether `now` has the hardware of `want`. A board's card entries for slots that its type
// does not have describe no hardware (a board taken out takes them all with it, and
// nothing can put back a card its board has no slot for): they are not compared.
bool sameHardware(platsim::Machine now, const platsim::Machine& want) {
  for (std::size_t e = 0; e < now.expanders.size(); ++e) {
    platsim::Slot1Board& b = now.expanders[e].slot1;
    const platsim::Slot1Board& w = want.expanders[e].slot1;
    std::array<bool, tmv::HP_CARDS_PERPCI> cassette{};
    std::array<bool, tmv::PAROLI_CARDS_PERWPCI> paroli{};
    for (const tmv::CardSlot_t& card : tmv::cardTable(w.type)) {
      const auto slot = static_cast<std::size_t>(card.slot);
      if (card.paroli && slot < paroli.size()) paroli[slot] = true;
      if (!card.paroli && slot < cassette.size()) cassette[slot] = true;
    }
    for (std::size_t i = 0; i < b.cassettes.size(); ++i)
      if (!cassette[i]) b.cassettes[i] = w.cassettes[i];
    for (std::size_t i = 0; i < b.paroli.size(); ++i)
      if (!paroli[i]) b.paroli[i] = w.paroli[i];
  }
  return now == want;
}

World& world() {
  static World* w = [] {
    static std::string dir = fuzzvalues::tempDirTemplate("tmv-fuzz-plugin");
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    tmv::setRunDir(dir);
    vexa::setSysroot(TMV_FUZZ_SYSROOT);
    vexa::setConfigSettleTime(std::chrono::nanoseconds(0));
    vexa::startEvents();
    vexa::resetTree();
    (void)vexa::subscribe([](const char* name, const void* arg) { events().see(name, arg); });
    auto* w = new World;
    w->sim = new platsim::Simulator(w->machine);
    if (w->sim->start() != 0) std::abort();
    FRUEventPluginInit();
    settle();
    w->baseline = registryView();
    checkTree();
    std::atexit([] {
      FRUEventPluginFini();
      world().sim->stop();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return w;
  }();
  return *w;
}

// The plug-in's door; a new connection after a restart of the plug-in.
std::optional<tmv::door::DoorClient>& pluginDoor() {
  static std::optional<tmv::door::DoorClient> client;
  if (!client) client.emplace(FRU_EVENT_DOOR);
  return client;
}

// ---- Undo --------------------------------------------------------------------------------

// Brings the registry back to the baseline through the plug-in's handlers: a unit not
// built is inserted, one built but off is powered on, one built that was not is removed.
// When many units differ (after a reset or a restart), or that does not converge, or
// `rebuild` is set, the tree is reset and rebuilt, which must learn the machine as at
// start-up. True when anything had to be done.
bool undo(const World& w, bool rebuild) {
  FRUTree* tree = FRUTree::instance();
  std::vector<View> now = registryView();
  std::size_t differ = 0;
  for (std::size_t i = 0; i < now.size(); ++i) differ += now[i] != w.baseline[i];
  // Beyond a few units the rebuild's threads are quicker than one handler call after
  // another.
  constexpr std::size_t MAX_UNITS_UNDONE_ONE_BY_ONE = 8;
  if (differ == 0 && !rebuild) return false;
  for (int pass = 0;
       pass < 2 && !rebuild && now != w.baseline && differ <= MAX_UNITS_UNDONE_ONE_BY_ONE; ++pass) {
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] == w.baseline[i]) continue;
      TMVComponent u = units()[i];
      if (w.baseline[i] == View::None)
        (void)tree->removeFRU(u);
      else if (now[i] == View::None)
        (void)tree->insertFRU(u);
      if (w.baseline[i] == View::On) (void)tree->poweronFRU(u);
      if (w.baseline[i] == View::Off) (void)tree->poweroffFRU(u);
    }
    settle();
    now = registryView();
  }
  if (rebuild || now != w.baseline) {
    (void)tree->destroyFRUTree();
    tree->rebuildStateMachine();
    settle();
    if (registryView() != w.baseline)
      fail("a reset and rebuild of the unchanged machine did not learn it as at start-up");
  }
  return true;
}

}  // namespace

// libFuzzer's leak check after each input is off by default here: the plug-in, the tree
// and the simulator keep memory from one input to the next (parsed files, states, logs),
// so that nearly every input would be run twice and the whole heap scanned, halving the
// speed. A leak still fails the run: LeakSanitizer checks the whole heap at exit.
// "-detect_leaks=1" on the command line turns the check per input back on.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  bool given = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    given = given || std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0;
  }
  static char off[] = "-detect_leaks=0";
  if (!given) args.insert(args.begin() + (args.empty() ? 0 : 1), off);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  platsim::Simulator& sim = *w.sim;
  FuzzedDataProvider in(data, size);
  const auto& all = fuzzvalues::machineComponents();
  std::vector<TMVComponent> touched;  // units whose hardware the input changed
  bool treeFaults = false;
  // A reset or a restart costs a rebuild (about a hundred times an ordinary input), and the
  // fuzzer soon learns to ask for one in most inputs: only one input in RARE_STEP_INPUTS,
  // chosen by a hash of its bytes that a mutation changes, may take such a step.
  constexpr std::uint32_t RARE_STEP_INPUTS = 8;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  const bool rareAllowed = hash % RARE_STEP_INPUTS == 0;
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0: {  // the hardware changes without an event
        const TMVComponent& u = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
        touched.push_back(u);
        if (in.ConsumeBool())
          (void)sim.setPresent(u, in.ConsumeBool());
        else
          (void)sim.setPowered(u, in.ConsumeBool());
        break;
      }
      case 1: {  // a daemon fails (codes only: "try again" would make the plug-in wait)
        platsim::Fault f;
        f.op = static_cast<platsim::Op>(in.ConsumeIntegralInRange<int>(0, platsim::OP_COUNT - 1));
        f.anyUnit = in.ConsumeBool();
        f.unit = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
        f.code = in.ConsumeBool() ? tmv::proto::D_E_NO_DEVICE : in.ConsumeIntegral<std::int32_t>();
        if (f.code == PMON_TRY_AGAIN) f.code = tmv::proto::D_E_NO_DEVICE;  // the same, as a code
        (void)sim.injectFault(f);
        break;
      }
      case 2: {  // a tree call fails
        vexa::Fault f;
        f.op = static_cast<vexa::Op>(
            in.ConsumeIntegralInRange<int>(0, static_cast<int>(vexa::Op::ParseConfigFile)));
        f.code = in.ConsumeIntegralInRange<int>(PTREE_FAILURE, PTREE_ENOMEM);
        f.skip = in.ConsumeIntegralInRange<unsigned>(0, 7);
        f.count = in.ConsumeIntegralInRange<unsigned>(1, 3);
        vexa::injectFault(f);
        treeFaults = true;
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6: {  // a hot-plug event, as the platform's daemons send it, mostly of a unit
        const auto& of = in.ConsumeIntegralInRange<int>(0, 3) != 3 ? units() : all;
        const TMVComponent& u = of[in.ConsumeIntegralInRange<std::size_t>(0, of.size() - 1)];
        touched.push_back(u);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
          case 0:
            (void)sim.hotInsert(u);
            break;
          case 1:
            (void)sim.hotRemove(u);
            break;
          case 2:
            (void)sim.hotPowerOn(u);
            break;
          default:
            (void)sim.hotPowerOff(u);
            break;
        }
        break;
      }
      case 7: {  // rarely: the plug-in is stopped and started again (vexad's rescan)
        if (!rareAllowed) break;
        settle();
        FRUEventPluginFini();
        pluginDoor().reset();
        FRUEventPluginInit();
        break;
      }
      default: {  // a door call, mostly of a unit method with one component
        // Insert first (an exhausted input reads the lowest values), reset last.
        unsigned method = (in.ConsumeIntegralInRange<unsigned>(0, 7) + 1) % 8;
        if (method == tmv::proto::FRU_RESET && !rareAllowed) method = tmv::proto::FRU_INSERT;
        std::vector<Value> params;
        if (in.ConsumeIntegralInRange<int>(0, 3) != 0)
          params.push_back(fuzzvalues::component(in));
        else
          params = fuzzvalues::values(in, 3);
        std::vector<Value> results;
        const int rc = pluginDoor()->call(method, params, results);
        // A method the door does not have is released unanswered, by design.
        if (method > tmv::proto::FRU_SEEPROMS_READY && rc == tmv::door::DOOR_E_NO_REPLY) break;
        const std::size_t want = method == tmv::proto::FRU_SEEPROMS_READY ? 2 : 1;
        if (rc != 0 || results.size() != want ||
            std::get_if<std::int32_t>(&results.back()) == nullptr)
          fail("the plug-in's door failed or answered out of shape: " + std::to_string(rc));
        break;
      }
    }
  }
  sim.clearFaults();
  vexa::clearFaults();
  settle();
  // A failed tree call may leave a unit's state and its node apart (each such failure is
  // reported): then a reset and rebuild must bring them together again.
  const std::string apart = treeFault();
  if (!treeFaults && !apart.empty()) fail(apart);
  // A unit taken out takes what it carries with it, and comes back empty: every unit of the
  // fuzzed machine (its own slot-1 types, with their cards) is restored, twice, so that a
  // board follows its expander and a card its board.
  if (!touched.empty()) {
    tmv::Slot1Types types = tmv::defaultSlot1Types();
    for (std::size_t e = 0; e < w.machine.expanders.size() && e < types.size(); ++e)
      types[e] = w.machine.expanders[e].slot1.type;
    std::vector<TMVComponent> every = tmv::machineComponents(types);
    every.push_back(tmv::centerplaneComponent());
    for (int pass = 0; pass < 2; ++pass)
      for (const TMVComponent& u : every) restoreHardware(w, u);
  }
  if (!touched.empty() && !sameHardware(sim.machine(), w.machine))
    fail("the fuzzer did not put the hardware back");
  if (undo(w, !apart.empty())) checkTree();
  return 0;
}
