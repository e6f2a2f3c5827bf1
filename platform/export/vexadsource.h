// The exporter's event source on vexad's client door: the stream's one follower
// (streamfollower.h) with a resume cursor, the snapshot of "/frutree", and vexad's
// position. Not thread-safe: one owner.
#pragma once

#include <string>

#include "eventsource.h"
#include "streamfollower.h"

namespace fruexport {

// The snapshot of a sub-tree is read in pieces when it does not fit in one reply; the
// tree of this platform is a few levels deep, so this bound only stops a broken reply.
inline constexpr int MAX_SNAPSHOT_LEVELS = 32;

class VexadSource : public EventSource {
 public:
  // `doorPath` "" follows VEXAD_DOOR; `timeoutMs` 0 is the door's default.
  explicit VexadSource(std::string doorPath = "", int timeoutMs = 0);

  int subscribe(const Cursor& from, Cursor& now, std::string& error) override;
  int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) override;
  void unsubscribe() override;
  int snapshot(nlohmann::json& tree, std::string& error) override;
  int position(Cursor& now, std::string& error) override;
  // A clean stop of vexad removes its door file; a killed one leaves it behind.
  bool stoppedCleanly(int rc) const override;

 private:
  int snapshotWhole(const std::string& path, int level, nlohmann::json& out, std::string& error);

  vexad::StreamFollower follower_;
};

}  // namespace fruexport
