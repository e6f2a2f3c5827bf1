// Faults the door server's tests inject where the system almost never fails. Internal to
// tmvdoor; thread-safe (a count taken by whichever arm comes first).
#pragma once

namespace tmv::door::faults {

// What the epoll set is armed for.
enum class Armed { TIMER, LISTENING, CONNECTION };

// Makes the next `count` arms of `what`, by any server of this process, fail as if the
// kernel had no memory for them (ENOMEM); 0 ends the fault.
void failArms(Armed what, int count);
// The injected failures of `what` not yet met.
int armFaultsLeft(Armed what);

}  // namespace tmv::door::faults
