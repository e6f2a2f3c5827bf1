/*
 * Assembles the simulator from one shared state, four door services built on it, and a server that
 * publishes them between start() and stop(). The in-process calls go straight to the same state
 * object the doors use, so both see the same machine, faults and counters, served or not. Hot-plug
 * calls pass that state on to hotPlug().
 */
#include "Simulator.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "DaemonDoors.h"
#include "HotPlug.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"

namespace platsim {

using namespace tmv::proto;

struct Simulator::Impl {
  explicit Impl(const Machine& m)
      : state(m), pmon(state), sepd(state), ioxd(state), control(state) {}

  // Must stay above the door services: members are constructed in declaration order, and each
  // service is built from this object.
  MachineState state;
  PmonDoor pmon;
  SepdDoor sepd;
  IoxdDoor ioxd;
  ControlDoor control;

  tmv::Mutex runMu;  // serialises start and stop
  // Set only once all four doors exist; start() and stop() test it, which makes a repeated call a
  // no-op.
  std::unique_ptr<DoorServer> server GUARDED_BY(runMu);

  // Folds two results into one: a non-zero code from hotPlug() wins, otherwise the plug-in's
  // status is returned, so 0 means that both succeeded.
  int hotPlugStatus(unsigned method, const TMVComponent& unit) {
    int pluginStatus = 0;
    const int rc = hotPlug(state, method, unit, pluginStatus);
    return rc != 0 ? rc : pluginStatus;
  }
};

Simulator::Simulator(Machine m) : impl_(std::make_unique<Impl>(m)) {}

Simulator::~Simulator() {
  stop();
}

int Simulator::start(std::string* why) {
  tmv::MutexLock run(impl_->runMu);
  if (impl_->server) return 0;
  // stop() leaves the fault engine stopped, so it is restarted before any door can take a call.
  impl_->state.faults().restart();
  auto server = std::make_unique<DoorServer>(0);
  const std::pair<DoorService*, const char*> doors[] = {{&impl_->pmon, PMON_DOOR},
                                                        {&impl_->sepd, SEPD_DOOR},
                                                        {&impl_->ioxd, IOXD_DOOR},
                                                        {&impl_->control, PLATSIM_DOOR}};
  for (const auto& [service, path] : doors) {
    int rc = server->registerObj(service, 0);
    if (rc == 0) rc = server->doorCreate(path, 0);
    if (rc != 0) {
      // The error text is made before shutdown(), which could overwrite errno.
      if (why != nullptr) *why = tmv::door::doorCreateError(path, rc, errno);
      server->shutdown();
      return rc;
    }
  }
  // After a failure this line is not reached, so the member stays null and start() can be tried
  // again.
  impl_->server = std::move(server);
  return 0;
}

void Simulator::stop() {
  tmv::MutexLock run(impl_->runMu);
  if (!impl_->server) return;
  // Delayed calls end now, so that the server's shutdown does not wait for them.
  impl_->state.faults().stop();
  impl_->server->shutdown();
  impl_->server.reset();
}

int Simulator::setPresent(const TMVComponent& c, bool present) {
  return impl_->state.setPresent(c, present);
}

int Simulator::setPowered(const TMVComponent& c, bool powered) {
  return impl_->state.setPowered(c, powered);
}

int Simulator::setBoardType(const TMVComponent& c, tmv::TMVComponentType_t type) {
  return impl_->state.setBoardType(c, type);
}

int Simulator::setSeepromAnswers(int exb, std::uint8_t ecacheMask, std::uint32_t dimmMask) {
  return impl_->state.setSeepromAnswers(exb, ecacheMask, dimmMask);
}

int Simulator::setMcatAnswers(int exb, std::uint8_t mcatMask) {
  return impl_->state.setMcatAnswers(exb, mcatMask);
}

int Simulator::injectFault(const Fault& f) {
  return impl_->state.inject(f);
}

void Simulator::clearFaults() {
  impl_->state.faults().clear();
}

Machine Simulator::machine() const {
  return impl_->state.machine();
}

std::string Simulator::stateJson() const {
  return impl_->state.json();
}

std::vector<unsigned> Simulator::purges() const {
  return impl_->state.purges();
}

tmv::metrics::Registry Simulator::metrics() const {
  // The qualifier is needed: inside the class, plain metrics would find this member function, not
  // the namespace's.
  return platsim::metrics(impl_->state);
}

Stats Simulator::stats() const {
  return impl_->state.stats();
}

std::uint64_t Simulator::callCount(Op op) const {
  const int i = static_cast<int>(op);
  if (i < 0 || i >= OP_COUNT) return 0;
  return impl_->state.stats().calls[i];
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
