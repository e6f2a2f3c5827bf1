/*
 * Holds fault rules in the order added and lets the first one that fits a call decide its result;
 * a rule still skipping uses up one skip and passes the call on to later rules.
 */
#include "fault_plan.h"

namespace vexa {

void FaultPlan::add(const Fault& f) {
  if (f.code == 0 || f.count == 0) return;
  MutexLock lock(mu_);
  rules_.push_back(f);
}

void FaultPlan::clear() {
  MutexLock lock(mu_);
  rules_.clear();
}

int FaultPlan::check(Op op, const char* subject) {
  MutexLock lock(mu_);
  if (rules_.empty()) return 0;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op) continue;
    if (!it->match.empty() && (subject == nullptr || it->match != subject)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    int code = it->code;
    if (--it->count == 0) rules_.erase(it);
    return code;
  }
  return 0;
}

}  // namespace vexa
