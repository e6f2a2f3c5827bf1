#include "exporter.h"

#include "AtomicFile.h"
#include "Rfc3339.h"
#include "metrics.h"
#include "streamelement.h"
#include "vexadproto.h"

#include <algorithm>
#include <thread>

namespace fruexport {
namespace {

using std::chrono::milliseconds;

// A broker that accepts the socket but never answers CONNECT is given up on after this.
constexpr milliseconds CONNACK_TIMEOUT{10000};
// An idle stream is polled this long, so a stop request is seen within it.
constexpr int IDLE_POLL_MS = 500;
// While acknowledgements are awaited the broker is waited on in slices this long.
constexpr int ACK_WAIT_MS = 20;
// The state file is rewritten at most this often while acknowledgements stream in (and
// once the stream is idle and everything acknowledged): each rewrite costs an fsync.
constexpr milliseconds SAVE_INTERVAL{250};
// While the exporter is behind its vexad, a summary's census waits at most this long for
// the backlog to be read (a snapshot of the whole tree per summary would slow the stream).
constexpr milliseconds CENSUS_MAX_DELAY{5000};
// At a stop, what is in flight gets this long to be acknowledged.
constexpr milliseconds DRAIN_LIMIT{2000};

}  // namespace

void Outage::failed(const std::function<void(const std::string&)>& report,
                    const std::string& message) {
  if (!reported_) report(message);
  reported_ = true;
  delay_ = delay_.count() == 0 ? RETRY_FIRST : std::min(delay_ * 2, RETRY_MAX);
  due_ = Clock::now() + delay_;
}

bool Outage::ended() {
  delay_ = milliseconds(0);
  due_ = Clock::time_point{};
  return std::exchange(reported_, false);
}

Exporter::Exporter(ExporterOptions options, EventSource& source,
                   std::function<void(const std::string&)> report)
    : options_(std::move(options)),
      source_(source),
      report_(std::move(report)),
      topics_(makeTopics(options_.topicPrefix, options_.machine)),
      window_(std::clamp(options_.window, 1u, MAX_WINDOW)) {
  if (options_.clientId.empty()) options_.clientId = "fruexport-" + options_.machine;
}

Exporter::~Exporter() = default;

int Exporter::start() {
  if (options_.statePath.empty()) return 0;
  SavedState s;
  std::string error;
  int rc = loadState(options_.statePath, s, error);
  if (rc < 0) {
    report_(error + "; remove it to start from vexad's first event");
    return -1;
  }
  if (rc > 0) {
    report_("no state file at " + options_.statePath + ": starting from vexad's first event");
    return 0;
  }
  if (s.machine != options_.machine) {
    report_("the state file " + options_.statePath + " is machine \"" + s.machine + "\"'s, not \"" +
            options_.machine + "\"'s: starting from vexad's first event");
    return 0;
  }
  resumeFrom_ = s.cursor;
  saved_ = s.cursor;
  report_("resuming after event " + std::to_string(s.cursor.seq) + " of boot " +
          (s.cursor.boot.empty() ? "(current)" : s.cursor.boot));
  return 0;
}

bool Exporter::publish(const std::string& topic, const std::string& payload, bool retain,
                       std::optional<Cursor> position) {
  int mid = 0;
  std::string error;
  if (mqtt_->publish(topic, payload, retain, mid, error) != 0) {
    if (!mqtt_->broken()) report_(error + ", dropping the message");
    return false;
  }
  window_.push(mid, std::move(position));
  stats_.maxInFlight = std::max(stats_.maxInFlight, window_.size());
  return true;
}

void Exporter::dropBroker() {
  if (mqtt_ == nullptr) return;
  mqtt_.reset();
  window_.clear();
  pending_.clear();
  fold_.discard();  // replayed from the acknowledged cursor, which is before its begin
  lastPublished_.reset();
  if (subscribed_) source_.unsubscribe();
  subscribed_ = false;
  bootRestartTried_ = false;  // a new boot is again read from its start, if need be
  // What the broker did not acknowledge is published again, from the stream's ring.
  if (window_.acked()) resumeFrom_ = *window_.acked();
}

// Connects, and waits for the broker's answer, without blocking the loop for long.
void Exporter::stepBroker() {
  if (mqtt_ != nullptr && mqtt_->broken()) {
    std::string reason = mqtt_->refusal();
    brokerOutage_.failed(
        report_, (reason.empty() ? "lost the broker at " + options_.broker.text() : reason) +
                     "; reconnecting");
    dropBroker();
  }
  const auto now = Clock::now();
  if (mqtt_ == nullptr) {
    if (brokerOutage_.waiting()) return;
    MqttClient::Options o;
    o.broker = options_.broker;
    o.tls = options_.tls;
    o.username = options_.username;
    o.password = options_.password;
    o.clientId = options_.clientId;
    o.keepaliveSeconds = options_.keepaliveSeconds;
    o.maxInflight = static_cast<unsigned>(window_.limit());
    o.willTopic = topics_.status;
    o.willPayload = statusPayload(options_.machine, /* online = */ false, nullptr,
                                  /* will = */ true);
    mqtt_ = std::make_unique<MqttClient>(std::move(o));
    std::string error;
    if (mqtt_->connect(error) != 0) {
      brokerOutage_.failed(report_, error + "; retrying");
      mqtt_.reset();
      return;
    }
    connectStarted_ = now;
  }
  if (mqtt_->connected()) return;
  std::string error;
  mqtt_->loop(ACK_WAIT_MS, error);
  if (mqtt_->broken()) return;  // reported and dropped at the next step
  if (!mqtt_->connected()) {
    if (Clock::now() - connectStarted_ > CONNACK_TIMEOUT) {
      brokerOutage_.failed(
          report_, "the broker at " + options_.broker.text() + " did not answer; reconnecting");
      dropBroker();
    }
    return;
  }
  ++stats_.connects;
  (void)brokerOutage_.ended();  // "connected" below says it
  report_("connected to the broker at " + options_.broker.text() + ", publishing on " +
          options_.topicPrefix + "/" + options_.machine + "/");
  if (publish(topics_.status, statusPayload(options_.machine, /* online = */ true, &vexad_),
              /* retain = */ true, std::nullopt))
    statusDirty_ = false;
}

void Exporter::setVexad(const std::string& state, const std::string& boot) {
  const std::string newBoot = boot.empty() ? vexad_.boot : boot;
  if (state == vexad_.state && newBoot == vexad_.boot) return;
  if (state == "serving" && !vexad_.boot.empty() && newBoot != vexad_.boot)
    report_("vexad has restarted: boot " + newBoot + " (was " + vexad_.boot + ")");
  else if (state != "serving" && vexad_.state == "serving")
    report_(state == "stopped" ? "vexad has stopped" : "vexad is gone (its door does not answer)");
  vexad_.state = state;
  vexad_.boot = newBoot;
  vexad_.since = nowRfc3339();
  statusDirty_ = true;
}

void Exporter::vexadDown(int rc) {
  // A clean stop removes the door file, a kill leaves it: "gone" may turn out to be
  // "stopped" once the file has gone (a call can fail while vexad is still closing its
  // door), but a vexad that stopped cleanly is not "gone" until it serves again.
  if (source_.stoppedCleanly(rc))
    setVexad("stopped", "");
  else if (vexad_.state != "stopped")
    setVexad("gone", "");
}

void Exporter::maybePublishStatus() {
  if (!statusDirty_ || mqtt_ == nullptr || !mqtt_->connected() || window_.full()) return;
  if (publish(topics_.status, statusPayload(options_.machine, /* online = */ true, &vexad_),
              /* retain = */ true, std::nullopt))
    statusDirty_ = false;
}

bool Exporter::subscribe() {
  if (streamOutage_.waiting()) return false;
  std::string error;
  Cursor current;
  Cursor from = lastPublished_ ? *lastPublished_ : resumeFrom_;
  nlohmann::json tree;
  int rc = source_.subscribe(from, current, error);
  if (rc != 0 && positionIsLost(from, current)) {
    // vexad refuses such a cursor every time: it is a lost position, like one its ring
    // has passed. One resync notice stands for whatever it covered, a summary from a
    // fresh snapshot follows, then the events after vexad's last one.
    report_("the saved position, event " + std::to_string(from.seq) + " of boot " + from.boot +
            ", is beyond vexad's last event " + std::to_string(current.seq) +
            ": starting again from there with a fresh summary");
    lastPublished_.reset();
    resumeFrom_ = from = current;
    pending_.push_front(nlohmann::json{
        {"notice", "resync"}, {"boot", current.boot}, {"seq", current.seq}, {"reason", "lost"}});
    rc = source_.subscribe(from, current, error);
  }
  // The model starts from a snapshot taken after the subscription; the replay of the
  // events after `from` brings it back to the tree wherever the snapshot was ahead.
  if (rc == 0 && (rc = source_.snapshot(tree, error)) != 0) source_.unsubscribe();
  Cursor caughtUp = current;
  if (rc == 0 && source_.position(caughtUp, error) != 0) caughtUp = current;
  if (rc != 0) {
    vexadDown(rc);
    streamOutage_.failed(report_, error + "; retrying");
    return false;
  }
  setVexad("serving", current.boot);
  if (streamOutage_.ended()) report_("reading vexad's events again");
  ++stats_.subscribes;
  subscribed_ = true;
  model_.reset(tree);
  censusStale_ = false;
  censusStaleSince_ = Clock::time_point{};
  summaryDirty_ = summaryNow_ = true;
  catchUpBoot_ = caughtUp.boot;
  catchUpSeq_ = caughtUp.seq;
  // Until an element arrives, the summary is at the subscription's position.
  if (!lastPublished_) lastPublished_ = from.boot.empty() ? Cursor{current.boot, from.seq} : from;
  return true;
}

bool Exporter::positionIsLost(const Cursor& from, Cursor& now) {
  std::string error;
  return !from.boot.empty() && source_.position(now, error) == 0 && now.boot == from.boot &&
         from.seq > now.seq;
}

void Exporter::pollSource() {
  std::vector<nlohmann::json> got;
  std::string error;
  // Waiting on the stream is fine while nothing is in flight; a summary that is due soon
  // shortens the wait.
  int timeout = 0;
  if (window_.empty()) {
    const int due = summaryDueInMs();
    timeout = due < 0 ? IDLE_POLL_MS : std::min(due, IDLE_POLL_MS);
  }
  if (int rc = source_.poll(timeout, got, error); rc != 0) {
    vexadDown(rc);
    streamOutage_.failed(report_, error + "; subscribing again");
    subscribed_ = false;
    pending_.clear();
    moreWaiting_ = false;
    return;
  }
  // A full batch says that vexad holds more: read on without waiting on the broker.
  // (A poll cut short by its byte bound is not recognised: the wait below then costs one
  // round trip, no event.)
  moreWaiting_ = got.size() >= vexad::MAX_EVENTS_PER_POLL;
  for (auto& e : got) pending_.push_back(std::move(e));
  stats_.maxPending = std::max(stats_.maxPending, pending_.size());
  // Nothing more to read and nothing in flight: the cursor is final for now.
  if (got.empty() && window_.empty()) saveCursor(/* force = */ true);
}

void Exporter::handle(const nlohmann::json& element) {
  vexad::StreamElement e;
  std::string why;
  if (!vexad::decodeStreamElement(element, e, why)) {
    // An element this exporter cannot read (a newer vexad's, or a broken one) still has
    // its place in the stream when it has a position: it goes out on the events topic,
    // so that the stream stays complete, and nowhere else.
    auto seq = element.is_object() ? element.find("seq") : element.end();
    auto boot = element.is_object() ? element.find("boot") : element.end();
    const bool placed = element.is_object() && seq != element.end() && seq->is_number_unsigned() &&
                        boot != element.end() && boot->is_string() &&
                        vexad::isBootId(boot->get<std::string>());
    if (!unreadableReported_)
      report_(
          "vexad sent a stream element that cannot be read (" + why + "), " +
          (placed ? "publishing it on the events topic only: " : "ignoring it: ") +
          element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 200));
    unreadableReported_ = true;
    if (!placed) return;
    e.kind = vexad::StreamElement::Kind::TreeEvent;  // published as it stands, modelled not
    e.at = Cursor{boot->get<std::string>(), seq->get<std::uint64_t>()};
    e.name.clear();
  }
  const Cursor& at = e.at;
  if (e.kind == vexad::StreamElement::Kind::Resync && !vexad::isBootId(at.boot)) {
    // A cursor of it could never be resumed from: vexad refuses a malformed boot.
    report_("vexad sent a resync notice with a malformed boot id, ignoring it");
    return;
  }
  if (e.kind == vexad::StreamElement::Kind::Resync) {
    fold_.discard();  // its records are among those the notice stands for
    const std::string& reason = e.reason;
    // vexad restarted while we were away: its new boot is read from its first event, if
    // the ring still holds it; only when it does not does the summary stand in for it.
    if (reason == "boot" && !bootRestartTried_) {
      bootRestartTried_ = true;
      report_("reading boot " + at.boot + " from its first event");
      source_.unsubscribe();
      subscribed_ = false;
      pending_.clear();
      lastPublished_ = Cursor{at.boot, 0};
      return;
    }
    ++stats_.resyncs;
    // What the notice stands for and was never published: from the last event published
    // of its boot (or the boot's start) to the notice's seq.
    const std::uint64_t from =
        lastPublished_ && lastPublished_->boot == at.boot ? lastPublished_->seq : 0;
    if (reason != "lost" && at.seq > from) {
      stats_.lostEvents += at.seq - from;
      vexad_.lost += at.seq - from;
      statusDirty_ = true;
    }
    report_("resync (" + reason + ") at event " + std::to_string(at.seq) +
            ": publishing a fresh summary");
    nlohmann::json tree;
    std::string error;
    if (source_.snapshot(tree, error) != 0) {
      report_(error + "; subscribing again");
      source_.unsubscribe();
      subscribed_ = false;
      pending_.clear();
      return;
    }
    model_.reset(tree);
    censusStale_ = false;
    censusStaleSince_ = Clock::time_point{};
    if (!publish(topics_.events, eventPayload(options_.machine, element), false, at)) return;
    lastPublished_ = at;
    catchUpBoot_ = at.boot;
    catchUpSeq_ = at.seq;
    summaryDirty_ = summaryNow_ = true;
    return;
  }
  bootRestartTried_ = false;
  if (lastPublished_ && lastPublished_->boot == at.boot && at.seq <= lastPublished_->seq)
    return;  // already published on this connection
  if (fold_.open() && fold_.boot() != at.boot) fold_.discard();  // its vexad died in it

