/*
 * Plays the event stream of a vexad in memory, for one reader at a time. Unit changes and
 * free-form records become numbered events in a bounded ring, which the reader takes by
 * subscribing at a cursor and then polling. A reader whose cursor belongs to another boot or has
 * fallen out of the ring gets a resync notice and goes on from the newest event. The tree and the
 * current position can be asked for at any time, without a subscription. One mutex guards all of
 * this state, and a posted event or a restart wakes a waiting poll.
 */
#include "ringsource.h"
#include "vexadproto.h"

#include <chrono>

namespace exporttest {

using nlohmann::json;

namespace {
// Events and snapshots both build the path here, so they agree on it: slot 3 is
// /frutree/chassis/S3/board.
std::string unitPath(int slot) {
  return "/frutree/chassis/S" + std::to_string(slot) + "/board";
}
}  // namespace

// The caller must hold the mutex, since none is taken here. Any seq or boot already in the event
// is overwritten, while a time of its own is kept.
void RingSource::post(json event) {
  event["seq"] = ++seq_;
  event["boot"] = boot_;
  if (!event.contains("time")) event["time"] = "2026-12-22T09:20:11.123456Z";
  // The oldest events drop out beyond ringSize_ but numbering goes on, so the front's seq shows a
  // reader whether it has missed any.
  ring_.push_back(std::move(event));
  while (ring_.size() > ringSize_) ring_.pop_front();
  posted_.notify_all();
}

// Each insertion takes a fresh handle, so a slot that is emptied and filled again shows up as a
// different unit.
void RingSource::insert(int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t h = nextHandle_++;
  units_[slot] = h;
  post(
      {{"name", "vexa-fru-added"},
       {"attrs", json::array({{{"name", "vexa-fru-handle"},
                               {"type", "uint64"},
                               {"value", h},
                               {"node",
                                {{"name", "board"},
                                 {"path", unitPath(slot)},
                                 {"class", "board"},
                                 {"attached", true}}}},
                              {{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", slot}}})}});
}

// An empty slot posts nothing. The event carries an empty path, so the handle is what ties it to
// the earlier insertion.
void RingSource::remove(int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = units_.find(slot);
  if (it == units_.end()) return;
  // Copied before the erase, which invalidates the iterator.
  const std::uint64_t h = it->second;
  units_.erase(it);
  post({{"name", "vexa-fru-removed"},
        {"attrs",
         json::array(
             {{{"name", "vexa-fru-handle"},
               {"type", "uint64"},
               {"value", h},
               {"node",
                {{"name", "board"}, {"path", ""}, {"class", "board"}, {"attached", false}}}}})}});
}

void RingSource::record(json fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  post(std::move(fields));
}

// Units and their handles survive; only the event history starts over, with the next event
// numbered 1. A poll that is waiting wakes and fails with VEXAD_E_NO_WATCHER, so the reader has to
// subscribe again.
void RingSource::restart(const std::string& boot) {
  std::lock_guard<std::mutex> lock(mutex_);
  boot_ = boot;
  ring_.clear();
  seq_ = 0;
  subscribed_ = false;  // the old watcher is gone with the old vexad
  posted_.notify_all();
}

std::uint64_t RingSource::lastSeq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seq_;
}
// Counts resync notices as well as events.
std::uint64_t RingSource::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}
std::uint64_t RingSource::polls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return polls_;
}
// Refused attempts count too.
std::uint64_t RingSource::subscribes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribes_;
}
bool RingSource::subscribed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribed_;
}
std::map<int, std::uint64_t> RingSource::units() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return units_;
}

int RingSource::subscribe(const fruexport::Cursor& from, fruexport::Cursor& now,
                          std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++subscribes_;
  // As vexad: a cursor of this boot beyond its last event is refused; with no boot given,
  // a seq this boot has not reached is another run's.
  if (from.boot == boot_ && from.seq > seq_) {
    // Returning here leaves an earlier subscription, its cursor and its notices as they were.
    error = "cursor " + std::to_string(from.seq) + " is beyond the last event " +
            std::to_string(seq_) + " of boot " + boot_;
    return vexad::VEXAD_E_BAD_REQUEST;
  }
  subscribed_ = true;
  notices_.clear();
  // An empty ring counts as starting at the next number, so a cursor at seq_ has missed nothing.
  const std::uint64_t first = ring_.empty() ? seq_ + 1 : ring_.front()["seq"].get<std::uint64_t>();
  const bool otherBoot = (!from.boot.empty() && from.boot != boot_) || from.seq > seq_;
  // With events 5 to 9 in the ring, a cursor at 4 resumes at 5 without a notice. A cursor at 3 has
  // lost event 4, so it gets "expired" and goes on after 9.
  if (otherBoot || from.seq + 1 < first) {
    notices_.push_back({{"notice", "resync"},
                        {"boot", boot_},
                        {"seq", seq_},
                        {"reason", otherBoot ? "boot" : "expired"}});
    cursor_ = seq_;
  } else {
    cursor_ = from.seq;
  }
  // This is the newest position, not where reading starts: a cursor resumed at 4 still has the
  // events up to this one to come.
  now = fruexport::Cursor{boot_, seq_};
  return 0;
}

// A timeout with nothing to read is a success with an empty out. On failure out is left untouched.
int RingSource::poll(int timeoutMs, std::vector<json>& out, std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++polls_;
  // A lost subscription also ends the wait, or a restart would go unnoticed until the timeout.
  auto ready = [&] { return !subscribed_ || !notices_.empty() || cursor_ < seq_; };
  posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  if (!subscribed_) {
    error = "no such watcher";
    return vexad::VEXAD_E_NO_WATCHER;
  }
  std::vector<json> got;
  while (!notices_.empty()) {
    got.push_back(notices_.front());
    notices_.pop_front();
  }
  // The ring holds consecutive numbers: the next event is at a known index.
  const std::uint64_t first = ring_.empty() ? seq_ + 1 : ring_.front()["seq"].get<std::uint64_t>();
  if (cursor_ + 1 < first) {  // fell behind the ring while not reading: vexad's overflow
    got.push_back({{"notice", "resync"}, {"boot", boot_}, {"seq", seq_}, {"reason", "overflow"}});
    // Skipping to the newest event leaves the loop below nothing to add, so the notice ends this
    // batch.
    cursor_ = seq_;
  }
  // Notices already in the batch use up part of MAX_PER_POLL. The cursor moves with each event
  // taken, so the next poll picks up the rest.
  for (std::uint64_t s = std::max(cursor_ + 1, first); s <= seq_ && got.size() < MAX_PER_POLL;
       ++s) {
    // With 5 at the front of the ring, event 7 is at index 2.
    got.push_back(ring_[s - first]);
    cursor_ = s;
  }
  delivered_ += got.size();
  out = std::move(got);
  return 0;
}

void RingSource::unsubscribe() {
  std::lock_guard<std::mutex> lock(mutex_);
  subscribed_ = false;
}

// Only occupied slots get a location, each holding its one board.
int RingSource::snapshot(json& tree, std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  json locations = json::array();
  for (const auto& [slot, handle] : units_) {
    json board = {
        {"name", "board"},
        {"class", "board"},
        {"path", unitPath(slot)},
        {"handle", handle},
        {"props", json::array({{{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", slot}}})},
        {"children", json::array()}};
    const std::string loc = "/frutree/chassis/S" + std::to_string(slot);
    // The offset gives the location a handle different from its board's: board 7 sits in location
    // 100007.
    locations.push_back({{"name", loc.substr(loc.rfind('/') + 1)},
                         {"class", "location"},
                         {"path", loc},
                         {"handle", handle + 100000},
                         {"props", json::array()},
                         {"children", json::array({board})}});
  }
  json chassis = {{"name", "chassis"}, {"class", "chassis"},     {"path", "/frutree/chassis"},
                  {"handle", 2},       {"props", json::array()}, {"children", locations}};
  tree = {{"name", "frutree"}, {"class", "frutree"},     {"path", "/frutree"},
          {"handle", 1},       {"props", json::array()}, {"children", json::array({chassis})}};
  return 0;
}

// Takes the lock separately from snapshot, so events may be posted between the two calls. With the
// position read first, such events can be repeated after the snapshot but not missed.
int RingSource::position(fruexport::Cursor& now, std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  now = fruexport::Cursor{boot_, seq_};
  return 0;
}

}  // namespace exporttest
