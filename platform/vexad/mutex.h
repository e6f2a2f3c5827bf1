// A std::mutex with clang thread-safety annotations, so that -Wthread-safety checks
// every GUARDED_BY member of vexad's classes.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VEXAD_TSA(x) __attribute__((x))
#else
#define VEXAD_TSA(x)
#endif

#define VEXAD_CAPABILITY(x) VEXAD_TSA(capability(x))
#define VEXAD_GUARDED_BY(x) VEXAD_TSA(guarded_by(x))
#define VEXAD_REQUIRES(...) VEXAD_TSA(requires_capability(__VA_ARGS__))
#define VEXAD_EXCLUDES(...) VEXAD_TSA(locks_excluded(__VA_ARGS__))
#define VEXAD_ACQUIRE(...) VEXAD_TSA(acquire_capability(__VA_ARGS__))
#define VEXAD_RELEASE(...) VEXAD_TSA(release_capability(__VA_ARGS__))
#define VEXAD_SCOPED_CAPABILITY VEXAD_TSA(scoped_lockable)

namespace vexad {

// Thread-safe: it is a mutex.
class VEXAD_CAPABILITY("mutex") Mutex {
 public:
  void lock() VEXAD_ACQUIRE() { m_.lock(); }
  void unlock() VEXAD_RELEASE() { m_.unlock(); }
  // For condition variables, which need the std::mutex itself.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope; unlock()/lock() around a condition-variable wait.
class VEXAD_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VEXAD_ACQUIRE(m) : lock_(m.native()) {}
  ~MutexLock() VEXAD_RELEASE() {}
  // The underlying lock, for std::condition_variable::wait*.
  std::unique_lock<std::mutex>& unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vexad
