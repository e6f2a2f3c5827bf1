#include "ackwindow.h"

namespace fruexport {

void AckWindow::push(int mid, std::optional<Cursor> position) {
  entries_.push_back(Entry{mid, std::move(position), false});
}

bool AckWindow::ack(int mid) {
  bool found = false;
  for (Entry& e : entries_) {
    if (e.mid == mid && !e.acked) {
      e.acked = true;
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Acks of QoS 1 come in order from one broker, but nothing here depends on it: the
  // cursor moves only over a prefix that is acknowledged throughout.
  bool moved = false;
  while (!entries_.empty() && entries_.front().acked) {
    if (entries_.front().position) {
      acked_ = std::move(entries_.front().position);
      moved = true;
    }
    entries_.pop_front();
  }
  return moved;
}

}  // namespace fruexport
