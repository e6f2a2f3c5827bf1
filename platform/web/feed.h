// The feed: one thread that follows vexad through its client door and keeps the hub's
// picture equal to the tree.
//
// vexad announces insertions, power-ons and removals with events, but a power-off only
// changes a property. So the feed
//   - re-reads the region (docs/fruweb.md) of every event it receives,
//   - sweeps the unit nodes every `sweepMs` (one shallow snapshot of the chassis and one
//     of each slot-1 board) and re-reads each region where a unit's node or "STATE"
//     differs from what it holds,
//   - reads everything when it first subscribes and whenever the stream sends a resync
//     notice; after a lost connection it resubscribes after its last event and compares
//     every region with the tree.
// A region is read whole with one snapshot, so the page never shows half a unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mutex.h"
#include "hub.h"
#include "vexadclient.h"

namespace fruweb {

struct FeedOptions {
  std::string door;          // vexad's client door; "" means the VEXAD_DOOR global
  int sweepMs = 250;         // interval of the unit sweep, and the longest poll
  int reconnectMs = 1000;    // wait between attempts while vexad is unreachable
  int callTimeoutMs = 5000;  // bound of each door call
};

// Thread-safe: start/stop from the owner's thread; unitDetails and stats from any thread
// (the server's), while the feed thread updates what they read under mu_.
class Feed {
 public:
  Feed(FeedOptions options, Hub& hub);
  ~Feed();  // stops the thread
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start();
  // Returns within about one sweep interval plus one door call.
  void stop() EXCLUDES(mu_);

  // A unit as the tree last showed it, for the page's details view:
  //   {"id", "loc", "path", "class", "handle", "props": [...], "info": decoded,
  //    "modules": [{"slot", "kind", "present", "path", "info"}...], "events": [...]}
  // False (out untouched) for an id the chassis does not have.
  bool unitDetails(const std::string& id, nlohmann::json& out) const EXCLUDES(mu_);

  // Counters for /api/status: {"vexad", "reloads", "region_reads", "sweeps", "events"}.
  nlohmann::json stats() const EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  bool subscribe() EXCLUDES(mu_);
  bool reloadAll(const std::string& reason) EXCLUDES(mu_);
  // 0 and the region's tree (null when its location does not exist), or the door code.
  int readRegion(const std::string& name, nlohmann::json& tree, std::string& error) EXCLUDES(mu_);
  bool refresh(const std::set<std::string>& names) EXCLUDES(mu_);
  bool sweep(std::set<std::string>& dirty) EXCLUDES(mu_);
  void handle(const nlohmann::json& element, std::set<std::string>& dirty, bool& reload,
              std::string& reason) EXCLUDES(mu_);
  nlohmann::json model(const std::string& name, const nlohmann::json& tree);
  void noteStates(const nlohmann::json& tree);
  void lost(const std::string& error) EXCLUDES(mu_);
  void waitStop(int ms) EXCLUDES(mu_);

  const FeedOptions options_;
  Hub& hub_;
  vexad::VexadClient client_;

  // ---- Feed thread only ----------------------------------------------------------------
  bool subscribed_ = false;
  bool loaded_ = false;  // the whole tree has been read once; later subscriptions resume
  unsigned watcher_ = 0;
  Cursor cursor_;                                 // the last event received
  std::map<std::string, nlohmann::json> models_;  // as last published
  // What a sweep sees of each region as last read (its FRU nodes down to the cards), so
  // that a sweep walks only its own snapshots.
  std::map<std::string, std::string> signatures_;
  // vexa-fru-added events seen per FRU node handle; a handle's second announcement (or
  // its first after the feed saw the node) is its power-on.
  std::map<std::uint64_t, int> added_;
  std::set<std::uint64_t> announced_;

  // ---- Shared --------------------------------------------------------------------------
  // Guards what the server's threads read (unitDetails, stats) while the feed thread
  // updates it, and orders stop_ with the feed thread's wait on stopCv_.
  mutable tmv::Mutex mu_;
  std::map<std::string, nlohmann::json> trees_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  std::uint64_t reloads_ GUARDED_BY(mu_) = 0;
  std::uint64_t regionReads_ GUARDED_BY(mu_) = 0;
  std::uint64_t sweeps_ GUARDED_BY(mu_) = 0;
  std::uint64_t events_ GUARDED_BY(mu_) = 0;
  tmv::CondVar stopCv_;  // stop() was called
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fruweb
