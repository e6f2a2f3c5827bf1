// An annotated mutex for every piece below the tree (the door, the proxies, the simulator,
// the logger), so that clang's -Wthread-safety checks the GUARDED_BY and REQUIRES contracts
// written in their headers. Header-only.
//
// The macros are the tree's (platform/tree/vexa_mutex.h), defined token for token the same
// way, so that a file may include both headers in either order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VEXA_TSA(x) __attribute__((x))
#else
#define VEXA_TSA(x)
#endif

#define CAPABILITY(x) VEXA_TSA(capability(x))
#define SCOPED_CAPABILITY VEXA_TSA(scoped_lockable)
#define GUARDED_BY(x) VEXA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VEXA_TSA(pt_guarded_by(x))
#define REQUIRES(...) VEXA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VEXA_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VEXA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEXA_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VEXA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VEXA_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VEXA_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VEXA_TSA(release_generic_capability(__VA_ARGS__))

namespace tmv {

// A plain mutex. Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Condition variable over a Mutex the caller holds. Thread-safe.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when the deadline passed first.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void notifyAll() { cv_.notify_all(); }
  void notifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tmv
