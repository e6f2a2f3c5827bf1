// The project's one annotated lock type, so that clang's -Wthread-safety checks every
// GUARDED_BY, REQUIRES and EXCLUDES contract written in a header. Every piece uses these
// instead of bare std::mutex; the macros are empty for other compilers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TMV_TSA(x) __attribute__((x))
#else
#define TMV_TSA(x)
#endif

#define CAPABILITY(x) TMV_TSA(capability(x))
#define SCOPED_CAPABILITY TMV_TSA(scoped_lockable)
#define GUARDED_BY(x) TMV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TMV_TSA(pt_guarded_by(x))
#define REQUIRES(...) TMV_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TMV_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TMV_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TMV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TMV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TMV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TMV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TMV_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TMV_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TMV_TSA(no_thread_safety_analysis)

namespace tmv {

// Tells the CPU this thread is spinning (cheaper for the other hardware thread of its core).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A plain mutex. Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer mutex. Thread-safe.
//
// A writer that finds it taken tries again for a few microseconds before it sleeps: the
// tree's writers hold it for microseconds, and on a loaded machine a sleeping writer's
// wake-up costs more than the wait itself. With many writers (the start-up rebuild's
// threads) the lock otherwise moves from one sleeper to the next at the scheduler's pace.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  // Attempts of a writer before it sleeps (each a CPU pause apart: a few microseconds).
  static constexpr int WRITER_SPINS = 200;

  void lock() ACQUIRE() {
    for (int i = 0; i < WRITER_SPINS; ++i) {
      if (mu_.try_lock()) return;
      cpuRelax();
    }
    mu_.lock();
  }
  void unlock() RELEASE() { mu_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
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

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Condition variable over a Mutex the caller holds. Waits may wake spuriously: callers
// re-check their condition in a loop. Thread-safe.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when `deadline` passed.
  template <class C, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<C, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool notTimedOut = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return notTimedOut;
  }
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return waitUntil(mu, Clock::now() + d);
  }
  void notifyAll() { cv_.notify_all(); }
  void notifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tmv