  // Every element goes out on the events topic; a unit record also on its unit's topic,
  // unless a rebuild folds it; a rebuild's end as the rebuild's one message. The position
  // rides on the element's last publication (the window moves the cursor only over a
  // prefix acknowledged throughout), and waits while a fold is open: a restart inside a
  // rebuild publishes it again from its begin, so that its message is never lost.
  using Kind = vexad::StreamElement::Kind;
  std::string second, secondTopic;
  if (e.kind == Kind::RebuildBegin) {
    fold_.begin(e);
  } else if (e.kind == Kind::Unit && !fold_.absorb(e)) {
    secondTopic = unitTopic(topics_, e.unit);
    if (secondTopic == topics_.units && !badUnitNameReported_) {
      badUnitNameReported_ = true;
      report_("vexad named a unit \"" + e.unit.substr(0, 100) +
              "\" that cannot be a topic: its records go to " + topics_.units);
    }
    second = eventPayload(options_.machine, element);
  } else if (e.kind == Kind::RebuildEnd) {
    secondTopic = topics_.rebuild;
    second = fold_.end(e, options_.machine);
    ++stats_.rebuilds;
  }
  const std::optional<Cursor> position = fold_.open() ? std::nullopt : std::optional<Cursor>(at);
  if (!publish(topics_.events, eventPayload(options_.machine, element), false,
               second.empty() ? position : std::nullopt))
    return;
  if (!second.empty()) {
    if (!publish(secondTopic, second, false, position)) return;
    ++stats_.records;
  }
  ++stats_.published;
  lastPublished_ = at;
  lastPublishedTime_ = e.time;
  lastPublishedAt_ = std::chrono::system_clock::now();
  switch (model_.apply(e)) {
    case UnitModel::Effect::NONE:
      break;
    case UnitModel::Effect::NEEDS_CENSUS:
      censusStale_ = true;
      [[fallthrough]];
    case UnitModel::Effect::CHANGED:
      summaryDirty_ = true;
      break;
  }
}

