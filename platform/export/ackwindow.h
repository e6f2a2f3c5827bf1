// The exporter's in-flight window: the messages published at QoS 1 and not yet
// acknowledged, in publication order, and the stream cursor up to which everything has
// been acknowledged. Bounded: the owner stops publishing while it is full. Not
// thread-safe: one owner.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "statefile.h"

namespace fruexport {

class AckWindow {
 public:
  // REQUIRES: limit >= 1.
  explicit AckWindow(std::size_t limit) : limit_(limit) {}

  bool full() const { return entries_.size() >= limit_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t limit() const { return limit_; }

  // Records a publication with message id `mid`; `position` is the stream cursor it
  // carries (an event or a notice), or none (a summary, a status, an element's earlier
  // copy). The owner stops publishing once full(); the copies of one element may take
  // the window past its limit by one.
  void push(int mid, std::optional<Cursor> position);
  // Marks `mid` acknowledged (an unknown id is ignored). True when acked() moved.
  bool ack(int mid);
  // The last position such that it and every publication before it are acknowledged;
  // none until one is.
  const std::optional<Cursor>& acked() const { return acked_; }
  // Forgets what is in flight (a lost connection); acked() stays.
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    int mid;
    std::optional<Cursor> position;
    bool acked;
  };
  std::size_t limit_;
  std::deque<Entry> entries_;
  std::optional<Cursor> acked_;
};

}  // namespace fruexport
