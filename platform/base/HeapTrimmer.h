// Gives the heap memory that a burst of work freed back to the system once the process
// has gone quiet.
//
// The C library keeps freed memory for reuse: a daemon that once built a large snapshot,
// or served a storm of calls on many threads (each thread allocating from an arena of its
// own), stays that large for the rest of its life although it uses a fraction of it. A
// trimmer is a thread that looks at the allocator every `tick`. When at least `minFree`
// bytes lie free in the arenas and the bytes in use have not changed since the previous
// look, the process is taken to be quiet and malloc_trim returns the free pages of every
// arena. A busy process is never trimmed: trimming costs a walk over every arena, and
// memory given back during a burst would only be asked for again.
//
// The trimmer's looks are also the time for work that makes what the process keeps
// smaller (packing a cache, say): given to start(), it runs on the trimmer's thread first
// in every look and decides for itself whether there is something to do; what it lets go
// of a process that was quiet is given back in the same look.
//
// Thread-safe: start() and stop() are called from one thread; the trimmer's own thread
// touches nothing but the allocator and the quiet work, which must be safe to call from
// it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "Mutex.h"

namespace tmv {

class HeapTrimmer {
 public:
  // Often enough that a daemon is small again a few seconds after its last call, rarely
  // enough that the looks cost nothing (a few microseconds per arena and look).
  static constexpr std::chrono::milliseconds DEFAULT_TICK{1000};
  // Less free memory than this is not worth a walk over the arenas.
  static constexpr std::size_t DEFAULT_MIN_FREE = 1u << 20;

  // Work for the looks (above): true when it let memory go. Must not block for long, nor
  // call stop().
  using Work = std::function<bool()>;

  struct Stats {
    std::uint64_t trims = 0;      // malloc_trim calls made
    std::uint64_t worksDone = 0;  // looks in which the work let memory go
    std::size_t lastInUse = 0;    // bytes in use at the last look
    std::size_t lastFree = 0;     // bytes free in the arenas at the last look
  };

  HeapTrimmer() = default;
  ~HeapTrimmer() { stop(); }
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Starts the thread; a second start while running does nothing. False when no thread
  // could be created (the process then simply keeps what it freed).
  bool start(std::chrono::milliseconds tick = DEFAULT_TICK, std::size_t minFree = DEFAULT_MIN_FREE,
             Work work = {}) EXCLUDES(mu_);
  // Ends the thread within one wake-up; idempotent.
  void stop() EXCLUDES(mu_);

  Stats stats() const EXCLUDES(mu_);

  // One look, as the thread makes it: trims when `minFree` bytes are free and the bytes in
  // use equal `previousInUse`. Returns the bytes in use now (the next look's previous).
  static std::size_t lookAndTrim(std::size_t previousInUse, std::size_t minFree,
                                 Stats* stats = nullptr);

 private:
  void run(std::chrono::milliseconds tick, std::size_t minFree, const Work& work) EXCLUDES(mu_);

  std::thread thread_;
  mutable Mutex mu_;
  CondVar wake_;  // stop() was called
  bool stopping_ GUARDED_BY(mu_) = false;
  Stats stats_ GUARDED_BY(mu_);  // copied out by stats()
};

}  // namespace tmv
