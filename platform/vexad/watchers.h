// The tree's event stream as watchers see it: every event numbered, kept in one bounded
// ring, and read by each watcher through a cursor into that ring. The stream's elements
// are the tree events and, beside them, the unit records (unitrecords.h): one sequence,
// one ring; everything below about events holds for records alike.
//
// A single vexa::subscribe consumer runs on the tree's event thread, before each event's
// completion handler; it encodes the event once, gives it the next sequence number (from
// 1, gap-free, in delivery order), this run's boot id and the time, and appends it to the
// ring, evicting the oldest beyond `ringLimit` events or `ringBytes` bytes. It never
// waits for a watcher, so a watcher that never polls delays neither the event thread,
// nor other consumers, nor completions, and costs no event memory: the ring is shared.
//
// A watcher is the next sequence number it wants. Subscribing with a cursor (boot, seq)
// replays the events after seq that the ring still holds, then continues live: no gap,
// no duplicate. A cursor the ring has passed, or one of another boot, gets exactly one
// resync notice instead, and so does a watcher the ring passes while it is slow
// ("overflow"); a notice's seq N is the last event it stands for, and the events after N
// follow. Clients long-poll; a watcher that has not polled for `idleTimeout` is reaped.
//
// The ring's elements are written end to end into blocks. A full block is never written
// again; once the stream is quiet (packIfQuiet) each full block's bytes are kept
// zlib-packed instead (a block of a storm's elements packs about twelve to one: every
// element repeats its keys, the boot id and the unit paths). A poll that reaches a packed
// block unpacks it for that poll, outside the lock; live watchers read the block being
// written, which is never packed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mutex.h"
#include "streampos.h"
#include "unitrecords.h"
#include "vexadproto.h"

namespace vexad {

struct WatcherLimits {
  // Unit records beside the tree events (unitrecords.h); off only to measure their cost.
  bool unitRecords = true;
  std::size_t ringLimit = EVENT_RING_LIMIT;
  std::size_t ringBytes = EVENT_RING_MAX_BYTES;
  std::size_t maxWatchers = MAX_WATCHERS;
  std::chrono::milliseconds idleTimeout = WATCHER_IDLE_TIMEOUT;
};

// What the stream has done so far, for status and metrics.
struct StreamStats {
  std::string boot;
  std::uint64_t lastSeq = 0;    // events numbered so far
  std::uint64_t firstHeld = 0;  // oldest sequence number the ring holds (lastSeq + 1: none)
  std::size_t ringEvents = 0;
  std::size_t ringBytes = 0;
  std::size_t ringStorageBytes = 0;  // the blocks the ring's elements are kept in
  std::size_t ringPackedBlocks = 0;  // of them, those kept packed
  std::size_t ringLimit = 0;
  std::size_t ringByteLimit = 0;
  std::size_t watchers = 0;
  std::size_t polling = 0;      // polls waiting right now
  std::uint64_t delivered = 0;  // events handed to watchers by polls
  std::uint64_t skipped = 0;    // events overflowing watchers missed (each got a resync)
  std::uint64_t resyncs = 0;    // resync notices issued
  std::uint64_t reaped = 0;     // watchers reaped for not polling
};

// Thread-safe: every method may be called from any thread (the event thread delivers,
// door threads subscribe and poll); one mutex guards the ring and the watchers.
class WatcherSet {
 public:
  using Clock = std::chrono::steady_clock;
  // Time source for idle reaping (tests advance it by hand); poll waits use real time.
  using Now = std::function<Clock::time_point()>;

  using Limits = WatcherLimits;

  // One element's JSON text as a poll hands it out: a view of the ring's storage that
  // `keep` keeps alive, readable after the lock is let go and the ring has moved on.
  struct Text {
    std::shared_ptr<const void> keep;
    std::string_view text;
    const std::string_view& operator*() const { return text; }
    const std::string_view* operator->() const { return &text; }
  };
  struct PollResult {
    // JSON texts, oldest first: events, and a resync notice first when one is due.
    std::vector<Text> events;
  };

  // The ring's elements are written end to end into blocks of this size (an element
  // larger than a block gets one of its own): an element costs its bytes and a small
  // entry, not an allocation of its own among the daemon's short-lived ones.
  static constexpr std::size_t RING_BLOCK_BYTES = 64 * 1024;

  explicit WatcherSet(Limits limits = Limits(), Now now = Clock::now);
  // Detaches from the event stream and closes.
  ~WatcherSet();
  WatcherSet(const WatcherSet&) = delete;
  WatcherSet& operator=(const WatcherSet&) = delete;

