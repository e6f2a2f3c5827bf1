// Snapshots too large for one reply, held while a client reads them in chunks.
//
// open() keeps the JSON text of one instant, in its SNAPSHOT_CHUNK_BYTES chunks, under a
// fresh id; chunk() hands out one chunk; reading the last one lets it go. Bounded three ways: at
// most MAX_HELD_SNAPSHOTS texts and MAX_HELD_SNAPSHOT_BYTES together (beyond either the
// least recently read goes), and one not read for SNAPSHOT_HOLD_TIMEOUT goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Mutex.h"
#include "vexadproto.h"

namespace vexad {

// Thread-safe: door threads open and read snapshots at once; one mutex guards the table.
class SnapshotStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit SnapshotStore(Now now = Clock::now) : now_(std::move(now)) {}

  // Holds a text already cut into chunks (each of SNAPSHOT_CHUNK_BYTES but the last, at
  // least one); its id, never reused.
  unsigned open(std::vector<std::string> chunks) EXCLUDES(mu_);
  // The same for a text in one piece; `chunks` is set to the number of its chunks.
  unsigned open(const std::string& text, std::size_t& chunks) EXCLUDES(mu_);
  // 0 and chunk `index` of snapshot `id`; VEXAD_E_NO_SNAPSHOT (unknown, read whole,
  // expired or pushed out) or VEXAD_E_BAD_REQUEST (no such chunk), `error` saying which.
  int chunk(unsigned id, std::size_t index, std::string& out, std::string& error) EXCLUDES(mu_);
  std::size_t held() EXCLUDES(mu_);
  std::size_t heldBytes() EXCLUDES(mu_);

 private:
  struct Held {
    std::shared_ptr<const std::vector<std::string>> chunks;
    std::size_t bytes = 0;
    Clock::time_point lastRead;
  };
  void trimLocked(Clock::time_point now) REQUIRES(mu_);

  const Now now_;
  // Guards the table: several clients open and read their snapshots at once.
  tmv::Mutex mu_;
  std::map<unsigned, Held> held_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  unsigned nextId_ GUARDED_BY(mu_) = 1;
};

}  // namespace vexad
