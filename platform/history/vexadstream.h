// The history writer's stream source on vexad's client door: the stream's one follower
// (streamfollower.h). Not thread-safe: one owner.
#pragma once

#include "histwriter.h"
#include "streamfollower.h"

namespace tmv::history {

class VexadStream : public StreamSource {
 public:
  // `doorPath` "" follows VEXAD_DOOR; `timeoutMs` 0 is the door's default.
  explicit VexadStream(std::string doorPath = "", int timeoutMs = 0);

  int subscribe(const std::optional<Position>& after, std::string& error) override;
  int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) override;
  void unsubscribe() override;

 private:
  vexad::StreamFollower follower_;
};

}  // namespace tmv::history
