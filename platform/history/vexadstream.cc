#include "vexadstream.h"

#include "vexadproto.h"

namespace tmv::history {

static_assert(STREAM_ENDED == vexad::VEXAD_E_SHUTDOWN);
static_assert(MAX_BATCH_ELEMENTS == vexad::MAX_EVENTS_PER_POLL);

VexadStream::VexadStream(std::string doorPath, int timeoutMs)
    : client_(std::move(doorPath), timeoutMs) {}

VexadStream::~VexadStream() {
  unsubscribe();
}

int VexadStream::subscribe(const std::optional<Position>& after, std::string& error) {
  unsubscribe();
  // No position yet: from the first event of vexad's current boot.
  const vexad::VexadClient::Cursor cursor =
      after ? vexad::VexadClient::Cursor{after->boot, after->seq} : vexad::VexadClient::Cursor{};
  vexad::VexadClient::Subscription sub;
  int rc = client_.subscribe(&cursor, sub, error);
  if (rc != 0) return rc;
  watcher_ = sub.watcher;
  subscribed_ = true;
  return 0;
}

int VexadStream::poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) {
  if (!subscribed_) {
    error = "not subscribed to vexad's events";
    return -1;
  }
  vexad::VexadClient::Events batch;
  int rc = client_.poll(watcher_, timeoutMs, batch, error);
  if (rc != 0) {
    subscribed_ = false;  // reaped, stopped or gone: the owner subscribes again
    return rc;
  }
  out = std::move(batch.events);
  return 0;
}

void VexadStream::unsubscribe() {
  if (!subscribed_) return;
  subscribed_ = false;
  std::string error;
  client_.unsubscribe(watcher_, error);  // best effort: an idle watcher is reaped anyway
}

}  // namespace tmv::history