  // Subscribes the consumer to the tree's events (vexa::subscribe) and, unless the limits
  // turn them off, installs the unit recorder as the tree's observer. Idempotent.
  void attach() EXCLUDES(mu_);
  // While attached: takes the unit records out of the stream, or puts them back (only
  // when the limits had them on). For measuring what they cost.
  void setUnitRecords(bool on) EXCLUDES(mu_);
  // The unit recorder (null when unit records are off); vexad tells it of its inits.
  UnitRecorder* recorder() { return recorder_.get(); }
  // After return the consumer is never called again. Idempotent.
  void detach() EXCLUDES(mu_);

  // Packs every full block of the ring that is not packed yet and returns how many it
  // packed. A block takes about half a millisecond, spent outside the set's lock, which is
  // taken briefly before and once per block after.
  std::size_t packBlocks() EXCLUDES(mu_);
  // Called now and then (vexad: on every look of its heap trimmer, once a second): packs
  // as packBlocks() does when less than a block's worth of elements was kept since the
  // previous call, so that a storm, whose blocks the ring soon lets go anyway, costs no
  // packing while a trickle of events does not keep the ring unpacked.
  std::size_t packIfQuiet() EXCLUDES(mu_);

  // The consumer: numbers, encodes and keeps the event. Never blocks on a watcher.
  // Public so that tests can feed events directly.
  void deliver(const char* name, const void* arg) EXCLUDES(mu_);
  // Keeps a unit record (UnitRecorder::Sink): numbered like an event, its "events" the
  // sequence numbers of the tree events of `ordinals` (vexa::EventStamp) still known.
  // Null `ordinals`: a record without "events" (a rebuild's begin or end).
  void deliverRecord(const std::string& fields, const std::vector<std::uint64_t>* ordinals)
      EXCLUDES(mu_);

  // 0 and a fresh id (never reused), VEXAD_E_TOO_MANY_WATCHERS, VEXAD_E_SHUTDOWN, or
  // VEXAD_E_BAD_REQUEST (a cursor of this boot beyond its last event; `error` says so).
  // Without a cursor the watcher starts with the next event.
  int subscribe(unsigned& id, const std::optional<Cursor>& cursor = std::nullopt,
                std::string* error = nullptr) EXCLUDES(mu_);
  // Waits up to `timeout` for an event or a notice, then returns what is due (at most
  // MAX_EVENTS_PER_POLL texts and `maxBytes` of JSON; the rest waits for the next poll;
  // at least one text when any is due). 0, VEXAD_E_NO_WATCHER (unknown, reaped, or
  // unsubscribed while waiting) or VEXAD_E_SHUTDOWN. `out` untouched on failure.
  int poll(unsigned id, std::chrono::milliseconds timeout, std::size_t maxBytes, PollResult& out)
      EXCLUDES(mu_);
  // 0 or VEXAD_E_NO_WATCHER. Wakes a poll of this watcher in progress.
  int unsubscribe(unsigned id) EXCLUDES(mu_);
  // Stops the stream: no event is kept any more, subscribing gets VEXAD_E_SHUTDOWN, and
  // every poll in progress wakes. A watcher's polls still return the events it has not
  // read; then one poll returns VEXAD_E_SHUTDOWN and the watcher goes.
  void close() EXCLUDES(mu_);
  // After close: waits up to `grace` until every watcher has been told of the stop (or
  // unsubscribed), so that a client between two polls learns of a stop in good order;
  // then forgets every watcher and event. True when all were told.
  bool waitToldOfClose(std::chrono::milliseconds grace) EXCLUDES(mu_);

  // Reaps idle watchers now (it happens anyway on every call above).
  void reap() EXCLUDES(mu_);
  std::size_t size() EXCLUDES(mu_);
  // Events numbered so far: the last sequence number.
  std::uint64_t eventsSeen() EXCLUDES(mu_);
  StreamStats stats() EXCLUDES(mu_);
  const std::string& boot() const { return boot_; }

