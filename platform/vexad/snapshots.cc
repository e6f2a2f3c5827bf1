/*
 * Keeps texts in chunks under a numeric id while a client fetches them one by one. open() stores
 * an entry, and chunk() hands out a piece and drops the entry once its last index is read. Both
 * run trimLocked(), which applies the timeout and the limits. bytes_ has to equal the sum of the
 * held entries' sizes, so every erase subtracts first, under mu_.
 */
#include "snapshots.h"

#include <algorithm>

namespace vexad {

unsigned SnapshotStore::open(std::vector<std::string> chunks) {
  // With no chunks, chunk() would refuse every index and never reach the last one that frees the
  // entry.
  if (chunks.empty()) chunks.emplace_back();
  std::size_t bytes = 0;
  for (const std::string& c : chunks) bytes += c.size();
  auto held = std::make_shared<const std::vector<std::string>>(std::move(chunks));
  tmv::MutexLock l(mu_);
  const unsigned id = nextId_++;
  bytes_ += bytes;
  held_[id] = {std::move(held), bytes, now_()};
  trimLocked(now_());
  return id;
}

unsigned SnapshotStore::open(const std::string& text, std::size_t& chunks) {
  std::vector<std::string> cut;
  // Cuts by bytes, so a multi-byte character may straddle two chunks; an exact fit gets no empty
  // tail.
  for (std::size_t from = 0; from < text.size(); from += SNAPSHOT_CHUNK_BYTES)
    cut.push_back(text.substr(from, SNAPSHOT_CHUNK_BYTES));
  if (cut.empty()) cut.emplace_back();
  chunks = cut.size();
  return open(std::move(cut));
}

void SnapshotStore::trimLocked(Clock::time_point now) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.lastRead >= SNAPSHOT_HOLD_TIMEOUT) {
      bytes_ -= it->second.bytes;
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // The newest always stays: its client has just asked for it.
  while (held_.size() > 1 &&
         (held_.size() > MAX_HELD_SNAPSHOTS || bytes_ > MAX_HELD_SNAPSHOT_BYTES)) {
    // Evicts the least recently read entry, one per pass.
    auto oldest = held_.begin();
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->second.lastRead < oldest->second.lastRead) oldest = it;
    bytes_ -= oldest->second.bytes;
    held_.erase(oldest);
  }
}

int SnapshotStore::chunk(unsigned id, std::size_t index, std::string& out, std::string& error) {
  std::shared_ptr<const std::vector<std::string>> chunks;
  {
    tmv::MutexLock l(mu_);
    const auto now = now_();
    // Trimming before the lookup means a late read cannot revive an expired entry.
    trimLocked(now);
    auto it = held_.find(id);
    if (it == held_.end()) {
      error = "no snapshot " + std::to_string(id) + " (read whole, or not read for " +
              std::to_string(SNAPSHOT_HOLD_TIMEOUT.count()) + " ms; open it again)";
      return VEXAD_E_NO_SNAPSHOT;
    }
    const std::size_t count = it->second.chunks->size();
    // A refused index leaves lastRead alone: index 3 of 3 chunks reports "has 3 chunks, not 4".
    if (index >= count) {
      error = "snapshot " + std::to_string(id) + " has " + std::to_string(count) + " chunks, not " +
              std::to_string(index + 1);
      return VEXAD_E_BAD_REQUEST;
    }
    chunks = it->second.chunks;
    it->second.lastRead = now;
    // Frees the entry even if earlier chunks were skipped, so the last index must be read last.
    if (index + 1 == count) {
      bytes_ -= it->second.bytes;
      held_.erase(it);
    }
  }
  // Copied outside the lock; the shared pointer keeps the text alive.
  out = (*chunks)[index];
  return VEXAD_OK;
}

std::size_t SnapshotStore::held() {
  // Does not trim, so expired entries count until the next open() or chunk().
  tmv::MutexLock l(mu_);
  return held_.size();
}

std::size_t SnapshotStore::heldBytes() {
  tmv::MutexLock l(mu_);
  return bytes_;
}

}  // namespace vexad
