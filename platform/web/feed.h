// The feed: one thread that follows vexad's event stream through its client door and keeps
// the hub's picture equal to the tree.
//
// Every change of a unit reaches the stream: the tree events (insertions, power-ons,
// removals) and the unit records vexad derives from its "STATE" writes (also a power-off
// and a failed build, which post no tree event; docs/vexad.md). So the feed never polls
// the tree to guess what changed. It
//   - re-reads the region (docs/fruweb.md) that each tree event or unit record names, and
//     every region when an event names something outside the chassis (the rebuild's
//     removal of "/frutree"), keeping the event list;
//   - reads everything when it first subscribes and whenever the stream sends a resync
//     notice; after a lost connection it resumes after its last element, and the stream
//     gives it what it missed (or one resync notice).
// A region is read whole with one snapshot, so the page never shows half a unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mutex.h"
#include "hub.h"
#include "streamelement.h"
#include "vexadclient.h"

namespace fruweb {

struct FeedOptions {
  std::string door;  // vexad's client door; "" means the VEXAD_DOOR global
  // The longest poll of the stream: stop() returns within about this plus one call.
  int pollMs = 250;
  int reconnectMs = 1000;    // wait between attempts while vexad is unreachable
  int callTimeoutMs = 5000;  // bound of each door call
};

// What the feed reads: vexad's client door (the default), or a test's own stream and tree.
// The calls and their results are VexadClient's. Thread-safe: the feed thread makes every
// call but status(), which the metrics writer makes from its own.
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  virtual int subscribe(const Cursor* after, vexad::VexadClient::Subscription& out,
                        std::string& error) = 0;
  virtual int poll(unsigned watcher, int timeoutMs, std::vector<nlohmann::json>& out,
                   std::string& error) = 0;
  virtual int unsubscribe(unsigned watcher, std::string& error) = 0;
  virtual int snapshot(const std::string& path, int depth, nlohmann::json& tree,
                       std::string& error) = 0;
  virtual int status(nlohmann::json& out, std::string& error) = 0;
  virtual std::string where() const = 0;  // the door's path, for messages
};

// vexad's client door as a FeedSource.
std::unique_ptr<FeedSource> vexadSource(const std::string& door, int callTimeoutMs);

// Thread-safe: start/stop from the owner's thread; unitDetails and stats from any thread
// (the server's), while the feed thread updates what they read under mu_.
class Feed {
 public:
  // `source` null: vexad's client door (options.door).
  Feed(FeedOptions options, Hub& hub, std::unique_ptr<FeedSource> source = nullptr);
  ~Feed();  // stops the thread
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start();
  // Returns within about one poll (pollMs) plus one door call.
  void stop() EXCLUDES(mu_);

  // A unit as the tree last showed it, for the page's details view:
  //   {"id", "loc", "path", "class", "handle", "props": [...], "loc_props": [...],
  //    "container_info": the word, "decoded": decodeContainerInfo's,
  //    "modules": [{"slot", "present", "path", "class", "container_info", "decoded"}...],
  //    "events": [...]}
  // FOUND, NOT_IN_CHASSIS (out untouched) for an id the chassis does not have (or no
  // chassis has: not a unit location of the table of unit kinds), or
  // NOT_READ_YET before the feed has read the machine from vexad once (right after the
  // start, or while vexad is not there): the unit may well exist.
  enum class Lookup { FOUND, NOT_IN_CHASSIS, NOT_READ_YET };
  Lookup unitDetails(const std::string& id, nlohmann::json& out) const EXCLUDES(mu_);

  // Counters for /api/status and the metrics: {"vexad", "door", "reloads", "region_reads",
  // "events", "records", "skipped", "resyncs": {reason: n}, "boot", "seq"}.
  nlohmann::json stats() const EXCLUDES(mu_);
  // How far the feed is behind vexad: vexad's last sequence number minus the feed's, when
  // both are of the same boot; nullopt when vexad does not answer or has another boot.
  std::optional<std::uint64_t> lag() const EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  bool subscribe() EXCLUDES(mu_);
  bool reloadAll(const std::string& reason) EXCLUDES(mu_);
  // 0 and the region's tree (null when its location does not exist), or the door code.
  int readRegion(const std::string& name, nlohmann::json& tree, std::string& error) EXCLUDES(mu_);
  bool refresh(const std::set<std::string>& names) EXCLUDES(mu_);
  // Every region re-read, and the handles no region holds any more forgotten.
  bool refreshAll() EXCLUDES(mu_);
  // Does the reads the elements received so far call for (a reload, every region, some
  // regions). False when vexad went away meanwhile; they are kept for the next call.
  bool catchUp() EXCLUDES(mu_);
  void handle(const nlohmann::json& element, std::set<std::string>& dirty, bool& all, bool& reload,
              std::string& reason) EXCLUDES(mu_);
  void treeEvent(const vexad::StreamElement& e, std::set<std::string>& dirty, bool& all)
      EXCLUDES(mu_);
  void record(const vexad::StreamElement& e, std::set<std::string>& dirty) EXCLUDES(mu_);
  nlohmann::json model(const std::string& name, const nlohmann::json& tree);
  void noteStates(const nlohmann::json& tree);
  void lost(const std::string& error) EXCLUDES(mu_);
  void waitStop(int ms) EXCLUDES(mu_);

  const FeedOptions options_;
  Hub& hub_;
  const std::unique_ptr<FeedSource> source_;

  // ---- Feed thread only ----------------------------------------------------------------
  bool subscribed_ = false;
  bool loaded_ = false;  // the whole tree has been read once; later subscriptions resume
  unsigned watcher_ = 0;
  Cursor cursor_;                                 // the last element received
  std::map<std::string, nlohmann::json> models_;  // as last published
  // Reads due and not yet done (catchUp): a reload and its reason, every region, or
  // these regions.
  std::string reloadDue_;
  bool unreadAll_ = false;
  std::set<std::string> unread_;
  // vexa-fru-added events seen per FRU node handle; a handle's second announcement (or
  // its first after the feed saw the node) is its power-on.
  std::map<std::uint64_t, int> added_;
  std::set<std::uint64_t> announced_;

  // ---- Shared --------------------------------------------------------------------------
  // Guards what the server's threads read (unitDetails, stats) while the feed thread
  // updates it, and orders stop_ with the feed thread's wait on stopCv_.
  mutable tmv::Mutex mu_;
  std::map<std::string, nlohmann::json> trees_ GUARDED_BY(mu_);
  bool treesRead_ GUARDED_BY(mu_) = false;  // trees_ holds the whole machine once read
  bool connected_ GUARDED_BY(mu_) = false;
  std::uint64_t reloads_ GUARDED_BY(mu_) = 0;
  std::uint64_t regionReads_ GUARDED_BY(mu_) = 0;
  std::uint64_t events_ GUARDED_BY(mu_) = 0;
  std::uint64_t records_ GUARDED_BY(mu_) = 0;
  std::uint64_t skipped_ GUARDED_BY(mu_) = 0;  // elements the decoder did not accept
  std::map<std::string, std::uint64_t> resyncs_ GUARDED_BY(mu_);  // by the notice's reason
  // cursor_ as of the feed thread's last batch, for stats() and lag().
  Cursor position_ GUARDED_BY(mu_);
  tmv::CondVar stopCv_;  // stop() was called
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fruweb
