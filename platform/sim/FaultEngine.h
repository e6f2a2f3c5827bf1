// The simulator's fault engine: faults injected per operation and per unit (an error
// code, the "try again" answer for N calls, a delay), and their application to each call
// a simulated daemon serves. It knows units only by their resolved reference; resolving a
// component against the machine is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Addressing.h"
#include "Mutex.h"
#include "TMVComponent.h"

namespace platsim {

enum class Op : int {
  GetDevicePresData = 0,  // PMON
  GetPowerState,          // PMON
  GetBoardType,           // SEPD
  PurgeSeepromInfo,       // SEPD
  GetDevPresence,         // IOXD
  GetComponentType,       // IOXD (initTMVComponentType)
  ReadLocalSeeprom,       // IOXD, Slot0 E-cache
  ReadDIMMSeeprom,        // IOXD, Slot0 DIMM
  ReadMcatSeeprom,        // IOXD, Slot1 Mcat
  Count
};
inline constexpr int OP_COUNT = static_cast<int>(Op::Count);
// "getDevicePresData", "getPowerState", ... ; parseOp accepts those names. 0 or E_INVALID.
const char* opName(Op op);
int parseOp(const std::string& name, Op& out);

// A fault on one operation, for one unit or all units. The unit matches a call when
// location and number are equal (and, for cards, typeCode and unitIndex); anyUnit
// matches every call of the operation.
struct Fault {
  Op op = Op::GetPowerState;
  bool anyUnit = false;
  TMVComponent unit{tmv::LOC_NONE, -1, tmv::TYPE_NONE};
  int code = 0;      // non-zero: every matching call answers this code
  int tryAgain = 0;  // > 0: the next N matching calls answer PMON_TRY_AGAIN (11)
  int delayMs = 0;   // > 0: every matching call is delayed this long before answering
};

// Named limits on what may be injected (the control door is a peer's input).
inline constexpr std::size_t MAX_FAULTS = 256;
inline constexpr int MAX_FAULT_DELAY_MS = 60000;
inline constexpr int MAX_FAULT_TRY_AGAIN = 1000000;

// Thread-safe: every member may be called from any thread; one mutex guards the faults
// and the stopping flag. A delayed call waits without holding it.
class FaultEngine {
 public:
  // A fault as injected, with the unit it was resolved to (unused when anyUnit).
  struct Entry {
    Fault fault;
    UnitRef ref;
  };

  // Adds `f` for the unit `ref` (ignored when f.anyUnit). A fault on the same operation
  // and unit replaces the old one; one with no code, try-again count or delay just
  // removes it. 0, or tmv::proto::D_E_ARGUMENT for a delay over MAX_FAULT_DELAY_MS, a
  // count out of 0..MAX_FAULT_TRY_AGAIN, or more than MAX_FAULTS faults (nothing changed).
  int inject(const Fault& f, const UnitRef& ref) EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);
  // The faults in force, in order of injection (try-again counts as they are now).
  std::vector<Entry> faults() const EXCLUDES(mu_);

  // Applies the faults of `op` to one call about the unit `ref` (null: the call names no
  // unit of the machine, and only any-unit faults match). Waits the longest matching
  // delay, cut short by stop(); then answers the first matching fault: PMON_TRY_AGAIN
  // while its count lasts (one call consumes one), else its code. 0 when none answers.
  int apply(Op op, const UnitRef* ref) EXCLUDES(mu_);

  // stop() wakes every delayed call and makes later delays return at once, until
  // restart(): a stopping simulator never waits on its own faults.
  void stop() EXCLUDES(mu_);
  void restart() EXCLUDES(mu_);

 private:
  mutable tmv::Mutex mu_;
  std::vector<Entry> faults_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  tmv::CondVar stopCv_;  // signalled by stop()
};

}  // namespace platsim