 private:
  // Bytes of a block below `used` are written once, under mu_, before any view of them
  // is handed out, and never again: views read outside the lock while later elements are
  // written after them. A block goes when no element of the ring refers to it; the bytes
  // (or an unpacked copy) go when no poll's result refers to them either.
  //
  // Every member is guarded by the set's mu_, but for what never changes once it is
  // seen: `packed` is set once, under mu_, as `bytes` is let go, and the bytes of both
  // below `used` are never written again.
  struct Block {
    explicit Block(std::size_t n) : bytes(new char[n]), capacity(n) {}
    std::shared_ptr<char[]> bytes;  // null once packed
    const std::size_t capacity;
    std::size_t used = 0;
    std::vector<unsigned char> packed;  // zlib's form of the first `used` bytes
  };
  struct Held {
    std::uint64_t seq;
    std::shared_ptr<Block> block;
    std::uint32_t offset, size;  // the element's text in the block
  };
  // Where a poll's texts from packed blocks go, filled once the lock is let go.
  struct Unpack {
    std::size_t index;  // in PollResult::events
    std::uint64_t seq;
    std::shared_ptr<Block> block;
    std::uint32_t offset, size;
  };
  // Guarded by mu_: a poll in progress keeps its record through a shared pointer while
  // other threads unsubscribe or reap it.
  struct Watcher {
    std::uint64_t next = 1;          // the sequence number it reads next
    std::optional<std::string> due;  // a resync notice's reason, sent before anything else
    Clock::time_point lastPoll;
    int polling = 0;  // polls waiting right now; such a watcher is never idle
    bool gone = false;
  };

  void reapLocked(Clock::time_point now) REQUIRES(mu_);
  std::uint64_t firstHeldLocked() const REQUIRES(mu_);
  // Moves a watcher the ring has passed to the live end, with an "overflow" notice.
  void catchUpLocked(Watcher& w) REQUIRES(mu_);
  // The part of poll() under the lock; texts from packed blocks are left to `unpack`.
  int pollLocked(unsigned id, std::chrono::milliseconds timeout, std::size_t maxBytes,
                 PollResult& r, std::vector<Unpack>& unpack) REQUIRES(mu_);
  // Fills the texts `unpack` names, unpacking each block once. Without mu_.
  void unpackTexts(std::vector<Unpack>& unpack, PollResult& r) const;
  // Numbers `body` (an object's members, without braces) and keeps it in the ring.
  void appendLocked(std::string_view body, std::uint64_t seq) REQUIRES(mu_);

  // Constant after construction.
  const Limits limits_;
  const Now now_;
  const std::string boot_;

  // Guards everything below: the event thread appends to the ring while door threads
  // subscribe, poll and read it.
  tmv::Mutex mu_;
  // Signalled when an event is kept, a watcher goes or the set closes.
  tmv::CondVar cv_;
  std::map<unsigned, std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mu_);
  std::deque<Held> ring_ GUARDED_BY(mu_);  // consecutive sequence numbers
  std::size_t ringBytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t keptBytes_ GUARDED_BY(mu_) = 0;       // every element's bytes, ever
  std::uint64_t keptAtLastLook_ GUARDED_BY(mu_) = 0;  // keptBytes_ at packIfQuiet's last call
  std::uint64_t keptAtLastPack_ GUARDED_BY(mu_) = 0;  // keptBytes_ when packBlocks last looked
  std::shared_ptr<Block> tail_ GUARDED_BY(mu_);       // the block the next element goes into
  unsigned nextId_ GUARDED_BY(mu_) = 1;
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;  // the last sequence number given
  std::uint64_t delivered_ GUARDED_BY(mu_) = 0;
  std::uint64_t skipped_ GUARDED_BY(mu_) = 0;
  std::uint64_t resyncs_ GUARDED_BY(mu_) = 0;
  std::uint64_t reaped_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  int subscription_ GUARDED_BY(mu_) = 0;  // vexa::subscribe id, 0 when detached
  // The sequence numbers of the latest events by ordinal, oldest first, for the records
  // that name them: a record names events its thread has just posted, so that the last
  // ORDINALS_KEPT always hold them.
  static constexpr std::size_t ORDINALS_KEPT = 8192;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> ordinalSeq_ GUARDED_BY(mu_);

  // The recorder and the link its notes reach this set through: a note still queued when
  // the set detaches finds the link empty.
  struct RecordLink {
    tmv::Mutex mu;
    WatcherSet* set GUARDED_BY(mu) = nullptr;
  };
  const std::shared_ptr<RecordLink> link_ = std::make_shared<RecordLink>();
  std::shared_ptr<UnitRecorder> recorder_;  // set by the constructor, constant after
};

// A fresh boot id: 32 lowercase hex digits from the system's random source.
std::string newBootId();

}  // namespace vexad
