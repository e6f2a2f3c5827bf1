/*
 * Forwards the history writer's stream calls to one follower, converting only the start position;
 * return codes and error text pass through unchanged.
 */
#include "vexadstream.h"

#include "vexadproto.h"

namespace tmv::history {

// poll() hands back the follower's code untranslated, so the writer recognises an orderly end only
// while these two are equal.
static_assert(STREAM_ENDED == vexad::VEXAD_E_SHUTDOWN);
static_assert(MAX_BATCH_ELEMENTS == vexad::MAX_EVENTS_PER_POLL);

VexadStream::VexadStream(std::string doorPath, int timeoutMs)
    : follower_(std::move(doorPath), timeoutMs) {}

int VexadStream::subscribe(const std::optional<Position>& after, std::string& error) {
  // No position yet: from the first event of vexad's current boot.
  const vexad::Cursor from = after ? vexad::Cursor{after->boot, after->seq} : vexad::Cursor{};
  // Needed for the follower's call, then dropped: StreamSource has no parameter for it.
  vexad::Cursor now;
  return follower_.subscribe(from, now, error);
}

int VexadStream::poll(int timeoutMs, std::vector<nlohmann::json>& out, std::string& error) {
  return follower_.poll(timeoutMs, out, error);
}

void VexadStream::unsubscribe() {
  follower_.unsubscribe();
}

}  // namespace tmv::history
