#include "watchers.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include <zlib.h>

#include "Rfc3339.h"
#include "eventjson.h"
#include "vexa.h"

namespace vexad {
namespace {

std::string resyncNotice(const std::string& boot, const std::string& reason, std::uint64_t seq) {
  return "{\"notice\":\"resync\",\"boot\":\"" + boot + "\",\"seq\":" + std::to_string(seq) +
         ",\"reason\":\"" + reason + "\"}";
}

}  // namespace

std::string newBootId() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {  // no getrandom: the library's source is good enough for an id
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string id;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

WatcherSet::WatcherSet(Limits limits, Now now)
    : limits_(limits), now_(std::move(now)), boot_(newBootId()) {
  if (limits_.unitRecords) {
    {
      tmv::MutexLock l(link_->mu);
      link_->set = this;
    }
    recorder_ = std::make_shared<UnitRecorder>(
        [link = link_](const std::string& fields, const std::vector<std::uint64_t>* ordinals) {
          tmv::MutexLock l(link->mu);
          if (link->set != nullptr) link->set->deliverRecord(fields, ordinals);
        });
  }
}

WatcherSet::~WatcherSet() {
  detach();
  close();
}

void WatcherSet::attach() {
  tmv::MutexLock l(mu_);
  // Held across subscribe: this object's consumer is not registered yet, so the event
  // thread cannot be waiting for mu_ on its behalf.
  if (subscription_ == 0) {
    subscription_ =
        vexa::subscribe([this](const char* name, const void* arg) { deliver(name, arg); });
    if (recorder_) vexa::setTreeObserver(recorder_);
  }
}

void WatcherSet::setUnitRecords(bool on) {
  tmv::MutexLock l(mu_);
  if (subscription_ != 0 && recorder_) vexa::setTreeObserver(on ? recorder_ : nullptr);
}

void WatcherSet::detach() {
  int id;
  {
    tmv::MutexLock l(mu_);
    id = std::exchange(subscription_, 0);
  }
  // Outside the lock: unsubscribe waits for a delivery in progress, which takes mu_.
  if (id != 0) {
    if (recorder_) vexa::setTreeObserver(nullptr);
    vexa::unsubscribe(id);
  }
  // A record still queued, or being delivered, is done with before this returns.
  tmv::MutexLock l(link_->mu);
  link_->set = nullptr;
}

void WatcherSet::deliver(const char* name, const void* arg) {
  {
    tmv::MutexLock l(mu_);
    if (closed_) return;
  }
  // Encoded outside the lock, while the event's nodes are still readable (the completion
  // handler, which may destroy them, runs after every consumer). The number, boot and
  // time are put in front under the lock, so that the ring is in sequence order even if
  // two threads deliver at once.
  const std::string body = eventJson(name, arg);
  {
    tmv::MutexLock l(mu_);
    if (closed_) return;
    reapLocked(now_());
    const std::uint64_t seq = ++seq_;
    if (const std::uint64_t ordinal = vexa::deliveringEvent().ordinal; ordinal != 0) {
      ordinalSeq_.emplace_back(ordinal, seq);
      if (ordinalSeq_.size() > ORDINALS_KEPT) ordinalSeq_.pop_front();
    }
    // body is an object: "{...}"
    appendLocked(std::string_view(body).substr(1, body.size() - 2), seq);
  }
  // Woken once the lock is let go, so that a poller does not wake only to wait for it.
  cv_.notifyAll();
}

void WatcherSet::appendLocked(std::string_view body, std::uint64_t seq) {
  const std::string seqText = std::to_string(seq);
  const std::string time = tmv::nowRfc3339();
  const std::string_view parts[] = {"{\"seq\":", seqText, ",\"boot\":\"", boot_, "\",\"time\":\"",
                                    time,        "\",",   body,           "}"};
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  if (!tail_ || tail_->capacity - tail_->used < size)
    tail_ = std::make_shared<Block>(std::max(RING_BLOCK_BYTES, size));
  const std::size_t offset = tail_->used;
  char* at = tail_->bytes.get() + offset;
  for (std::string_view p : parts) at = std::copy(p.begin(), p.end(), at);
  tail_->used += size;
  ringBytes_ += size;
  keptBytes_ += size;
  // Offsets and sizes fit 32 bits: a block is RING_BLOCK_BYTES or one element, and an
  // element fits a poll reply (MAX_PAYLOAD_BYTES).
  ring_.push_back(
      {seq, tail_, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)});
  // The newest element always stays, so that a watcher always moves on.
  while (ring_.size() > 1 && (ring_.size() > limits_.ringLimit || ringBytes_ > limits_.ringBytes)) {
    ringBytes_ -= ring_.front().size;
    ring_.pop_front();
  }
}

void WatcherSet::deliverRecord(const std::string& fields,
                               const std::vector<std::uint64_t>* ordinals) {
  {
    tmv::MutexLock l(mu_);
    if (closed_) return;
    reapLocked(now_());
    std::string body = fields;
    if (ordinals != nullptr) body += ",\"events\":[";
    bool first = true;
    for (std::uint64_t o : ordinals != nullptr ? *ordinals : std::vector<std::uint64_t>()) {
      auto it = std::lower_bound(ordinalSeq_.begin(), ordinalSeq_.end(), o,
                                 [](const std::pair<std::uint64_t, std::uint64_t>& p,
                                    std::uint64_t v) { return p.first < v; });
      if (it == ordinalSeq_.end() || it->first != o) continue;
      if (!first) body += ',';
      first = false;
      body += std::to_string(it->second);
    }
    if (ordinals != nullptr) body += ']';
    appendLocked(body, ++seq_);
  }
  cv_.notifyAll();
}

std::uint64_t WatcherSet::firstHeldLocked() const {
  return ring_.empty() ? seq_ + 1 : ring_.front().seq;
}

void WatcherSet::catchUpLocked(Watcher& w) {
  if (w.next >= firstHeldLocked()) return;
  skipped_ += seq_ + 1 - w.next;
  w.next = seq_ + 1;
  // A notice already due (a cursor that had expired) stands for this loss as well.
  if (!w.due) w.due = "overflow";
}

int WatcherSet::subscribe(unsigned& id, const std::optional<Cursor>& cursor, std::string* error) {
  tmv::MutexLock l(mu_);
  if (closed_) return VEXAD_E_SHUTDOWN;
  reapLocked(now_());
  if (watchers_.size() >= limits_.maxWatchers) return VEXAD_E_TOO_MANY_WATCHERS;
  auto w = std::make_shared<Watcher>();
  w->next = seq_ + 1;
  if (cursor) {
    const bool thisBoot = cursor->boot.empty() || cursor->boot == boot_;
    if (thisBoot && cursor->seq > seq_) {
      if (!cursor->boot.empty()) {
        if (error != nullptr)
          *error = "cursor " + std::to_string(cursor->seq) + " is beyond the last event " +
                   std::to_string(seq_) + " of boot " + boot_;
        return VEXAD_E_BAD_REQUEST;
      }
      w->due = "boot";  // no boot given, and this run has not got that far: another run's
    } else if (!thisBoot) {
      w->due = "boot";
    } else if (cursor->seq + 1 < firstHeldLocked()) {
      w->due = "expired";
    } else {
      w->next = cursor->seq + 1;
    }
  }
  w->lastPoll = now_();
  id = nextId_++;
  watchers_.emplace(id, std::move(w));
  return VEXAD_OK;
}

int WatcherSet::poll(unsigned id, std::chrono::milliseconds timeout, std::size_t maxBytes,
                     PollResult& out) {
  PollResult r;
  std::vector<Unpack> unpack;
  {
    tmv::MutexLock l(mu_);
    if (const int rc = pollLocked(id, timeout, maxBytes, r, unpack); rc != VEXAD_OK) return rc;
  }
  if (!unpack.empty()) unpackTexts(unpack, r);
  out = std::move(r);
  return VEXAD_OK;
}

void WatcherSet::unpackTexts(std::vector<Unpack>& unpack, PollResult& r) const {
  // A poll's elements run through their blocks in order: one block unpacked at a time.
  const Block* block = nullptr;
  std::shared_ptr<char[]> bytes;
  for (const Unpack& u : unpack) {
    if (u.block.get() != block) {
      block = u.block.get();
      bytes.reset(new char[block->used]);
      uLongf size = static_cast<uLongf>(block->used);
      if (::uncompress(reinterpret_cast<Bytef*>(bytes.get()), &size, block->packed.data(),
                       static_cast<uLong>(block->packed.size())) != Z_OK ||
          size != block->used)
        bytes.reset();
    }
    if (!bytes) {
      // Only a fault of this process's memory comes here. The element is lost: the watcher
      // is told so as for any loss, and the elements after it follow.
      auto notice = std::make_shared<const std::string>(resyncNotice(boot_, "overflow", u.seq));
      const std::string_view text = *notice;
      r.events[u.index] = {std::move(notice), text};
      continue;
    }
    r.events[u.index] = {std::shared_ptr<const void>(bytes, bytes.get()),
                         std::string_view(bytes.get() + u.offset, u.size)};
  }
}

std::size_t WatcherSet::packBlocks() {
  struct Job {
    std::shared_ptr<Block> block;
    std::shared_ptr<char[]> bytes;
    std::size_t used;
  };
  std::vector<Job> jobs;
  {
    tmv::MutexLock l(mu_);
    keptAtLastPack_ = keptBytes_;
    const Block* last = nullptr;
    for (const Held& h : ring_) {
      if (h.block.get() == last) continue;
      last = h.block.get();
      // The block being written is left as it is, as is one packed already.
      if (h.block != tail_ && h.block->bytes)
        jobs.push_back({h.block, h.block->bytes, h.block->used});
    }
  }
  std::size_t packed = 0;
  for (Job& j : jobs) {
    // A full block's bytes are never written again: read here without the lock.
    std::vector<unsigned char> out(::compressBound(static_cast<uLong>(j.used)));
    uLongf size = static_cast<uLongf>(out.size());
    if (::compress2(out.data(), &size, reinterpret_cast<const Bytef*>(j.bytes.get()),
                    static_cast<uLong>(j.used), Z_BEST_SPEED) != Z_OK)
      continue;  // kept as it is
    std::vector<unsigned char> exact(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    out = {};
    tmv::MutexLock l(mu_);
    if (j.block->bytes != j.bytes) continue;
    j.block->packed = std::move(exact);
    // Polls that hold texts of this block keep its bytes until they are done with them.
    j.block->bytes.reset();
    ++packed;
  }
  return packed;
}

std::size_t WatcherSet::packIfQuiet() {
  {
    tmv::MutexLock l(mu_);
    const bool quiet = keptBytes_ - keptAtLastLook_ < RING_BLOCK_BYTES;
    keptAtLastLook_ = keptBytes_;
    // Nothing kept since the last pack: no block can have become full.
    if (!quiet || keptBytes_ == keptAtLastPack_) return 0;
  }
  return packBlocks();
}

int WatcherSet::pollLocked(unsigned id, std::chrono::milliseconds timeout, std::size_t maxBytes,
                           PollResult& r, std::vector<Unpack>& unpack) {
  if (!closed_) reapLocked(now_());
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return closed_ ? VEXAD_E_SHUTDOWN : VEXAD_E_NO_WATCHER;
  // Holding the shared pointer keeps the record alive if it is unsubscribed meanwhile.
  std::shared_ptr<Watcher> w = it->second;
  w->lastPoll = now_();
  ++w->polling;
  const auto deadline = Clock::now() + timeout;
  while (!closed_ && !w->gone && !w->due && w->next > seq_ && cv_.waitUntil(mu_, deadline)) {
  }
  --w->polling;
  w->lastPoll = now_();
  if (w->gone) return closed_ ? VEXAD_E_SHUTDOWN : VEXAD_E_NO_WATCHER;
  catchUpLocked(*w);
  // A stopping set still hands out what a watcher has not read; the watcher's next poll
  // is told of the stop, and the watcher goes.
  if (closed_ && !w->due && w->next > seq_) {
    w->gone = true;
    watchers_.erase(id);
    cv_.notifyAll();
    return VEXAD_E_SHUTDOWN;
  }
  std::size_t bytes = 0;
  if (w->due) {
    auto notice = std::make_shared<const std::string>(resyncNotice(boot_, *w->due, w->next - 1));
    bytes += notice->size() + 1;
    const std::string_view text = *notice;
    r.events.push_back({std::move(notice), text});
    w->due.reset();
    ++resyncs_;
  }
  const std::uint64_t first = firstHeldLocked();
  while (w->next <= seq_ && r.events.size() < MAX_EVENTS_PER_POLL) {
    const Held& h = ring_[static_cast<std::size_t>(w->next - first)];
    const std::size_t next = std::size_t{h.size} + 1;
    if (!r.events.empty() && bytes + next > maxBytes) break;
    bytes += next;
    if (const std::shared_ptr<char[]>& b = h.block->bytes) {
      r.events.push_back(
          {std::shared_ptr<const void>(b, b.get()), std::string_view(b.get() + h.offset, h.size)});
    } else {
      unpack.push_back({r.events.size(), h.seq, h.block, h.offset, h.size});
      r.events.emplace_back();
    }
    ++w->next;
    ++delivered_;
  }
  return VEXAD_OK;
}

int WatcherSet::unsubscribe(unsigned id) {
  tmv::MutexLock l(mu_);
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return VEXAD_E_NO_WATCHER;
  it->second->gone = true;
  watchers_.erase(it);
  cv_.notifyAll();
  return VEXAD_OK;
}

void WatcherSet::close() {
  tmv::MutexLock l(mu_);
  closed_ = true;
  cv_.notifyAll();
}

bool WatcherSet::waitToldOfClose(std::chrono::milliseconds grace) {
  tmv::MutexLock l(mu_);
  const auto deadline = Clock::now() + grace;
  while (!watchers_.empty() && cv_.waitUntil(mu_, deadline)) {
  }
  const bool all = watchers_.empty();
  for (auto& [id, w] : watchers_) w->gone = true;
  watchers_.clear();
  ring_.clear();
  ringBytes_ = 0;
  tail_.reset();
  cv_.notifyAll();
  return all;
}

void WatcherSet::reap() {
  tmv::MutexLock l(mu_);
  reapLocked(now_());
}

void WatcherSet::reapLocked(Clock::time_point now) {
  bool any = false;
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    Watcher& w = *it->second;
    if (w.polling == 0 && now - w.lastPoll >= limits_.idleTimeout) {
      w.gone = true;
      it = watchers_.erase(it);
      any = true;
      ++reaped_;
    } else {
      ++it;
    }
  }
  if (any) cv_.notifyAll();
}

std::size_t WatcherSet::size() {
  tmv::MutexLock l(mu_);
  return watchers_.size();
}

std::uint64_t WatcherSet::eventsSeen() {
  tmv::MutexLock l(mu_);
  return seq_;
}

StreamStats WatcherSet::stats() {
  tmv::MutexLock l(mu_);
  StreamStats s;
  s.boot = boot_;
  s.lastSeq = seq_;
  s.firstHeld = firstHeldLocked();
  s.ringEvents = ring_.size();
  s.ringBytes = ringBytes_;
  // Each block counted once: the ring's elements run through their blocks in order.
  const Block* last = nullptr;
  for (const Held& h : ring_)
    if (h.block.get() != last) {
      last = h.block.get();
      s.ringStorageBytes += last->bytes ? last->capacity : last->packed.size();
      s.ringPackedBlocks += last->bytes ? 0 : 1;
    }
  s.ringLimit = limits_.ringLimit;
  s.ringByteLimit = limits_.ringBytes;
  s.watchers = watchers_.size();
  for (const auto& [id, w] : watchers_) s.polling += w->polling > 0 ? 1 : 0;
  s.delivered = delivered_;
  s.skipped = skipped_;
  s.resyncs = resyncs_;
  s.reaped = reaped_;
  return s;
}

}  // namespace vexad