int Exporter::summaryDueInMs() const {
  if (!summaryDirty_ || !lastPublished_) return -1;
  // A summary built on a snapshot speaks for the tree only once the replay has caught up.
  if (lastPublished_->boot != catchUpBoot_ || lastPublished_->seq < catchUpSeq_) return -1;
  if (summaryNow_) return 0;
  const auto left = milliseconds(options_.summaryIntervalMs) -
                    std::chrono::duration_cast<milliseconds>(Clock::now() - lastSummary_);
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

void Exporter::maybePublishSummary() {
  if (mqtt_ == nullptr || !mqtt_->connected() || window_.full() || summaryDueInMs() != 0) return;
  const auto now = Clock::now();
  // What the tree holds changed: the units and modules are counted again from a fresh
  // snapshot, once per summary however many changes came. While the exporter is behind
  // its vexad (a storm) a snapshot would cost the stream a door call of the whole tree
  // per summary: the summaries then carry the rows as the records changed them, and the
  // census is taken once the backlog is read, or CENSUS_MAX_DELAY after it went stale.
  if (censusStale_ && censusStaleSince_ == Clock::time_point{}) censusStaleSince_ = now;
  const bool behind = moreWaiting_ || !pending_.empty();
  if (censusStale_ && (!behind || now - censusStaleSince_ >= CENSUS_MAX_DELAY)) {
    nlohmann::json tree;
    std::string error;
    if (source_.snapshot(tree, error) != 0) {
      if (!censusFailed_) report_(error + "; the summary waits for the next snapshot");
      censusFailed_ = true;
      lastSummary_ = now;  // tried again after the interval, not in a tight loop
      summaryNow_ = false;
      return;
    }
    if (std::exchange(censusFailed_, false)) report_("the summary is up to date again");
    model_.reset(tree);
    censusStale_ = false;
    censusStaleSince_ = Clock::time_point{};
  }
  if (!publish(topics_.summary, model_.summaryPayload(options_.machine, *lastPublished_),
               /* retain = */ true, std::nullopt))
    return;
  ++stats_.summaries;
  summaryDirty_ = false;
  summaryNow_ = false;
  lastSummary_ = now;
}

void Exporter::takeAcks() {
  if (mqtt_ == nullptr) return;
  for (int mid : mqtt_->takeAcked()) {
    window_.ack(mid);
    ++stats_.acknowledged;
  }
}

std::string Exporter::metricsText() const {
  tmv::metrics::Registry r;
  const tmv::metrics::Labels m = {{"machine", options_.machine}};
  auto counter = [&](const char* name, const char* help, std::uint64_t v) {
    r.counter(name, help, static_cast<double>(v), m);
  };
  auto gauge = [&](const char* name, const char* help, double v) { r.gauge(name, help, v, m); };
  counter("fruexport_published_total",
          "Stream elements published (duplicates after a loss included)", stats_.published);
  counter("fruexport_acknowledged_total", "Publications the broker acknowledged",
          stats_.acknowledged);
  counter("fruexport_summaries_total", "Summaries published", stats_.summaries);
  counter("fruexport_broker_connects_total", "Connections the broker accepted", stats_.connects);
  counter("fruexport_broker_reconnects_total",
          "Connections the broker accepted after the first (each follows a lost one)",
          stats_.connects > 0 ? stats_.connects - 1 : 0);
  counter("fruexport_records_total",
          "Unit records and rebuild messages published on their own topics", stats_.records);
  counter("fruexport_rebuilds_total", "Rebuild messages published", stats_.rebuilds);
  counter("fruexport_subscribes_total", "Subscriptions to vexad's stream", stats_.subscribes);
  counter("fruexport_resyncs_total", "Resync notices handled", stats_.resyncs);
  counter("fruexport_lost_events_total",
          "Events of vexad's stream never published because a resync stood for them",
          stats_.lostEvents);
  gauge("fruexport_in_flight", "Publications sent and not yet acknowledged",
        static_cast<double>(window_.size()));
  gauge("fruexport_broker_connected", "1 while connected to the broker",
        mqtt_ != nullptr && mqtt_->connected() ? 1 : 0);
  gauge("fruexport_vexad_serving", "1 while vexad's stream is read", vexad_.state == "serving");
  gauge("fruexport_acknowledged_seq",
        "Sequence number of the last event acknowledged with everything before it",
        window_.acked() ? static_cast<double>(window_.acked()->seq) : 0);
  // How far behind vexad the exporter is: the events vexad has numbered and the broker has
  // not acknowledged (of the same boot), and how long the last element published had
  // waited since vexad posted it.
  if (vexadLast_ && window_.acked() && window_.acked()->boot == vexadLast_->boot)
    gauge("fruexport_lag_events",
          "Events vexad has numbered that the broker has not acknowledged yet",
          static_cast<double>(
              vexadLast_->seq > window_.acked()->seq ? vexadLast_->seq - window_.acked()->seq : 0));
  if (const std::optional<std::int64_t> posted = tmv::parseRfc3339(lastPublishedTime_)) {
    const std::int64_t published =
        std::chrono::duration_cast<std::chrono::microseconds>(lastPublishedAt_.time_since_epoch())
            .count();
    gauge("fruexport_last_event_delay_seconds",
          "Time from vexad's post of the last element published to its publication",
          static_cast<double>(std::max<std::int64_t>(0, published - *posted)) / 1e6);
  }
  gauge("fruexport_process_resident_memory_bytes", "Resident memory of fruexport",
        static_cast<double>(tmv::metrics::residentBytes()));
  gauge("fruexport_process_threads", "Threads of fruexport",
        static_cast<double>(tmv::metrics::threadCount()));
  return r.prometheusText();
}

void Exporter::maybeWriteMetrics(bool force) {
  if (options_.metricsPath.empty()) return;
  const auto now = Clock::now();
  if (!force && now - lastMetrics_ < options_.metricsInterval) return;
  lastMetrics_ = now;
  // vexad's position for the lag: one status call per file written.
  Cursor position;
  std::string error;
  if (vexad_.state == "serving" && source_.position(position, error) == 0) vexadLast_ = position;
  const std::string err =
      tmv::replaceFile(options_.metricsPath, metricsText(), 0644, tmv::Durability::VOLATILE);
  if (!err.empty() && !metricsFailed_) report_(err + " (the metrics file is not updated)");
  if (err.empty() && metricsFailed_)
    report_("metrics file " + options_.metricsPath + " written again");
  metricsFailed_ = !err.empty();
}

void Exporter::saveCursor(bool force) {
  const std::optional<Cursor>& acked = window_.acked();
  if (options_.statePath.empty() || !acked || (saved_ && *saved_ == *acked)) return;
  const auto now = Clock::now();
  if (!force && now - lastSave_ < SAVE_INTERVAL) return;
  std::string error;
  if (saveState(options_.statePath, SavedState{options_.machine, *acked}, error) != 0) {
    report_(error + "; the exporter will publish again from an older position");
    lastSave_ = now;  // not retried in a tight loop
    return;
  }
  saved_ = *acked;
  lastSave_ = now;
}

int Exporter::run(const std::function<bool()>& stopRequested) {
  while (!stopRequested()) {
    if (mqtt_ == nullptr || mqtt_->broken() || !mqtt_->connected()) {
      stepBroker();
      if (mqtt_ == nullptr) {
        // Waiting for the next attempt: nothing else can move meanwhile.
        std::this_thread::sleep_for(std::min(
            milliseconds(100), std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(
                                                             brokerOutage_.due() - Clock::now()))));
      }
      continue;
    }
    if (!subscribed_) subscribe();
    if (subscribed_ && pending_.empty() && !window_.full()) pollSource();
    while (!pending_.empty() && !window_.full() && mqtt_->connected()) {
      nlohmann::json e = std::move(pending_.front());
      pending_.pop_front();
      handle(e);
      if (mqtt_->broken()) break;
    }
    maybePublishSummary();
    maybePublishStatus();
    // Wait on the broker when nothing else can be done: the window is full, the stream
    // is away, or acknowledgements are all that is left (the last poll emptied vexad's
    // backlog). While vexad holds more, the next batch is read at once: waiting here for
    // an acknowledgement each turn would cap the exporter at one batch per round trip.
    const bool wait =
        window_.full() || !subscribed_ || (pending_.empty() && !window_.empty() && !moreWaiting_);
    std::string error;
    mqtt_->loop(wait ? ACK_WAIT_MS : 0, error);
    takeAcks();
    saveCursor(/* force = */ false);
    maybeWriteMetrics(/* force = */ false);
  }
  shutdown();
  maybeWriteMetrics(/* force = */ true);
  return saved_ == window_.acked() || !window_.acked() || options_.statePath.empty() ? 0 : -1;
}

void Exporter::shutdown() {
  if (subscribed_) source_.unsubscribe();
  subscribed_ = false;
  if (mqtt_ != nullptr && mqtt_->connected()) {
    const auto deadline = Clock::now() + DRAIN_LIMIT;
    std::string error;
    while (!window_.empty() && Clock::now() < deadline && mqtt_->loop(ACK_WAIT_MS, error) == 0)
      takeAcks();
    saveCursor(/* force = */ true);
    if (publish(topics_.status, statusPayload(options_.machine, /* online = */ false, &vexad_),
                /* retain = */ true, std::nullopt)) {
      while (!window_.empty() && Clock::now() < deadline && mqtt_->loop(ACK_WAIT_MS, error) == 0)
        takeAcks();
    }
    mqtt_->disconnect();
  }
  saveCursor(/* force = */ true);
  mqtt_.reset();
}

}  // namespace fruexport
