/*
 * Keeps one watcher on vexad's door, with subscribed_ telling whether watcher_ may be used. A
 * successful subscribe() sets it; unsubscribe() or a failed poll() clears it, and poll() then
 * refuses until the next subscribe().
 */
#include "streamfollower.h"

namespace vexad {

StreamFollower::StreamFollower(std::string doorPath, int timeoutMs)
    : client_(std::move(doorPath), timeoutMs) {}

StreamFollower::~StreamFollower() {
  unsubscribe();
}

int StreamFollower::subscribe(const Cursor& from, Cursor& now, std::string& error) {
  // The old watcher goes first, so a failure below leaves the follower unsubscribed.
  unsubscribe();
  VexadClient::Subscription sub;
  if (int rc = client_.subscribe(&from, sub, error); rc != 0) return rc;
  watcher_ = sub.watcher;
  subscribed_ = true;
  now = Cursor{sub.boot, sub.lastSeq};
  return 0;
}

int StreamFollower::poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) {
  if (!subscribed_) {
    error = "not subscribed to vexad's events";
    return -1;
  }
  VexadClient::Events batch;
  if (int rc = client_.poll(watcher_, timeoutMs, batch, error); rc != 0) {
    subscribed_ = false;  // reaped, stopped or gone: the owner subscribes again
    return rc;
  }
  out = std::move(batch.events);
  return 0;
}

void StreamFollower::unsubscribe() {
  if (!subscribed_) return;
  // Cleared whatever the call below returns, so a watcher is given back at most once.
  subscribed_ = false;
  std::string error;
  client_.unsubscribe(watcher_, error);
}

}  // namespace vexad
