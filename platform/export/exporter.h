// fruexport's engine: reads one machine's event stream and publishes it to an MQTT
// broker at QoS 1, with a retained summary of the machine's units, resuming after a
// broker outage or a restart from the last position the broker acknowledged.
//
// Memory is bounded: at most `window` publications are in flight and at most one poll's
// events wait to be published; while the window is full or the broker is away the
// stream is not read at all (vexad keeps the events in its ring, and the resume cursor
// fetches them). A position moves into the state file only once the broker has
// acknowledged it and everything published before it, so a restart publishes again at
// most what was in flight: duplicates, recognisable by (boot, seq), never a gap.
//
// Not thread-safe: run() drives everything on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ackwindow.h"
#include "eventsource.h"
#include "mqttclient.h"
#include "rebuildfold.h"
#include "statefile.h"
#include "topics.h"
#include "unitmodel.h"

namespace fruexport {

// Publications in flight at most. vexad's ring must hold more events than this for an
// outage to be lossless, and does by far.
inline constexpr unsigned DEFAULT_WINDOW = 64;
inline constexpr unsigned MAX_WINDOW = 1024;

struct ExporterOptions {
  BrokerAddress broker;
  BrokerTls tls;                     // REQUIRES: not enabled for a Unix-socket broker
  std::string username;              // "" : none
  std::string password;              // with a username; never reported
  std::string machine;               // REQUIRES: checkMachineName() passes
  std::string topicPrefix = "tmv";   // REQUIRES: checkTopicPrefix() passes
  std::string statePath;             // "" : no state file (tests); a restart starts afresh
  std::string clientId;              // "" : "fruexport-<machine>"
  unsigned window = DEFAULT_WINDOW;  // 1..MAX_WINDOW
  int summaryIntervalMs = 1000;      // at most one summary per interval during a storm
  int keepaliveSeconds = 30;
  std::string metricsPath;  // "" : none; else replaced every metricsInterval
  std::chrono::milliseconds metricsInterval{15000};
};

// One peer's outage (the broker's, or vexad's stream): reported once however long it
// lasts, and tried again with delays that double from 0.1 s to 2 s, so an outage costs
// little and the log gets one line for it. Not thread-safe: the exporter's thread.
class Outage {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds RETRY_FIRST{100};
  static constexpr std::chrono::milliseconds RETRY_MAX{2000};

  // A failed try: `message` goes to `report` unless this outage has been reported
  // already, and the next try waits for the next delay.
  void failed(const std::function<void(const std::string&)>& report, const std::string& message);
  // A try that worked: true when an outage had been reported (the caller may say it ended).
  bool ended();
  // Whether the next try must wait still, and until when.
  bool waiting() const { return Clock::now() < due_; }
  Clock::time_point due() const { return due_; }

 private:
  bool reported_ = false;
  std::chrono::milliseconds delay_{0};
  Clock::time_point due_{};
};

class Exporter {
 public:
  // `report` receives every message for the operator. `source` must outlive the exporter.
  Exporter(ExporterOptions options, EventSource& source,
           std::function<void(const std::string&)> report);
  ~Exporter();

  // Reads the state file. 0, or -1 after reporting what is wrong with it.
  int start();
  // Runs until `stopRequested` returns true (checked at least every ~0.5 s), then drains
  // what is in flight (a few seconds at most), saves the cursor, publishes "offline" and
  // disconnects. 0; -1 when the final cursor could not be saved.
  int run(const std::function<bool()>& stopRequested);

