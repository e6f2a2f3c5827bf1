/*
 * Keeps whole texts in a table by id and slices them on request, with bytes_ kept equal to the
 * summed size of the texts held. Old entries are dropped by trimLocked(), which runs inside open()
 * and chunk() and on no timer, so held() and heldBytes() may still count expired texts.
 */
#include "snapshots.h"

#include <algorithm>

namespace vexad {

unsigned SnapshotStore::open(std::string text, std::size_t& chunks) {
  // Rounds up, and gives an empty text one empty chunk: with slices of 1000 bytes, 2500 bytes make
  // 3 chunks.
  chunks =
      std::max<std::size_t>(1, (text.size() + SNAPSHOT_CHUNK_BYTES - 1) / SNAPSHOT_CHUNK_BYTES);
  tmv::MutexLock l(mu_);
  const unsigned id = nextId_++;
  bytes_ += text.size();
  held_[id] = {std::make_shared<const std::string>(std::move(text)), now_()};
  trimLocked(now_());
  return id;
}

void SnapshotStore::trimLocked(Clock::time_point now) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.lastRead >= SNAPSHOT_HOLD_TIMEOUT) {
      bytes_ -= it->second.text->size();
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // The newest always stays: its client has just asked for it.
  while (held_.size() > 1 &&
         (held_.size() > MAX_HELD_SNAPSHOTS || bytes_ > MAX_HELD_SNAPSHOT_BYTES)) {
    auto oldest = held_.begin();
    // The strict comparison starts from the lowest id, so on equal times the lower id goes and the
    // one just opened stays.
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->second.lastRead < oldest->second.lastRead) oldest = it;
    bytes_ -= oldest->second.text->size();
    held_.erase(oldest);
  }
}

int SnapshotStore::chunk(unsigned id, std::size_t index, std::string& out, std::string& error) {
  std::shared_ptr<const std::string> text;
  bool last = false;
  {
    tmv::MutexLock l(mu_);
    const auto now = now_();
    // Trimming comes before the lookup, so an expired snapshot is not revived by a late read.
    trimLocked(now);
    auto it = held_.find(id);
    if (it == held_.end()) {
      error = "no snapshot " + std::to_string(id) + " (read whole, or not read for " +
              std::to_string(SNAPSHOT_HOLD_TIMEOUT.count()) + " ms; open it again)";
      return VEXAD_E_NO_SNAPSHOT;
    }
    const std::size_t size = it->second.text->size();
    const std::size_t chunks =
        std::max<std::size_t>(1, (size + SNAPSHOT_CHUNK_BYTES - 1) / SNAPSHOT_CHUNK_BYTES);
    if (index >= chunks) {
      error = "snapshot " + std::to_string(id) + " has " + std::to_string(chunks) +
              " chunks, not " + std::to_string(index + 1);
      return VEXAD_E_BAD_REQUEST;
    }
    text = it->second.text;
    it->second.lastRead = now;
    // Judged by the index alone: chunks must be read in ascending order, and asking for the last
    // one again gets VEXAD_E_NO_SNAPSHOT.
    last = index + 1 == chunks;
    if (last) {
      bytes_ -= size;
      held_.erase(it);
    }
  }
  // Copied outside the lock; the shared pointer keeps the text alive.
  const std::size_t from = index * SNAPSHOT_CHUNK_BYTES;
  out = text->substr(from, SNAPSHOT_CHUNK_BYTES);
  return VEXAD_OK;
}

std::size_t SnapshotStore::held() {
  tmv::MutexLock l(mu_);
  return held_.size();
}

std::size_t SnapshotStore::heldBytes() {
  tmv::MutexLock l(mu_);
  return bytes_;
}

}  // namespace vexad
