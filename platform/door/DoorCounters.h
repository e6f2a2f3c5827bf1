// The counters one door keeps for DoorStats, and the registry of live servers that
// serverStats() reads. Internal to tmvdoor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DoorStats.h"
#include "Mutex.h"
#include "door.h"

namespace tmv::door {

// Distinct method ids one door keeps counts for: a caller choosing ids cannot make the
// counters grow without bound. Calls of further ids count in DoorStats::otherMethodCalls.
inline constexpr std::size_t MAX_COUNTED_METHODS = 256;

// Paths whose counters are remembered while no door of this process serves them (a
// door re-created there counts on): a process creating doors at ever new paths, as
// tests do, cannot grow the table without bound. Counters of doors served now are
// never forgotten.
inline constexpr std::size_t MAX_REMEMBERED_DOORS = 64;

// Counts of one door. Thread-safe.
class DoorCounters {
 public:
  // The words of the door's service (DoorService::methodName, resultTables), copied: a
  // door re-created at the same path gives them again, and the counters outlive both.
  void describe(const DoorService& service) EXCLUDES(mu_);
  void connectionOpened() EXCLUDES(mu_);
  void connectionClosed() EXCLUDES(mu_);
  void accessRefused() EXCLUDES(mu_);
  void malformed() EXCLUDES(mu_);
  // A call of `method` ended with `result` (DoorStats.h says which code) after `latency`.
  void call(unsigned method, int result, std::chrono::nanoseconds latency) EXCLUDES(mu_);
  // DOOR_E_BUSY: counted as a call ending so, and in busyRefused.
  void busy(unsigned method) EXCLUDES(mu_);
  // A connection refused with DOOR_E_BUSY before any request (too many connections).
  void busyConnection() EXCLUDES(mu_);
  void snapshot(DoorStats& out) const EXCLUDES(mu_);

 private:
  MethodStats* methodLocked(unsigned method) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<unsigned, MethodStats> methods_ GUARDED_BY(mu_);
  std::map<unsigned, std::string> methodNames_ GUARDED_BY(mu_);
  std::map<int, std::string> resultNames_ GUARDED_BY(mu_);
  std::uint64_t otherMethodCalls_ GUARDED_BY(mu_) = 0;
  std::uint64_t connections_ GUARDED_BY(mu_) = 0;
  std::uint64_t openConnections_ GUARDED_BY(mu_) = 0;
  std::uint64_t accessRefused_ GUARDED_BY(mu_) = 0;
  std::uint64_t busyRefused_ GUARDED_BY(mu_) = 0;
  std::uint64_t malformed_ GUARDED_BY(mu_) = 0;
};

// Something that serves doors and lists them for serverStats() (a DoorServer).
class StatsSource {
 public:
  virtual void collect(std::vector<DoorStats>& out) const = 0;
  // True when it serves a door at `path` now.
  virtual bool serves(const std::string& path) const = 0;

 protected:
  ~StatsSource() = default;
};

// The counters of the door at `path`: the same object for every door this process serves
// there, so that a door re-created (the plug-in's door after a rescan) counts on where
// the last one stopped and a counter resets only when its process does.
std::shared_ptr<DoorCounters> countersFor(const std::string& path);

// REQUIRES: a source is removed before it is destroyed; collect() may run on any thread
// until removeStatsSource returns.
void addStatsSource(const StatsSource* source);
void removeStatsSource(const StatsSource* source);
// True when a DoorServer of this process serves a door at `path` now.
bool servedByThisProcess(const std::string& path);

}  // namespace tmv::door
