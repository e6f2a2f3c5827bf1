// fruhistd's engine: reads vexad's event stream by cursor and stores every element in
// the history (histstore.h), resuming from the last position stored.
//
// The writer is a process beside vexad, not a thread of it: vexad's ring is already the
// buffer that a slow reader needs, so a slow or full disk costs the tree nothing (vexad
// never waits for a watcher), a crash or a stop of the writer leaves vexad serving, and
// the writer's file system access stays out of vexad's sandbox. What the writer misses
// while it cannot write, it reads again from the ring by sequence number; what the ring
// no longer holds becomes one gap record, never a silent hole:
//
//   - a resync notice "expired" or "overflow" at seq N, with the history complete to seq
//     S of the same boot: gap S+1..N (from 1 when the history holds nothing of the boot);
//     a notice right after another in one batch, with no event between (the ring passed
//     the writer again while the batch gathered), widens that gap record to its N;
//   - a resync notice "boot" (vexad restarted): the old boot's end is known when its
//     stream ended in good order (vexad's stop, 3005) while the writer read it; otherwise
//     a gap record "boot" from S+1 with no end (events the old boot may have numbered
//     that no one stored). The new boot is then read from its first event.
//
// What the polls return gathers for at most BATCH_PAUSE and is then stored in one
// transaction, so a kill -9 of the writer loses nothing (it resumes from what it stored,
// and vexad's ring still holds the rest), and one of vexad loses only what vexad numbered
// and had not yet handed out, at most the last BATCH_PAUSE (the "boot" gap): what the
// writer holds it still stores.
//
// A write that fails (a full disk, an I/O error) drops the subscription and retries,
// at most every WRITE_RETRY_MAX; memory stays one poll's batch.
//
// Not thread-safe: run() drives everything on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "histstore.h"

namespace tmv::history {

// Where the writer reads the stream (vexad's door, or a test's own). One subscription.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Subscribes after `after` (nullopt: from the first event of vexad's current boot).
  virtual int subscribe(const std::optional<Position>& after, std::string& error) = 0;
  // Waits up to `timeoutMs` for elements. 0, STREAM_ENDED when the stream ended in good
  // order (every element handed out), or another code with `error`.
  virtual int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) = 0;
  virtual void unsubscribe() = 0;
};
inline constexpr int STREAM_ENDED = 3005;  // vexad's VEXAD_E_SHUTDOWN

// An idle stream is polled this long, so that a stop is seen within it.
inline constexpr int IDLE_POLL_MS = 500;
// Retries of a lost stream or a failed write start at the first delay and double to the
// last: quick after a blip, cheap during a long outage.
inline constexpr std::chrono::milliseconds RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds WRITE_RETRY_MAX{2000};
inline constexpr std::chrono::milliseconds STREAM_RETRY_MAX{2000};
// A batch gathers for this long after its first element (or until it is a full poll)
// before it is stored: a rebuild's few hundred events cost one or two commits (each an
// fsync) instead of hundreds, and the writer stays off the CPUs while vexad is busiest,
// working once the burst is over. It bounds what a power loss can take (this window and
// one commit) and how late the history is; vexad's ring (4096 events) would take over
// 20 000 events a second to pass the writer during it.
inline constexpr std::chrono::milliseconds BATCH_PAUSE{200};
// A poll's largest batch (vexad's MAX_EVENTS_PER_POLL): one this size is not paused after.
inline constexpr std::size_t MAX_BATCH_ELEMENTS = 256;
// Retention runs this often, and after this many rows, whichever comes first.
inline constexpr std::chrono::seconds TRIM_INTERVAL{60};
inline constexpr std::uint64_t TRIM_EVERY_ROWS = 2000;

// The meta key naming the boot whose end the history accounts for ("BOOT SEQ").
inline constexpr const char* META_ENDED = "ended";

class HistoryWriter {
 public:
  // `report` receives each message for the operator. Both references outlive the writer.
  HistoryWriter(HistoryStore& store, StreamSource& source,
                std::function<void(const std::string&)> report);

  // Runs until `stopRequested` returns true (checked at least every IDLE_POLL_MS).
  void run(const std::function<bool()>& stopRequested);
  // One step of run(): subscribes, polls and stores, or waits for the next retry.
  void step();

  struct Stats {
    std::uint64_t stored = 0;   // stream elements stored
    std::uint64_t gaps = 0;     // gap records stored
    std::uint64_t batches = 0;  // transactions committed
    std::uint64_t writeFailures = 0;
    std::uint64_t trimmed = 0;
  };
  const Stats& stats() const { return stats_; }
  // True once the writer has stored everything vexad had numbered when it last looked
  // (the last poll returned nothing). Any thread may read it, and storedThrough().
  bool caughtUp() const { return caughtUp_.load(); }
  // The seq of the last element stored (of whichever boot): for tests and benchmarks.
  std::uint64_t storedThrough() const { return storedThrough_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void maybeTrim(bool force);
  // Stores the gathered batch in one transaction. False when the write failed (the batch
  // is dropped, the subscription too: the next one reads it again from the ring).
  bool flush();

  HistoryStore& store_;
  StreamSource& source_;
  std::function<void(const std::string&)> report_;
  Stats stats_;
  bool subscribed_ = false;
  std::atomic<bool> caughtUp_{false};
  std::atomic<std::uint64_t> storedThrough_{0};
  // After a "boot" resync: the next subscription reads this boot from its first event.
  std::optional<Position> resumeOverride_;
  Clock::time_point due_{};  // no subscription or write before this
  // The batch gathering (at most two polls' worth), and when the poll that completes it
  // is made.
  std::vector<nlohmann::json> pending_;
  Clock::time_point gatherUntil_{};
  std::chrono::milliseconds streamDelay_{0}, writeDelay_{0};
  bool streamReported_ = false, writeReported_ = false;
  Clock::time_point lastTrim_{};
  std::uint64_t rowsSinceTrim_ = 0;
};

}  // namespace tmv::history
