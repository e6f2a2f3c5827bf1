// The history writer's stream source on vexad's client door (vexadclient.h). Not
// thread-safe: one owner.
#pragma once

#include "histwriter.h"
#include "vexadclient.h"

namespace tmv::history {

class VexadStream : public StreamSource {
 public:
  // `doorPath` "" follows VEXAD_DOOR; `timeoutMs` 0 is the door's default.
  explicit VexadStream(std::string doorPath = "", int timeoutMs = 0);
  ~VexadStream() override;

  int subscribe(const std::optional<Position>& after, std::string& error) override;
  int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) override;
  void unsubscribe() override;

 private:
  vexad::VexadClient client_;
  bool subscribed_ = false;
  unsigned watcher_ = 0;
};

}  // namespace tmv::history
