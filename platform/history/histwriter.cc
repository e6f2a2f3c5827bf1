#include "histwriter.h"

#include <algorithm>
#include <thread>

#include "streampos.h"

namespace tmv::history {
namespace {

using std::chrono::milliseconds;

milliseconds nextDelay(milliseconds d, milliseconds max) {
  return d.count() == 0 ? RETRY_FIRST : std::min(d * 2, max);
}

bool isResync(const nlohmann::json& e) {
  return e.is_object() && e.contains("notice");
}

std::string endedText(const Position& p) {
  return p.boot + " " + std::to_string(p.seq);
}

std::string gapText(const std::string& boot, std::uint64_t from, std::uint64_t to,
                    const std::string& reason) {
  return "events " + std::to_string(from) + ".." + std::to_string(to) + " of boot " + boot +
         " are no longer in vexad's ring (" + reason + "): a gap record marks them";
}

}  // namespace

HistoryWriter::HistoryWriter(HistoryStore& store, StreamSource& source,
                             std::function<void(const std::string&)> report)
    : store_(store), source_(source), report_(std::move(report)) {}

void HistoryWriter::run(const std::function<bool()>& stopRequested) {
  maybeTrim(/* force = */ true);
  while (!stopRequested()) step();
  if (!pending_.empty()) flush();  // what was handed out is stored before the stop
  if (subscribed_) source_.unsubscribe();
  subscribed_ = false;
}

void HistoryWriter::maybeTrim(bool force) {
  const auto now = Clock::now();
  if (!force && rowsSinceTrim_ < TRIM_EVERY_ROWS && now - lastTrim_ < TRIM_INTERVAL) return;
  lastTrim_ = now;
  rowsSinceTrim_ = 0;
  std::uint64_t deleted = 0;
  std::string error;
  if (store_.trim(nowMicros(), deleted, error) != 0) {
    report_(error + "; trying again later");
    return;
  }
  stats_.trimmed += deleted;
}

void HistoryWriter::step() {
  const auto now = Clock::now();
  if (now < due_) {
    // Waiting for a retry: in short slices, so that a stop is seen at once.
    std::this_thread::sleep_for(std::min(
        milliseconds(100), std::chrono::duration_cast<milliseconds>(due_ - now) + milliseconds(1)));
    return;
  }
  std::string error;
  if (!subscribed_) {
    std::optional<Position> after = resumeOverride_ ? resumeOverride_ : store_.last();
    if (source_.subscribe(after, error) != 0) {
      if (!streamReported_) report_(error + "; retrying");
      streamReported_ = true;
      due_ = Clock::now() + (streamDelay_ = nextDelay(streamDelay_, STREAM_RETRY_MAX));
      return;
    }
    if (streamReported_) report_("reading vexad's events again");
    streamReported_ = false;
    streamDelay_ = milliseconds(0);
    subscribed_ = true;
  }
  // While a batch gathers, vexad is left alone: a poll returns as soon as one event is
  // due, so polling through the window would cost a round trip per event or two. The
  // ring keeps what arrives meanwhile; the poll at the window's end takes it at once.
  if (!pending_.empty() && now < gatherUntil_) {
    std::this_thread::sleep_for(
        std::min(milliseconds(100),
                 std::chrono::duration_cast<milliseconds>(gatherUntil_ - now) + milliseconds(1)));
    return;
  }
  std::vector<nlohmann::json> got;
  int rc = source_.poll(pending_.empty() ? IDLE_POLL_MS : 0, got, error);
  for (auto& e : got) pending_.push_back(std::move(e));
  if (rc != 0) {
    // What was handed out before the stream ended or broke is stored first.
    if (!pending_.empty() && !flush()) return;
  }
  if (rc == STREAM_ENDED) {
    // vexad stopped in good order: the history holds the whole of its boot.
    subscribed_ = false;
    if (const auto& last = store_.last()) {
      std::string e2;
      if (store_.setMeta(META_ENDED, endedText(*last), e2) != 0) report_(e2);
    }
    report_("vexad stopped; waiting for it to come back");
    due_ = Clock::now() + (streamDelay_ = nextDelay(streamDelay_, STREAM_RETRY_MAX));
    return;
  }
  if (rc != 0) {
    subscribed_ = false;
    if (!streamReported_) report_(error + "; subscribing again");
    streamReported_ = true;
    due_ = Clock::now() + (streamDelay_ = nextDelay(streamDelay_, STREAM_RETRY_MAX));
    return;
  }
  if (pending_.empty()) {
    caughtUp_ = true;
    maybeTrim(/* force = */ false);
    return;
  }
  caughtUp_ = false;
  // The first elements of a burst open the window; a full poll, or the poll at the
  // window's end, is stored at once.
  if (pending_.size() == got.size() && got.size() < MAX_BATCH_ELEMENTS) {
    gatherUntil_ = Clock::now() + BATCH_PAUSE;
    return;
  }
  flush();
}

bool HistoryWriter::flush() {
  std::vector<nlohmann::json> got = std::move(pending_);
  pending_.clear();
  std::string error;
  // The rows of this batch, with the gap records its resync notices stand for.
  const std::int64_t t = nowMicros();
  std::vector<Row> rows;
  rows.reserve(got.size());
  std::optional<Position> at = store_.last();  // the history is complete to here
  std::optional<Position> endAccounted;        // a boot's end the batch accounts for
  bool resubscribe = false;
  std::uint64_t elements = 0, gaps = 0;
  std::vector<std::string> told;  // reported once the batch is stored
  // The batch's last row while it is a gap record of a resync notice: a loss right after
  // it, with no event between (the ring passed the writer again while the batch
  // gathered), is the same hole and widens that record instead of adding one.
  struct OpenGap {
    std::string boot, reason;
    std::uint64_t from = 0, to = 0;
  };
  std::optional<OpenGap> openGap;
  for (const auto& e : got) {
    if (isResync(e)) {
      const std::string boot = e.value("boot", "");
      const std::string reason = e.value("reason", "");
      const std::uint64_t n =
          e.contains("seq") && e["seq"].is_number_unsigned() ? e["seq"].get<std::uint64_t>() : 0;
      if (!vexad::isBootId(boot)) {
        report_("vexad sent a resync notice without a boot, ignoring it");
        continue;
      }
      if (reason == "boot") {
        if (at && at->boot != boot) {
          const std::optional<std::string> ended = store_.meta(META_ENDED);
          if (!(ended && *ended == endedText(*at))) {
            rows.push_back(gapRow(at->boot, at->seq + 1, std::nullopt, "boot", t));
            ++gaps;
            endAccounted = at;
          }
        }
        // The new boot from its first event, which the ring may still hold.
        resumeOverride_ = Position{boot, 0};
        resubscribe = true;
        report_("vexad has restarted (boot " + boot + "): reading the new boot from its start");
        break;
      }
      const std::uint64_t from = at && at->boot == boot ? at->seq + 1 : 1;
      if (n >= from && openGap && openGap->boot == boot && openGap->to + 1 == from) {
        openGap->to = n;
        rows.back() = gapRow(boot, openGap->from, n, openGap->reason, t);
        told.back() = gapText(boot, openGap->from, n, openGap->reason);
      } else if (n >= from) {
        rows.push_back(gapRow(boot, from, n, reason, t));
        ++gaps;
        told.push_back(gapText(boot, from, n, reason));
        openGap = OpenGap{boot, reason, from, n};
      }
      at = Position{boot, n};
      continue;
    }
    std::string why;
    std::optional<Row> r = rowOf(e, t, why);
    if (!r) {
      report_("vexad sent a stream element with " + why + ", ignoring it");
      continue;
    }
    at = Position{r->boot, *r->seq};
    rows.push_back(std::move(*r));
    openGap.reset();
    ++elements;
  }
  int rc = store_.append(rows, error);
  if (rc != 0) {
    // Nothing of the batch is stored: the next subscription reads it again from the ring
    // (or gets the resync notice that becomes its gap record).
    ++stats_.writeFailures;
    if (!writeReported_)
      report_(error +
              "; vexad keeps serving, and the history catches up from its ring once "
              "it can write again");
    writeReported_ = true;
    std::string ignored;
    store_.checkpoint(ignored);  // a full disk may get room back from the WAL
    source_.unsubscribe();
    subscribed_ = false;
    resumeOverride_.reset();
    due_ = Clock::now() + (writeDelay_ = nextDelay(writeDelay_, WRITE_RETRY_MAX));
    return false;
  }
  if (writeReported_) report_("the history is written again");
  for (const auto& m : told) report_(m);
  writeReported_ = false;
  writeDelay_ = milliseconds(0);
  if (endAccounted) {
    std::string e2;
    if (store_.setMeta(META_ENDED, endedText(*endAccounted), e2) != 0) report_(e2);
  }
  if (!rows.empty()) ++stats_.batches;
  if (const auto& last = store_.last()) storedThrough_ = last->seq;
  stats_.stored += elements;
  stats_.gaps += gaps;
  rowsSinceTrim_ += rows.size();
  if (resubscribe) {
    source_.unsubscribe();
    subscribed_ = false;
  } else {
    resumeOverride_.reset();
  }
  maybeTrim(/* force = */ false);
  return true;
}

}  // namespace tmv::history