  // For tests and logs.
  struct Stats {
    std::uint64_t published = 0;     // stream elements published (with duplicates)
    std::uint64_t acknowledged = 0;  // publications the broker acknowledged
    std::uint64_t summaries = 0;     // summaries published
    std::uint64_t records = 0;       // unit records and rebuild messages on their own topics
    std::uint64_t rebuilds = 0;      // rebuild messages
    std::uint64_t connects = 0;      // broker connections accepted
    std::uint64_t subscribes = 0;    // stream subscriptions
    std::uint64_t resyncs = 0;       // resync notices handled
    std::uint64_t lostEvents = 0;    // events the resyncs stood for, never published
    std::size_t maxInFlight = 0;     // the window's high-water mark
    std::size_t maxPending = 0;      // polled, not yet published, high-water mark
  };
  const Stats& stats() const { return stats_; }
  const std::optional<Cursor>& ackedCursor() const { return window_.acked(); }
  const Topics& topics() const { return topics_; }
  // The exporter's figures in the Prometheus text format, every sample labelled with the
  // machine (several exporters may share one textfile collector).
  std::string metricsText() const;

 private:
  using Clock = std::chrono::steady_clock;

  void dropBroker();
  void stepBroker();
  bool subscribe();
  // Whether `from` is of vexad's current boot but beyond its last event (a state file
  // copied from elsewhere, or restored from a backup of a later point): `now` gets vexad's
  // position then.
  bool positionIsLost(const Cursor& from, Cursor& now);
  void pollSource();
  void handle(const nlohmann::json& element);
  bool publish(const std::string& topic, const std::string& payload, bool retain,
               std::optional<Cursor> position);
  // -1: no summary to publish yet; else the milliseconds until one is due.
  int summaryDueInMs() const;
  void maybePublishSummary();
  void takeAcks();
  void saveCursor(bool force);
  void shutdown();
  // Records vexad's state ("serving", "stopped", "gone") and boot; a change is published
  // in the retained status at the next turn of the loop, and reported.
  void setVexad(const std::string& state, const std::string& boot);
  void maybePublishStatus();
  // A call on vexad failed with `rc`: records whether it stopped or is gone.
  void vexadDown(int rc);
  void maybeWriteMetrics(bool force);

  ExporterOptions options_;
  EventSource& source_;
  std::function<void(const std::string&)> report_;
  Topics topics_;
  AckWindow window_;
  UnitModel model_;
  RebuildFold fold_;
  bool badUnitNameReported_ = false;
  bool unreadableReported_ = false;  // one report per run: a newer vexad sends many
  std::unique_ptr<MqttClient> mqtt_;
  Stats stats_;

  // Where the next subscription starts: the acknowledged cursor after a broker loss, the
  // last published one after a loss of the stream alone.
  Cursor resumeFrom_;
  std::optional<Cursor> lastPublished_;  // on the current connection
  std::optional<Cursor> saved_;          // what the state file holds
  bool subscribed_ = false;
  bool bootRestartTried_ = false;  // a "boot" resync was answered by resuming at seq 0
  std::deque<nlohmann::json> pending_;
  bool moreWaiting_ = false;      // the last poll was a full batch: vexad holds more
  std::uint64_t catchUpSeq_ = 0;  // summaries wait until the replay reaches it
  std::string catchUpBoot_;
  bool summaryDirty_ = false;
  bool censusStale_ = false;   // what the tree holds changed since the model's snapshot
  bool censusFailed_ = false;  // the last snapshot for a summary failed (reported once)
  Clock::time_point censusStaleSince_{};
  bool summaryNow_ = false;  // a fresh model: publish it without waiting for the interval
  Clock::time_point lastSummary_{};
  Clock::time_point lastSave_{};
  Clock::time_point connectStarted_{};
  VexadLiveness vexad_;
  bool statusDirty_ = false;  // vexad_ changed since the last status published
  Clock::time_point lastMetrics_{};
  bool metricsFailed_ = false;       // the last write failed (reported once)
  std::optional<Cursor> vexadLast_;  // vexad's position when the metrics were last written
  std::string lastPublishedTime_;    // vexad's time of the last element published
  std::chrono::system_clock::time_point lastPublishedAt_{};
  Outage brokerOutage_;
  Outage streamOutage_;
};

}  // namespace fruexport
