// Annotated lock types of the tree library, so that clang's -Wthread-safety checks the
// GUARDED_BY and REQUIRES contracts written in the headers. Internal to vexatree.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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

namespace vexa {

// A plain mutex. Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer mutex. Thread-safe.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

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

// Condition variable over a Mutex the caller holds. Thread-safe.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  void notifyAll() { cv_.notify_all(); }
  void notifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vexa
