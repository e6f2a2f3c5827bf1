// Fuzzes the FRU event plug-in's door: arbitrary methods and parameters, mixed with
// changes of the simulated hardware and daemon faults, against the real plug-in, the real
// tree library and the in-process simulator. After each input (events delivered, any
// rebuild finished) the tree must agree with the plug-in's registry: every unit with a
// built state has its node, whose "ContainerInfo" is the unit's container number and
// whose "STATE" is the unit's power (1 powered, 0 not). No crash and no assertion, ever.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ContainerNum.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "FuzzValues.h"
#include "Machine.h"
#include "Simulator.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "vexa.h"

namespace {

using tmv::door::Value;

platsim::Simulator& simulator() {
  static platsim::Simulator* sim = [] {
    static std::string dir = fuzzvalues::tempDirTemplate("tmv-fuzz-plugin");
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    tmv::setRunDir(dir);
    vexa::setSysroot(TMV_FUZZ_SYSROOT);
    vexa::startEvents();
    vexa::resetTree();
    auto* s = new platsim::Simulator(platsim::defaultMachine());
    if (s->start() != 0) std::abort();
    FRUEventPluginInit();
    FRUTree::waitForRebuild();
    vexa::drainEvents();
    std::atexit([] {
      FRUEventPluginFini();
      simulator().stop();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return s;
  }();
  return *sim;
}

std::optional<std::int64_t> intProp(const std::string& path, const char* name) {
  vexa::NodeView v;
  if (vexa::snapshot(path, v, 0) != 0) return std::nullopt;
  for (const vexa::PropView& p : v.props) {
    if (p.name != name) continue;
    if (auto* i = std::get_if<std::int32_t>(&p.value)) return *i;
    if (auto* u = std::get_if<std::uint32_t>(&p.value)) return *u;
  }
  return std::nullopt;
}

void fail(const TMVComponent& unit, const char* what) {
  std::fprintf(stderr, "tree and registry disagree on %s: %s\n", unit.msgString().c_str(), what);
  std::abort();
}

// The property checked: the registry's built units and the tree agree.
void checkTree() {
  FRUStateManager* registry = FRUStateManager::instance();
  for (TMVComponent unit : tmv::machineComponents()) {
    if (!tmv::isUnit(unit)) continue;
    if (registry->lockFRUState(unit) != 0) fail(unit, "no component lock");
    FRUState* s = registry->getFRUState(unit);
    if (s != nullptr && s->isBuilt()) {
      tmv::ContainerInfo_t info = 0;
      if (ContainerNum().getContainerInfo(s->component, info) != 0 || info != s->containerInfo)
        fail(unit, "the state's container number is not its component's");
      const auto ci = intProp(s->fruPath, "ContainerInfo");
      if (!ci) fail(unit, "a built unit has no node (or no ContainerInfo)");
      if (static_cast<tmv::ContainerInfo_t>(*ci) != s->containerInfo)
        fail(unit, "ContainerInfo is not the unit's");
      const auto state = intProp(s->fruPath, "STATE");
      if (!state || *state != (s->isPowerOff() ? 0 : 1))
        fail(unit, "STATE is not the unit's power");
    }
    registry->unlockFRUState(unit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platsim::Simulator& sim = simulator();
  sim.clearFaults();
  FuzzedDataProvider in(data, size);
  const auto& units = fuzzvalues::machineComponents();
  for (int step = 0; step < 6 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {  // the hardware changes without an event
        const TMVComponent& u = units[in.ConsumeIntegralInRange<std::size_t>(0, units.size() - 1)];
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
        f.unit = units[in.ConsumeIntegralInRange<std::size_t>(0, units.size() - 1)];
        f.code = in.ConsumeBool() ? tmv::proto::D_E_NO_DEVICE : in.ConsumeIntegral<std::int32_t>();
        (void)sim.injectFault(f);
        break;
      }
      default: {  // a door call, mostly of a unit method with one component
        unsigned method = in.ConsumeIntegralInRange<unsigned>(0, 7);
        // A reset rebuilds the whole machine: keep it rare, it is slow.
        if (method == tmv::proto::FRU_RESET && in.ConsumeIntegralInRange<int>(0, 7) != 0)
          method = tmv::proto::FRU_INSERT;
        std::vector<Value> params;
        if (in.ConsumeIntegralInRange<int>(0, 3) != 0)
          params.push_back(fuzzvalues::component(in));
        else
          params = fuzzvalues::values(in, 3);
        std::vector<Value> results;
        const int rc = tmv::door::DoorClient(FRU_EVENT_DOOR).call(method, params, results);
        // A method the door does not have is released unanswered, by design.
        if (method > tmv::proto::FRU_SEEPROMS_READY && rc == tmv::door::DOOR_E_NO_REPLY) break;
        if (rc != 0 || results.empty()) {
          std::fprintf(stderr, "the plug-in's door failed: %d\n", rc);
          std::abort();
        }
        break;
      }
    }
  }
  sim.clearFaults();
  FRUTree::waitForRebuild();
  vexa::drainEvents();
  checkTree();
  return 0;
}
