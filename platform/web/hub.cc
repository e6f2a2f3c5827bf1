/*
 * Turns published events, region models and status into event-stream text and appends it to each
 * attached client's queue, while keeping enough state to answer snapshots and resume dropped
 * streams. A publisher changes the shared state and fills the queues under one mutex, gathers the
 * wake-ups that are due, and runs them only after unlocking. Readers attach, drain their queue
 * with take() or poll(), and detach. Sequence numbers tie it together: the ring holds recent
 * events, and the floor and cursor bound the positions from which a client can resume.
 */
#include "hub.h"
#include "ParseInt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "chassis.h"

namespace fruweb {

using nlohmann::json;

namespace {

std::string dump(const json& j) {
  // Invalid UTF-8 is replaced instead of making dump() throw, and the compact form escapes
  // newlines, so the result fits on one "data:" line.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string sse(const char* event, const json& data, const std::string& id = "") {
  std::string text;
  // Without an id line the browser keeps its last event id, so state and status messages do not
  // move its resume position.
  if (!id.empty()) text += "id: " + id + "\n";
  text += std::string("event: ") + event + "\ndata: " + dump(data) + "\n\n";
  return text;
}

bool onUnit(const std::string& eventUnit, const std::string& unitId) {
  // The slash check keeps "EXB3" from matching "EXB30" while still matching "EXB3/SB0".
  return eventUnit == unitId ||
         (eventUnit.size() > unitId.size() && eventUnit.compare(0, unitId.size(), unitId) == 0 &&
          eventUnit[unitId.size()] == '/');
}

}  // namespace

std::string formatCursor(const Cursor& cursor) {
  return cursor.boot.empty() ? std::to_string(cursor.seq)
                             : cursor.boot + ":" + std::to_string(cursor.seq);
}

bool parseCursor(const std::string& text, Cursor& cursor) {
  const std::size_t colon = text.rfind(':');
  const std::string boot = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string num = colon == std::string::npos ? text : text.substr(colon + 1);
  // The largest 64-bit value has 20 digits, so longer text cannot be a sequence number.
  if (num.empty() || num.size() > 20) return false;
  if (!boot.empty() && !vexad::isBootId(boot)) return false;
  std::uint64_t seq = 0;
  if (!tmv::parseInt(num, seq)) return false;
  cursor = {boot, seq};
  return true;
}

Hub::Hub(HubLimits limits) : limits_(limits) {
  tmv::MutexLock lock(mu_);
  for (const std::string& name : regionNames()) {
    regions_[name] = buildRegion(name, json(nullptr), nullptr);
    // Revision 0 marks the placeholder; rev_ is incremented before use, so published models start
    // at 1.
    regions_[name]["rev"] = 0;
  }
}

void Hub::reset(const Cursor& cursor, std::vector<json> regions, const std::string& reason) {
  Wakes wakes;
  {
    tmv::MutexLock lock(mu_);
    cursor_ = cursor;
    // With the ring empty, only a client exactly at the new cursor can resume without a reload.
    floor_ = cursor.seq;
    ring_.clear();
    for (json& r : regions) {
      std::string name = r.value("name", "");
      r["rev"] = ++rev_;
      regions_[name] = std::move(r);
    }
    const std::string text = resyncTextLocked(reason);
    // Assigned, not appended: whatever was still unsent belongs to the old epoch and the reload
    // covers it.
    for (auto& c : clients_) c->pending = text;
    cv_.notifyAll();
    collectLocked(wakes);
  }
  for (auto& w : wakes) w();
}

void Hub::event(const json& event) {
  Wakes wakes;
  {
    tmv::MutexLock lock(mu_);
    const Cursor at{event.value("boot", ""), event.value("seq", std::uint64_t{0})};
    // Must precede pushLocked(): if a queue overflows there, the resync takes its position from
    // cursor_ and has to cover this event, whose text is dropped.
    cursor_ = at;
    claimLocked(event);
    Held h{at.seq, event.value("unit", ""), event, sse("fru", event, formatCursor(at))};
    pushLocked(h.text, wakes);
    ring_.push_back(std::move(h));
    while (ring_.size() > limits_.ringEvents) {
      // A client that already has the evicted event misses nothing. With room for 3 and events 5
      // to 8, event 5 goes, the floor becomes 5, and resuming after 5 replays 6, 7 and 8.
      floor_ = ring_.front().seq;
      ring_.pop_front();
    }
  }
  for (auto& w : wakes) w();
}

void Hub::claimLocked(const json& record) {
  const std::string unit = record.value("unit", "");
  const auto events = record.find("events");
  if (record.value("record", "") != "unit" || unit.empty() || events == record.end() ||
      !events->is_array() || events->empty())
    return;
  std::set<std::uint64_t> seqs;
  for (const json& s : *events)
    if (s.is_number_unsigned() || (s.is_number_integer() && s.get<std::int64_t>() >= 0))
      seqs.insert(s.get<std::uint64_t>());
  // The events come before their record, most often right before it.
  for (auto it = ring_.rbegin(); it != ring_.rend() && !seqs.empty() && it->seq >= *seqs.begin();
       ++it) {
    // Erasing also tests membership, and the walk ends once every listed number is found. An event
    // that already names a unit keeps it. The stored text is not rebuilt, so replays send the
    // event as first published.
    if (seqs.erase(it->seq) == 0 || !it->unit.empty()) continue;
    it->unit = unit;
    it->event["unit"] = unit;
  }
}

void Hub::regions(const std::vector<json>& changed) {
  if (changed.empty()) return;
  Wakes wakes;
  {
    tmv::MutexLock lock(mu_);
    json sent = json::array();
    for (const json& r : changed) {
      json& held = regions_[r.value("name", "")];
      held = r;
      // The revision is set on the stored copy before it is sent, so snapshots and stream messages
      // carry the same number.
      held["rev"] = ++rev_;
      sent.push_back(held);
    }
    pushLocked(sse("state", {{"regions", std::move(sent)}}), wakes);
  }
  for (auto& w : wakes) w();
}

void Hub::status(const json& status) {
  Wakes wakes;
  {
    tmv::MutexLock lock(mu_);
    // An unchanged status is not sent again.
    if (status == status_) return;
    status_ = status;
    pushLocked(sse("status", status_), wakes);
  }
  for (auto& w : wakes) w();
}

void Hub::pushLocked(const std::string& text, Wakes& wakes) {
  for (auto& c : clients_) queueLocked(*c, text);
  cv_.notifyAll();
  collectLocked(wakes);
}

void Hub::collectLocked(Wakes& wakes) {
  for (auto& c : clients_) {
    // Closing wakes armed clients even with nothing queued, so that their next poll() can report
    // the end.
    if (!c->armed || !c->wake || (c->pending.empty() && !closed_)) continue;
    // Disarming gives one wake-up per empty poll(), however many messages follow. The function is
    // copied because it runs after unlocking, when the client may already be detached.
    c->armed = false;
    wakes.push_back(c->wake);
  }
}

void Hub::queueLocked(Client& c, const std::string& text) {
  if (c.pending.size() + text.size() <= limits_.clientBufferBytes) {
    c.pending += text;
    return;
  }
  // Too far behind: what it has not received is replaced by one reload.
  ++overflows_;
  // The new text is dropped along with the backlog, since the reload covers both.
  c.pending = resyncTextLocked("overflow");
}

std::string Hub::stateTextLocked() const {
  json all = json::array();
  // Follows the order of regionNames(), not the map's alphabetical order.
  for (const std::string& name : regionNames()) {
    auto it = regions_.find(name);
    if (it != regions_.end()) all.push_back(it->second);
  }
  return sse("state", {{"regions", std::move(all)}});
}

std::string Hub::resyncTextLocked(const std::string& reason) const {
  // Carries the current position as its id, so that a browser that reloads and then
  // loses the connection resumes after what the reload covered.
  return sse("resync", {{"boot", cursor_.boot}, {"seq", cursor_.seq}, {"reason", reason}},
             formatCursor(cursor_));
}

json Hub::machine(std::size_t rows) const {
  tmv::MutexLock lock(mu_);
  json out = {{"boot", cursor_.boot}, {"seq", cursor_.seq}, {"status", status_}};
  json regions = json::array();
  for (const std::string& name : regionNames()) {
    auto it = regions_.find(name);
    if (it != regions_.end()) regions.push_back(it->second);
  }
  out["regions"] = std::move(regions);
  json list = json::array();
  std::size_t first = ring_.size(), counted = 0;
  bool inRebuild = false;  // walking back: past a rebuild's end, not yet at its begin
  // Example with rows = 2 and A, begin, x, end, B: B counts 1, end and x count nothing, begin
  // counts 2, so the list starts at begin. If the begin has left the ring, the rest of the walk
  // adds no rows and reaches the oldest event.
  while (first > 0 && counted < rows) {
    const json& e = ring_[first - 1].event;
    const std::string record = e.value("record", "");
    if (record == "rebuild-end") inRebuild = true;
    if (!inRebuild || record == "rebuild-begin") ++counted;
    if (record == "rebuild-begin") inRebuild = false;
    --first;
  }
  for (std::size_t i = first; i < ring_.size(); ++i) list.push_back(ring_[i].event);
  out["events"] = std::move(list);
  return out;
}

json Hub::eventsFor(const std::string& unitId, std::size_t max) const {
  tmv::MutexLock lock(mu_);
  // The pointers into the ring stay valid because the lock is held until they are copied out.
  std::vector<const json*> found;
  for (auto it = ring_.rbegin(); it != ring_.rend() && found.size() < max; ++it)
    if (onUnit(it->unit, unitId)) found.push_back(&it->event);
  json out = json::array();
  for (auto it = found.rbegin(); it != found.rend(); ++it) out.push_back(**it);
  return out;
}

std::shared_ptr<Hub::Client> Hub::attach(const std::optional<Cursor>& after,
                                         std::function<void()> wake) {
  tmv::MutexLock lock(mu_);
  if (closed_ || clients_.size() >= limits_.maxClients) return nullptr;
  auto c = std::make_shared<Client>();
  c->wake = std::move(wake);
  c->pending = sse("status", status_);
  if (after) {
    const bool resumable =
        after->boot == cursor_.boot && after->seq >= floor_ && after->seq <= cursor_.seq;
    if (!resumable) {
      c->pending += resyncTextLocked(after->boot != cursor_.boot ? "boot" : "expired");
    } else {
      for (const Held& h : ring_)
        if (h.seq > after->seq) c->pending += h.text;
    }
  }
  // Queued after any replay or resync, so the current models come last.
  c->pending += stateTextLocked();
  clients_.push_back(c);
  return c;
}

bool Hub::take(Client& client, std::chrono::milliseconds wait, std::string& out) {
  tmv::MutexLock lock(mu_);
  // Fixed before the loop, so wake-ups meant for other clients do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_ && !client.detached && client.pending.empty() && cv_.waitUntil(mu_, deadline)) {
  }
  if (closed_ || client.detached) return false;
  out.swap(client.pending);
  client.pending.clear();
  // A timeout also returns true, with empty text; false means the stream is over.
  return true;
}

bool Hub::poll(Client& client, std::string& out) {
  tmv::MutexLock lock(mu_);
  out.clear();
  if (closed_ || client.detached) return false;
  out.swap(client.pending);
  // Armed under the same lock as the check, so text published right afterwards finds the client
  // armed and no wake-up is lost.
  client.armed = out.empty();
  return true;
}

void Hub::detach(const std::shared_ptr<Client>& client) {
  tmv::MutexLock lock(mu_);
  // Ends a take() in progress on this client, which the notification below wakes. Detaching twice
  // is harmless.
  client->detached = true;
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  cv_.notifyAll();
}

void Hub::close() {
  Wakes wakes;
  {
    tmv::MutexLock lock(mu_);
    closed_ = true;
    cv_.notifyAll();
    collectLocked(wakes);
  }
  for (auto& w : wakes) w();
}

json Hub::stats() const {
  tmv::MutexLock lock(mu_);
  return {{"clients", clients_.size()},
          {"max_clients", limits_.maxClients},
          {"overflows", overflows_},
          {"boot", cursor_.boot},
          {"seq", cursor_.seq},
          {"ring", ring_.size()},
          {"floor", floor_}};
}

}  // namespace fruweb
