// The simulator's state: the simulated machine, the faults injected into it, the calls
// counted and the purges recorded; and the daemons' answers computed from them. The door
// services (DaemonDoors.h) and hot-plug (HotPlug.h) are its callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Addressing.h"
#include "FaultEngine.h"
#include "Hardware.h"
#include "Mutex.h"
#include "TMVComponent.h"

namespace platsim {

// The purge record keeps the most recent purges: enough for any test or operator to see
// what a storm purged, and bounded so that `fructl sim show` always fits in one reply.
inline constexpr std::size_t MAX_PURGE_RECORD = 4096;

// Calls served per operation, faults, hot-plug calls made, and purges received.
struct Stats {
  std::array<std::uint64_t, OP_COUNT> calls{};
  // Calls of each operation that an injected fault answered (its code, or "try again").
  std::array<std::uint64_t, OP_COUNT> faultAnswers{};
  std::uint64_t faultsInjected = 0;  // injections accepted (a removal included)
  std::uint64_t hotPlugCalls = 0;    // calls made to the plug-in's door
  // Those calls by hot-plug method (SIM_INSERT..SIM_POWER_OFF) and outcome: the plug-in's
  // status, or the door framework's code when the call failed.
  std::map<std::pair<unsigned, int>, std::uint64_t> hotPlugs;
  std::uint64_t purges = 0;  // every purge recorded, also those no longer kept
};

// Thread-safe: every member may be called from any thread. One mutex guards the machine,
// the counters and the purge record; the fault engine has its own, and a delayed answer
// holds neither while it waits.
class MachineState {
 public:
  explicit MachineState(const Machine& m) : machine_(m) {}

  // ---- The daemons' answers: 0 and the value, or the fault's / the daemon's code -------
  int devicePresData(std::string& out) EXCLUDES(mu_);  // Config::encode() of presence
  int powerState(const TMVComponent& c, int& state) EXCLUDES(mu_);
  int boardType(const TMVComponent& c, int& type) EXCLUDES(mu_);
  int presence(const TMVComponent& c, bool& present) EXCLUDES(mu_);
  int componentType(const TMVComponent& c, int& type) EXCLUDES(mu_);
  int purge(unsigned containerInfo) EXCLUDES(mu_);
  // Reads of the SEEPROMs behind the hardware access daemon's object `id` (a slot-0 or
  // slot-1 board's registers); D_E_OBJECT for an id that names no such board.
  int readSeeprom(Op op, unsigned id, int number, unsigned offset, int len, std::string& out)
      EXCLUDES(mu_);

  // ---- Changes (Simulator's in-process control and the control door) -------------------
  // Each names its unit by component; D_E_NO_DEVICE for a unit the machine does not have.
  int setPresent(const TMVComponent& c, bool present) EXCLUDES(mu_);
  int setPowered(const TMVComponent& c, bool powered) EXCLUDES(mu_);
  int setBoardType(const TMVComponent& c, tmv::TMVComponentType_t type) EXCLUDES(mu_);
  int setSeepromAnswers(int exb, std::uint8_t ecacheMask, std::uint32_t dimmMask) EXCLUDES(mu_);
  int setMcatAnswers(int exb, std::uint8_t mcatMask) EXCLUDES(mu_);
  // Resolves the fault's unit against the machine, then hands it to the fault engine.
  int inject(const Fault& f) EXCLUDES(mu_);
  FaultEngine& faults() { return faults_; }
  const FaultEngine& faults() const { return faults_; }

  // Runs `f(machine, ref)` on the unit `c` resolves to, under the lock; the resolution's
  // code when it does not resolve. `f` must not call back into this object.
  template <typename F>
  int update(const TMVComponent& c, F&& f) EXCLUDES(mu_) {
    tmv::MutexLock l(mu_);
    UnitRef r;
    if (int rc = resolveUnit(machine_, c, r)) return rc;
    return f(machine_, r);
  }
  // A hot-plug call of `method` made to the plug-in's door, which ended with `outcome`.
  void countHotPlug(unsigned method, int outcome) EXCLUDES(mu_);

  // ---- Reading ------------------------------------------------------------------------
  Machine machine() const EXCLUDES(mu_);
  std::vector<unsigned> purges() const EXCLUDES(mu_);  // the record, oldest first
  Stats stats() const EXCLUDES(mu_);
  // Machine, faults, counters and the purge record as JSON (the control door's "show").
  std::string json() const EXCLUDES(mu_);

 private:
  // Counts the call and applies the faults; the fault's answer or 0.
  int enter(Op op, const UnitRef* ref) EXCLUDES(mu_);
  // Resolves, applies faults, then runs `f(machine, ref)` under the lock: the frame shared
  // by the unit-addressed answers.
  template <typename F>
  int answer(Op op, const TMVComponent& c, F&& f) EXCLUDES(mu_);
  bool boardHasSlot(int exb, bool paroli, int slot) const REQUIRES(mu_);

  mutable tmv::Mutex mu_;
  Machine machine_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
  std::deque<unsigned> purgeRecord_ GUARDED_BY(mu_);  // at most MAX_PURGE_RECORD
  FaultEngine faults_;
};

}  // namespace platsim
