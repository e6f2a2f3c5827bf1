/*
 * Keeps the list of injected faults and applies it to each simulated operation. apply scans the
 * list once under the mutex, uses up at most one try-again count, and only then waits for the
 * longest matching delay. Its answer is settled before the wait, so a later inject or clear
 * changes neither that answer nor the delay.
 */
#include "FaultEngine.h"

#include <algorithm>
#include <chrono>

#include "daemonproto.h"
#include "proxies.h"

namespace platsim {

namespace {

constexpr const char* OP_NAMES[OP_COUNT] = {
    "getDevicePresData", "getPowerState",   "getBoardType",
    "purgeSeepromInfo",  "getDevPresence",  "getComponentType",
    "readLocalSeeprom",  "readDIMMSeeprom", "readMcatSeeprom"};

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

int FaultEngine::inject(const Fault& f, const UnitRef& ref) {
  if (f.delayMs < 0 || f.delayMs > MAX_FAULT_DELAY_MS || f.tryAgain < 0 ||
      f.tryAgain > MAX_FAULT_TRY_AGAIN)
    return tmv::proto::D_E_ARGUMENT;
  const Entry e{f, f.anyUnit ? UnitRef{} : ref};
  auto same = [&](const Entry& o) {
    // An any-unit fault and a single-unit fault on the same operation are different entries and
    // can exist side by side.
    return o.fault.op == f.op && o.fault.anyUnit == f.anyUnit && (f.anyUnit || o.ref == e.ref);
  };
  tmv::MutexLock l(mu_);
  const bool replaces = std::any_of(faults_.begin(), faults_.end(), same);
  const bool empty = f.code == 0 && f.tryAgain == 0 && f.delayMs == 0;
  // Tested before the erase so that a refusal changes nothing. A full list still accepts a
  // replacement, since its size does not grow.
  if (!empty && !replaces && faults_.size() >= MAX_FAULTS) return tmv::proto::D_E_ARGUMENT;
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(), same), faults_.end());
  if (!empty) faults_.push_back(e);
  return 0;
}

void FaultEngine::clear() {
  tmv::MutexLock l(mu_);
  faults_.clear();
}

std::vector<FaultEngine::Entry> FaultEngine::faults() const {
  tmv::MutexLock l(mu_);
  return faults_;
}

int FaultEngine::apply(Op op, const UnitRef* ref) {
  int delayMs = 0, answer = 0;
  tmv::MutexLock l(mu_);
  for (Entry& e : faults_) {
    if (e.fault.op != op || (!e.fault.anyUnit && (ref == nullptr || !(e.ref == *ref)))) continue;
    delayMs = std::max(delayMs, e.fault.delayMs);
    // Later matches may still lengthen the delay but lose no count. With {tryAgain 1, delayMs 100}
    // before {code 5, delayMs 300}, the first call answers PMON_TRY_AGAIN and the second 5, both
    // after 300 ms.
    if (answer != 0) continue;
    if (e.fault.tryAgain > 0) {
      --e.fault.tryAgain;
      answer = PMON_TRY_AGAIN;
    } else if (e.fault.code != 0) {
      answer = e.fault.code;
    }
  }
  // The wait releases mu_, so other calls and the control door go on meanwhile.
  const auto deadline = tmv::CondVar::Clock::now() + std::chrono::milliseconds(delayMs);
  while (delayMs > 0 && !stopping_ && stopCv_.waitUntil(mu_, deadline)) {
  }
  return answer;
}

void FaultEngine::stop() {
  {
    tmv::MutexLock l(mu_);
    // Set under mu_ so that a waiter cannot miss the wake-up between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  stopCv_.notifyAll();
}

void FaultEngine::restart() {
  tmv::MutexLock l(mu_);
  stopping_ = false;
}

}  // namespace platsim
