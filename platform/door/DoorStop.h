// The stop of a program whose own loop makes door calls (fruhistd, fruexport, fruweb's
// feed, `fructl watch`), within its stop limit whatever its peer does.
//
// Such a loop asks for the stop once a turn, and every turn is bounded while its peer
// answers. A peer that is stopped or stalled in the middle of a call (vexad under a
// debugger, SIGSTOP, a host out of memory) leaves the call waiting for the door's
// timeout (30 s), far beyond the 5 s a service manager gives. So the stop signals are
// taken on a thread of this class: the loop asks received() (or waits in wait()) as
// before, and when the object still lives STOP_GRACE after the signal, every outgoing door
// call of the process is abandoned (setClientCallsAbandoned): the waiting call returns
// DOOR_E_SHUTDOWN at once, and so does every later one, the clean-up's best-effort calls
// included. The object's end says the owner is done: a loop whose peer answers leaves
// within its turn and its clean-up goes through as before (a watcher given back, not left
// for vexad to reap).
//
// REQUIRES: `stop` constructed before any thread of the process (StopSignals.h); from
// then on only this class's thread asks it.
//
// Thread-safe: received() and wait() from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "DoorStats.h"
#include "Mutex.h"
#include "StopSignals.h"

namespace tmv::door {

class StopEndsCalls {
 public:
  // How long a loop has to leave after the stop signal before its calls are abandoned:
  // longer than the longest turn against a healthy peer (a poll's wait is at most 500 ms),
  // and well within the 5 s stop limit with the clean-up after it.
  static constexpr std::chrono::milliseconds STOP_GRACE{1000};

  explicit StopEndsCalls(StopSignals& stop) : stop_(stop), thread_([this] { watch(); }) {}
  ~StopEndsCalls() {
    {
      MutexLock l(mu_);
      ending_ = true;
      changed_.notifyAll();
    }
    // Wakes the thread's wait for a signal when none came; it acts on none then.
    if (received() == 0) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  StopEndsCalls(const StopEndsCalls&) = delete;
  StopEndsCalls& operator=(const StopEndsCalls&) = delete;

  // The stop signal received (SIGTERM or SIGINT), 0 while none has come. Never blocks.
  int received() const { return got_.load(); }

  // Waits for a stop signal for at most `timeout` (for ever without one): the signal's
  // number, or 0 when the time ran out first.
  int wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    MutexLock l(mu_);
    const auto deadline =
        std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(0));
    while (got_.load() == 0) {
      if (!timeout)
        changed_.wait(mu_);
      else if (!changed_.waitUntil(mu_, deadline))
        break;
    }
    return got_.load();
  }

 private:
  void watch() {
    const int sig = stop_.wait();
    {
      MutexLock l(mu_);
      if (ending_) return;
      got_.store(sig);
      changed_.notifyAll();
      const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
      while (!ending_)
        if (!changed_.waitUntil(mu_, deadline)) break;
      if (ending_) return;
    }
    setClientCallsAbandoned(true);
  }

  StopSignals& stop_;  // asked by the thread only
  std::atomic<int> got_{0};
  // Guards the end: the thread waits on it for the grace, wait() for the signal.
  Mutex mu_;
  CondVar changed_;                      // the signal came, or the end
  bool ending_ GUARDED_BY(mu_) = false;  // destruction: the thread acts on nothing more
  std::thread thread_;                   // last: it runs watch() on the members above
};

}  // namespace tmv::door
