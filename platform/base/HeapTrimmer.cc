/*
 * Samples malloc's counters once per tick on a background thread and trims when two successive
 * looks agree. Each look fills a private copy of the statistics, so mu_ is not held during the
 * work or the trim.
 */
#include "HeapTrimmer.h"

#include <malloc.h>

#include <system_error>

namespace tmv {
namespace {

// Bytes handed out by malloc, from the arenas and as separate mappings alike.
std::size_t inUseOf(const struct mallinfo2& mi) {
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

std::size_t HeapTrimmer::lookAndTrim(std::size_t previousInUse, std::size_t minFree, Stats* stats) {
  const struct mallinfo2 mi = mallinfo2();
  const std::size_t inUse = inUseOf(mi);
  if (stats != nullptr) {
    stats->lastInUse = inUse;
    stats->lastFree = mi.fordblks;
  }
  if (mi.fordblks >= minFree && inUse == previousInUse) {
    (void)malloc_trim(0);
    if (stats != nullptr) ++stats->trims;
  }
  return inUse;
}

bool HeapTrimmer::start(std::chrono::milliseconds tick, std::size_t minFree, Work work) {
  if (thread_.joinable()) return true;
  {
    // Without this reset, a thread started after stop() would return at once.
    MutexLock lock(mu_);
    stopping_ = false;
  }
  try {
    thread_ =
        std::thread([this, tick, minFree, work = std::move(work)] { run(tick, minFree, work); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void HeapTrimmer::stop() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
  // Joined with mu_ released, because run() needs it to see stopping_.
  thread_.join();
}

HeapTrimmer::Stats HeapTrimmer::stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void HeapTrimmer::run(std::chrono::milliseconds tick, std::size_t minFree, const Work& work) {
  // Bytes in use are never zero here, so the first look only sets a baseline.
  std::size_t previous = 0;
  for (;;) {
    Stats s;
    {
      MutexLock lock(mu_);
      // Fixed before the loop, so spurious wake-ups don't lengthen the tick.
      const auto deadline = CondVar::Clock::now() + tick;
      while (!stopping_ && wake_.waitUntil(mu_, deadline)) {
      }
      if (stopping_) return;
      s = stats_;
    }
    if (work) {
      const std::size_t before = inUseOf(mallinfo2());
      if (work()) {
        // With previous and before both 900 and 300 left after the work, previous becomes 300 and
        // lookAndTrim sees no change.
        ++s.worksDone;
        // A process quiet but for the work: what the work let go is trimmed in this look.
        if (before == previous) previous = inUseOf(mallinfo2());
      }
    }
    previous = lookAndTrim(previous, minFree, &s);
    MutexLock lock(mu_);
    stats_ = s;
  }
}

}  // namespace tmv
