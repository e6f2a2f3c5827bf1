// How every daemon and long-running verb of this system stops: on SIGTERM (the service
// manager) or SIGINT (an operator's ^C), in good order, within its stop limit.
//
// The two signals are blocked and taken synchronously, by sigtimedwait, where the program
// asks for them: a main that has nothing else to do waits in wait(); a main that runs a
// loop asks received() once a turn (every wait of such a loop is bounded, so a stop is
// seen within one turn). No handler runs at an arbitrary point, no thread is interrupted
// in a call it cannot restart, and a signal that arrives before the program first asks
// stays pending instead of being lost or killing the process half set up.
//
// SIGPIPE is ignored as well: a peer that goes away is seen by the write's error, where
// it can be handled, not by the end of the process.
//
// REQUIRES: constructed in the thread that will ask, before the process starts any other
// thread. A thread inherits the signal mask of the thread that starts it, so every thread
// started afterwards has the signals blocked; a thread started earlier would not, and a
// stop signal delivered to it would end the process at once.
//
// The signals stay blocked after destruction: one that comes later, while the program
// finishes its stop, is not acted upon.
//
// Not thread-safe: one thread asks (a signal taken by one caller would leave another
// waiting in wait()). The signal taken is remembered: every later question answers it.
#pragma once

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace tmv {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The stop signal received (SIGTERM or SIGINT), 0 while none has come. Never blocks.
  int received() { return wait(std::chrono::milliseconds(0)); }

  // Waits for a stop signal for at most `timeout` (for ever without one): the signal's
  // number, or 0 when the time ran out first. At once when one was received before.
  int wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    if (got_ != 0) return got_;
    int sig = -1;
    if (!timeout) {
      while (sigwait(&set_, &sig) != 0) {
      }
    } else {
      const auto ms = timeout->count() < 0 ? 0 : timeout->count();
      const timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
      // EINTR (another signal's handler ran) counts as time used up: the caller asks again.
      sig = sigtimedwait(&set_, nullptr, &ts);
    }
    if (sig > 0) got_ = sig;
    return got_;
  }

 private:
  sigset_t set_;  // SIGTERM and SIGINT; constant after construction
  int got_ = 0;   // the stop signal taken, 0 before
};

}  // namespace tmv
