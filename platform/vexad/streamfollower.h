// A follower of vexad's event stream on its client door: one watcher, subscribed after a
// cursor, polled in batches, given back when done. The one client-side way to follow the
// stream, for every daemon that does (fruexport, fruhistd): the subscription's life, the
// "not subscribed" answer and the reaped-or-gone rule are here once.
//
// After a poll fails the watcher is taken for lost (vexad reaped it, stopped or is gone):
// the owner subscribes again with its own cursor, and the stream's cursors make that
// lossless. Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streampos.h"
#include "vexadclient.h"

namespace vexad {

class StreamFollower {
 public:
  // `doorPath` "" follows VEXAD_DOOR; `timeoutMs` 0 is the door's default.
  explicit StreamFollower(std::string doorPath = "", int timeoutMs = 0);
  // Gives the watcher back, if any.
  ~StreamFollower();
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;

  // Subscribes after `from` (replacing an earlier subscription): the events after it that
  // vexad's ring holds, then live, or one resync notice first (VexadClient::subscribe).
  // `now` gets vexad's boot and the last sequence number it had numbered. 0, or the
  // call's code with `error`.
  int subscribe(const Cursor& from, Cursor& now, std::string& error);
  // Waits up to `timeoutMs` for the next batch (at most MAX_EVENTS_PER_POLL elements,
  // oldest first). 0 (possibly with none), or non-zero with `error`: the subscription is
  // gone, the owner subscribes again.
  int poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error);
  // Ends the subscription, if any. Best effort: vexad reaps an idle watcher anyway.
  void unsubscribe();
  bool subscribed() const { return subscribed_; }

  // The door the stream is read from, for the owner's other calls (snapshot, status).
  const VexadClient& client() const { return client_; }

 private:
  VexadClient client_;
  bool subscribed_ = false;
  unsigned watcher_ = 0;
};

}  // namespace vexad
