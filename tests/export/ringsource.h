// A test's own event stream with vexad's contract (a bounded ring, resume cursors,
// resync notices), fed by the test's thread while an exporter reads it on another.
// Thread-safe: one mutex guards everything.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "eventsource.h"

namespace exporttest {

class RingSource : public fruexport::EventSource {
 public:
  RingSource(std::string boot, std::size_t ringSize)
      : boot_(std::move(boot)), ringSize_(ringSize) {}

  // A unit at /frutree/chassis/S<slot>/board enters (a new handle) or leaves.
  void insert(int slot);
  void remove(int slot);
  // A unit record or a rebuild's begin or end, as vexad writes them (the envelope added):
  // `fields` are the record's own ({"record": "unit", "change": ..., ...}).
  void record(nlohmann::json fields);
  // vexad restarted: a new boot, an empty ring, the units kept.
  void restart(const std::string& boot);

  std::uint64_t lastSeq() const;
  std::uint64_t delivered() const;  // elements returned by polls, in total
  std::uint64_t polls() const;
  std::uint64_t subscribes() const;
  bool subscribed() const;
  std::map<int, std::uint64_t> units() const;  // slot -> handle

  // EventSource
  int subscribe(const fruexport::Cursor& from, fruexport::Cursor& now, std::string& error) override;
  int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) override;
  void unsubscribe() override;
  int snapshot(nlohmann::json& tree, std::string& error) override;
  int position(fruexport::Cursor& now, std::string& error) override;

  static constexpr std::size_t MAX_PER_POLL = 16;

 private:
  void post(nlohmann::json event);  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::string boot_;
  std::size_t ringSize_;
  std::deque<nlohmann::json> ring_;
  std::uint64_t seq_ = 0;
  std::uint64_t nextHandle_ = 100;
  std::map<int, std::uint64_t> units_;
  bool subscribed_ = false;
  std::uint64_t cursor_ = 0;  // the subscriber has everything up to here
  std::deque<nlohmann::json> notices_;
  std::uint64_t delivered_ = 0;
  std::uint64_t polls_ = 0;
  std::uint64_t subscribes_ = 0;
};

}  // namespace exporttest
