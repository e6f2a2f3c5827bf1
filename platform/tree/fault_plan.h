// The fault-injection plan behind vexa::injectFault. Internal to vexatree.
#pragma once

#include <string>
#include <vector>

#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

// Thread-safe: mu_ guards the rules, so concurrent calls consume skips and counts exactly
// once each.
class FaultPlan {
 public:
  // Adds a rule; rules with a zero code or zero count are ignored (they could never fail
  // a call).
  void add(const Fault& f) EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);
  // Called first by every operation, before it has any effect: returns the code the call
  // must fail with, or 0 to let it run. `subject` is what `Fault::match` compares with.
  int check(Op op, const char* subject) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<Fault> rules_ GUARDED_BY(mu_);  // in the order injected
};

}  // namespace vexa
