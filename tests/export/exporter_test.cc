// The exporter against a real Mosquitto broker, fed by a test stream with vexad's
// contract: order and completeness across a broker restart, the bounded window while the
// broker does not answer, the resume from the state file, resync and a new boot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PromText.h"
#include "broker.h"
#include "exporter.h"
#include "ringsource.h"

namespace exporttest {
namespace {

using fruexport::Cursor;
using nlohmann::json;

const std::string BOOT_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string BOOT_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// One exporter on its own thread, with its reports recorded.
class Running {
 public:
  Running(RingSource& source, fruexport::ExporterOptions options)
      : exporter_(std::move(options), source, [this](const std::string& m) {
          std::lock_guard<std::mutex> lock(mutex_);
          log_.push_back(m);
        }) {}
  ~Running() { stop(); }
  bool start() {
    if (exporter_.start() != 0) return false;
    thread_ = std::thread([this] { rc_ = exporter_.run([this] { return stop_.load(); }); });
    return true;
  }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  bool logged(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& l : log_) out += "    " + l + "\n";
    return out;
  }
  // REQUIRES: stopped.
  const fruexport::Exporter& exporter() const { return exporter_; }

 private:
  fruexport::Exporter exporter_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int rc_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (brokerPath().empty()) GTEST_SKIP() << "no mosquitto broker installed";
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    sub = std::make_unique<Subscriber>(broker.socketPath(), "test-sub",
                                       std::vector<std::string>{"tmv/#"});
    ASSERT_TRUE(sub->start(error)) << error;
  }
  fruexport::ExporterOptions options(unsigned window = 8) {
    fruexport::ExporterOptions o;
    o.broker = fruexport::BrokerAddress{broker.socketPath(), 0};
    o.machine = "m1";
    o.statePath = dir / "m1.state";
    o.window = window;
    o.summaryIntervalMs = 50;
    return o;
  }
  // Waits until the subscriber has every event 1..last of `boot`.
  bool haveAll(const std::string& boot, std::uint64_t last) {
    return sub->waitForEvents("tmv/m1/events", boot, last);
  }
  bool summaryAt(std::uint64_t seq) {
    return sub->waitFor([&](const std::vector<Message>& ms) {
      json s = lastOn(ms, "tmv/m1/summary");
      return s.is_object() && s.value("seq", 0u) >= seq;
    });
  }
  // The events of boot `boot` are exactly 1..last, each once and in order.
  void expectComplete(const std::string& boot, std::uint64_t last) {
    MachineEvents got = eventsOf(sub->messages(), "tmv/m1/events");
    EXPECT_EQ(got.outOfOrder, 0u);
    std::uint64_t want = 1;
    for (const json& e : got.events) {
      if (e.value("boot", "") != boot) continue;
      ASSERT_EQ(e["seq"].get<std::uint64_t>(), want) << "a gap or a reordering";
      EXPECT_EQ(e["schema"], fruexport::SCHEMA_VERSION);
      EXPECT_EQ(e["machine"], "m1");
      ++want;
    }
    EXPECT_EQ(want - 1, last);
  }
  std::set<std::string> summaryPaths() {
    std::set<std::string> out;
    json s = lastOn(sub->messages(), "tmv/m1/summary");
    for (const json& u : s["units"]) out.insert(u["path"].get<std::string>());
    return out;
  }
  static std::set<std::string> sourcePaths(const RingSource& src) {
    std::set<std::string> out;
    for (const auto& [slot, h] : src.units())
      out.insert("/frutree/chassis/S" + std::to_string(slot) + "/board");
    return out;
  }

  tmvtest::TempDir dir{"export"};
  Broker broker;
  std::unique_ptr<Subscriber> sub;
};

// A storm with the broker restarted in the middle: every event arrives, in order, the
// duplicates only ever repeat a (boot, seq), and nothing was read while the broker was away.
TEST_F(ExporterTest, BrokerRestartInAStormLosesNothing) {
  RingSource src(BOOT_A, 100000);
  for (int i = 0; i < 20; ++i) src.insert(i);
  Running run(src, options());
  ASSERT_TRUE(run.start());
  for (int round = 0; round < 300; ++round) {
    src.remove(round % 20);
    src.insert(round % 20);
    if (round == 150) {
      // The broker goes while the exporter is in the middle of the backlog.
      ASSERT_TRUE(sub->waitForEvents("tmv/m1/events", BOOT_A, 100)) << run.log();
      std::string error;
      ASSERT_TRUE(broker.stop(error)) << error;
      ASSERT_TRUE(e2e::waitFor([&] { return !src.subscribed(); })) << run.log();
      // Stopped reading: no poll comes while the broker is away, however many events wait.
      const std::uint64_t polls = src.polls();
      for (int i = 0; i < 100; ++i) src.insert(100 + i);
      EXPECT_FALSE(e2e::waitFor([&] { return src.polls() > polls || src.subscribed(); },
                                std::chrono::milliseconds(300)));
      ASSERT_TRUE(broker.start(error)) << error;
    }
  }
  const std::uint64_t last = src.lastSeq();
  ASSERT_TRUE(haveAll(BOOT_A, last)) << run.log();
  ASSERT_TRUE(summaryAt(last)) << run.log();
  EXPECT_EQ(run.stop(), 0);
  expectComplete(BOOT_A, last);
  EXPECT_EQ(summaryPaths(), sourcePaths(src));
  EXPECT_GE(run.exporter().stats().connects, 2u) << run.log();
  EXPECT_LE(run.exporter().stats().maxInFlight, 8u);
  EXPECT_LE(run.exporter().stats().maxPending, RingSource::MAX_PER_POLL);
  fruexport::SavedState saved;
  std::string error;
  ASSERT_EQ(fruexport::loadState(dir / "m1.state", saved, error), 0) << error;
  EXPECT_EQ(saved.cursor, (Cursor{BOOT_A, last})) << "a clean stop saves the last acked event";
  json status = lastOn(sub->messages(), "tmv/m1/status");
  EXPECT_EQ(status["state"], "offline");
}

// A broker that takes the connection but answers nothing: the window fills and the
// exporter stops reading; once it answers, everything follows.
TEST_F(ExporterTest, UnansweredBrokerStopsTheReading) {
  RingSource src(BOOT_A, 100000);
  Running run(src, options(/* window = */ 4));
  ASSERT_TRUE(run.start());
  src.insert(0);
  ASSERT_TRUE(haveAll(BOOT_A, 1)) << run.log();
  broker.freeze();
  for (int i = 1; i <= 500; ++i) src.insert(i);
  // It reads the window's worth, then no more.
  ASSERT_TRUE(e2e::waitFor([&] { return src.delivered() >= 2; }));
  const std::uint64_t before = src.delivered();
  EXPECT_FALSE(e2e::waitFor([&] { return src.delivered() > before + 4 + RingSource::MAX_PER_POLL; },
                            std::chrono::milliseconds(300)))
      << "read " << src.delivered() << " events with the broker silent";
  broker.thaw();
  ASSERT_TRUE(haveAll(BOOT_A, 501)) << run.log();
  EXPECT_EQ(run.stop(), 0);
  expectComplete(BOOT_A, 501);
  EXPECT_LE(run.exporter().stats().maxInFlight, 4u);
}

// An outage longer than the stream's ring holds: a resync notice (one per overflow of the
// ring), a summary that stands for what was missed, and the events after it; memory stays
// at the window.
TEST_F(ExporterTest, OutageLongerThanTheRingEndsInAResync) {
  RingSource src(BOOT_A, 20);
  Running run(src, options(/* window = */ 4));
  ASSERT_TRUE(run.start());
  src.insert(0);
  ASSERT_TRUE(haveAll(BOOT_A, 1)) << run.log();
  broker.freeze();
  for (int i = 1; i <= 100; ++i) src.insert(i);
  broker.thaw();
  ASSERT_TRUE(summaryAt(101)) << run.log();
  src.remove(7);
  ASSERT_TRUE(haveAll(BOOT_A, 2)) << run.log();
  ASSERT_TRUE(summaryAt(102)) << run.log();
  EXPECT_EQ(run.stop(), 0);
  MachineEvents got = eventsOf(sub->messages(), "tmv/m1/events");
  EXPECT_GE(got.notices, 1u) << run.log();
  EXPECT_EQ(got.outOfOrder, 0u);
  EXPECT_EQ(got.events.back()["seq"], 102);
  EXPECT_EQ(summaryPaths(), sourcePaths(src));
  EXPECT_LE(run.exporter().stats().maxInFlight, 4u);
  // The loss is counted, exactly: every event was either published or stood for by a
  // resync; the machine's retained status and the metrics say the same number.
  const std::uint64_t lost = run.exporter().stats().lostEvents;
  EXPECT_EQ(lost + got.events.size(), 102u);
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    json st = lastOn(ms, "tmv/m1/status");
    return st.is_object() && st.contains("vexad") && st["vexad"]["lost_events"] == lost;
  })) << lastOn(sub->messages(), "tmv/m1/status").dump()
      << " lost " << lost;
  EXPECT_EQ(tmvtest::sampleValue(run.exporter().metricsText(),
                                 "fruexport_lost_events_total{machine=\"m1\"}"),
            static_cast<double>(lost));
}

// A restarted exporter resumes after the last acknowledged event: no gap, and after a
// clean stop no duplicate either.
TEST_F(ExporterTest, RestartResumesFromTheStateFile) {
  RingSource src(BOOT_A, 100000);
  {
    Running run(src, options());
    ASSERT_TRUE(run.start());
    for (int i = 0; i < 100; ++i) src.insert(i);
    ASSERT_TRUE(haveAll(BOOT_A, 100)) << run.log();
    EXPECT_EQ(run.stop(), 0);
  }
  for (int i = 0; i < 50; ++i) src.remove(i);
  Running again(src, options());
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(haveAll(BOOT_A, 150)) << again.log();
  ASSERT_TRUE(summaryAt(150)) << again.log();
  EXPECT_EQ(again.stop(), 0);
  EXPECT_TRUE(again.logged("resuming after event 100"));
  expectComplete(BOOT_A, 150);
  EXPECT_EQ(eventsOf(sub->messages(), "tmv/m1/events").duplicates, 0u);
  EXPECT_EQ(summaryPaths(), sourcePaths(src));
}

// A cursor the ring no longer holds: one resync notice, then a summary from a snapshot
// that stands for the events missed, then the events after it.
TEST_F(ExporterTest, ExpiredCursorPublishesAFreshSummary) {
  RingSource src(BOOT_A, 10);
  for (int i = 0; i < 30; ++i) src.insert(i);
  std::string error;
  ASSERT_EQ(fruexport::saveState(dir / "m1.state", {"m1", Cursor{BOOT_A, 3}}, error), 0);
  Running run(src, options());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(summaryAt(30)) << run.log();
  src.remove(5);
  ASSERT_TRUE(haveAll(BOOT_A, 1)) << run.log();
  ASSERT_TRUE(summaryAt(31)) << run.log();
  EXPECT_EQ(run.stop(), 0);
  MachineEvents got = eventsOf(sub->messages(), "tmv/m1/events");
  EXPECT_EQ(got.notices, 1u);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0]["seq"], 31);
  EXPECT_EQ(summaryPaths(), sourcePaths(src));
  EXPECT_EQ(summaryPaths().size(), 29u);
}

// A saved cursor of vexad's current boot but beyond its last event (a state file restored
// from a later backup) is refused by vexad every time: a lost position, answered by one
// resync notice and a fresh summary, then the events after vexad's last one.
TEST_F(ExporterTest, CursorBeyondTheLastEventIsALostPosition) {
  RingSource src(BOOT_A, 100);
  for (int i = 0; i < 30; ++i) src.insert(i);
  std::string error;
  ASSERT_EQ(fruexport::saveState(dir / "m1.state", {"m1", Cursor{BOOT_A, 300}}, error), 0);
  Running run(src, options());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(summaryAt(30)) << run.log();
  src.remove(5);
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    return eventsOf(ms, "tmv/m1/events").events.size() == 1;
  })) << run.log();
  ASSERT_TRUE(summaryAt(31)) << run.log();
  EXPECT_EQ(run.stop(), 0);
  EXPECT_TRUE(run.logged("is beyond vexad's last event 30")) << run.log();
  MachineEvents got = eventsOf(sub->messages(), "tmv/m1/events");
  EXPECT_EQ(got.notices, 1u);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0]["seq"], 31);
  EXPECT_EQ(summaryPaths(), sourcePaths(src));
  fruexport::SavedState saved;
  ASSERT_EQ(fruexport::loadState(dir / "m1.state", saved, error), 0) << error;
  EXPECT_EQ(saved.cursor, (Cursor{BOOT_A, 31})) << "the state file follows the stream again";
}

// vexad restarted while the exporter was away: the new boot is published from its first
// event, without a resync, since the ring still holds it.
TEST_F(ExporterTest, NewBootIsReadFromItsStart) {
  RingSource src(BOOT_B, 1000);
  for (int i = 0; i < 10; ++i) src.insert(i);
  std::string error;
  ASSERT_EQ(fruexport::saveState(dir / "m1.state", {"m1", Cursor{BOOT_A, 77}}, error), 0);
  Running run(src, options());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(haveAll(BOOT_B, 10)) << run.log();
  // And a restart while it runs.
  src.restart(BOOT_A);
  src.insert(50);
  ASSERT_TRUE(haveAll(BOOT_A, 1)) << run.log();
  ASSERT_TRUE(summaryAt(1)) << run.log();
  EXPECT_EQ(run.stop(), 0);
  expectComplete(BOOT_B, 10);
  expectComplete(BOOT_A, 1);
  EXPECT_EQ(eventsOf(sub->messages(), "tmv/m1/events").notices, 0u);
  EXPECT_EQ(summaryPaths(), sourcePaths(src));
}

json unitRecord(const std::string& unit, const std::string& change, json cause,
                std::int64_t oldState = 0, std::int64_t newState = 1) {
  const std::string loc = "/frutree/chassis/" + unit;
  return {{"record", "unit"},
          {"change", change},
          {"unit", unit},
          {"path", change == "build-failed" ? "" : loc + "/cpu"},
          {"location", loc},
          {"kind", "cpu"},
          {"container_info", 5u},
          {"old_state", oldState},
          {"new_state", newState},
          {"events", json::array()},
          {"cause", std::move(cause)}};
}
const json REBUILD = {{"type", "rebuild"}, {"reason", "start-up"}};
const json POWEROFF = {{"type", "hot-plug"}, {"method", "poweroff"}};

std::vector<Message> on(const std::vector<Message>& ms, const std::string& filterPrefix) {
  std::vector<Message> out;
  for (const Message& m : ms)
    if (m.topic.compare(0, filterPrefix.size(), filterPrefix) == 0) out.push_back(m);
  return out;
}

// Unit records go out on their unit's topic (a wildcard filter on a unit's levels finds
// them), besides the complete stream on the events topic; a rebuild's records fold into
// one message with its counts, its duration and its failed builds; a hot-plug during the
// rebuild stays a record of its own; a unit name that cannot be a topic goes to the
// machine's unit topic itself.
TEST_F(ExporterTest, UnitRecordsOnTheirTopicsAndARebuildAsOneMessage) {
  std::string error;
  Subscriber exb0(broker.socketPath(), "exb0-view", {"tmv/+/unit/EXB0/#"});
  ASSERT_TRUE(exb0.start(error)) << error;
  RingSource src(BOOT_A, 1000);
  src.record({{"record", "rebuild-begin"},
              {"reason", "start-up"},
              {"time", "2026-12-31T10:00:00.250000Z"}});
  src.record(unitRecord("EXB0", "inserted", REBUILD));
  src.insert(5);
  src.record(unitRecord("EXB0/SB0", "inserted", REBUILD));
  src.record(unitRecord("EXB1/SB0", "inserted", REBUILD));
  src.record(unitRecord("EXB2/SB0", "powered-off", POWEROFF, 1, 0));  // not the rebuild's
  src.record(unitRecord("EXB1/SB2", "build-failed", REBUILD, 0, 0));
  src.record({{"record", "rebuild-end"},
              {"reason", "start-up"},
              {"units", 3u},
              {"modules", 7u},
              {"time", "2026-12-31T10:00:01.750000Z"}});
  src.record(unitRecord("EXB0/SB0", "powered-off", POWEROFF, 1, 0));
  src.record(unitRecord("EXB9/+", "powered-off", POWEROFF, 1, 0));
  const std::uint64_t last = src.lastSeq();
  Running run(src, options());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(haveAll(BOOT_A, last)) << run.log();
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    return on(ms, "tmv/m1/unit").size() >= 3 && !on(ms, "tmv/m1/rebuild").empty();
  })) << run.log();
  ASSERT_TRUE(exb0.waitFor([](const std::vector<Message>& ms) { return !ms.empty(); }));
  EXPECT_EQ(run.stop(), 0);
  expectComplete(BOOT_A, last);  // the events topic: every element

  const std::vector<Message> all = sub->messages();
  const std::vector<Message> rebuilds = on(all, "tmv/m1/rebuild");
  ASSERT_EQ(rebuilds.size(), 1u);
  const json r = rebuilds[0].json();
  EXPECT_EQ(r["schema"], fruexport::SCHEMA_VERSION);
  EXPECT_EQ(r["machine"], "m1");
  EXPECT_EQ(r["record"], "rebuild");
  EXPECT_EQ(r["reason"], "start-up");
  EXPECT_EQ(r["boot"], BOOT_A);
  EXPECT_EQ(r["first_seq"], 1);
  EXPECT_EQ(r["seq"], 8);
  EXPECT_EQ(r["units"], 3);
  EXPECT_EQ(r["modules"], 7);
  EXPECT_EQ(r["started"], "2026-12-31T10:00:00.250000Z");
  EXPECT_EQ(r["duration_ms"], 1500);
  EXPECT_EQ(r["records"], 4) << "the rebuild's own records";
  EXPECT_EQ(r["failed_builds"], 1);
  EXPECT_EQ(r["failed"], json::parse(R"([{"unit": "EXB1/SB2", "kind": "cpu"}])"));

  std::vector<std::pair<std::string, std::uint64_t>> units;
  for (const Message& m : on(all, "tmv/m1/unit")) {
    units.emplace_back(m.topic, m.json()["seq"].get<std::uint64_t>());
    EXPECT_FALSE(m.retained);
    EXPECT_EQ(m.json()["cause"]["type"], "hot-plug") << "no rebuild record of its own";
    EXPECT_EQ(m.json()["machine"], "m1");
  }
  EXPECT_EQ(units,
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"tmv/m1/unit/EXB2/SB0", 6}, {"tmv/m1/unit/EXB0/SB0", 9}, {"tmv/m1/unit", 10}}));
  EXPECT_TRUE(run.logged("EXB9/+")) << run.log();
  // The same records on the events topic, exactly as on the unit's.
  for (const json& e : eventsOf(all, "tmv/m1/events").events)
    if (e["seq"] == 9) {
      EXPECT_EQ(e, on(all, "tmv/m1/unit/EXB0/SB0").at(0).json());
    }
  const std::vector<Message> seen = exb0.messages();
  ASSERT_EQ(seen.size(), 1u) << "a filter on a unit's levels";
  EXPECT_EQ(seen[0].topic, "tmv/m1/unit/EXB0/SB0");
}

// An exporter stopped inside a rebuild saves a cursor before the rebuild's begin, so
// that its successor folds the whole rebuild: the message is published once and whole.
TEST_F(ExporterTest, AStopInsideARebuildLosesNotItsMessage) {
  RingSource src(BOOT_A, 1000);
  src.insert(1);
  src.record({{"record", "rebuild-begin"}, {"reason", "rescan"}});
  src.record(unitRecord("EXB0", "inserted", REBUILD));
  src.record(unitRecord("EXB1", "inserted", REBUILD));
  {
    Running run(src, options());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(haveAll(BOOT_A, 4)) << run.log();
    EXPECT_EQ(run.stop(), 0);
    ASSERT_TRUE(run.exporter().ackedCursor());
    EXPECT_EQ(*run.exporter().ackedCursor(), (Cursor{BOOT_A, 1})) << "held before the begin";
  }
  src.record(unitRecord("EXB2", "inserted", REBUILD));
  src.record({{"record", "rebuild-end"}, {"reason", "rescan"}, {"units", 3u}, {"modules", 0u}});
  Running again(src, options());
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(haveAll(BOOT_A, 6)) << again.log();
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    return !on(ms, "tmv/m1/rebuild").empty();
  })) << again.log();
  EXPECT_EQ(again.stop(), 0);
  const std::vector<Message> rebuilds = on(sub->messages(), "tmv/m1/rebuild");
  ASSERT_EQ(rebuilds.size(), 1u);
  EXPECT_EQ(rebuilds[0].json()["first_seq"], 2);
  EXPECT_EQ(rebuilds[0].json()["records"], 3);
  EXPECT_EQ(again.exporter().ackedCursor(), (std::optional<Cursor>{Cursor{BOOT_A, 6}}));
  EXPECT_TRUE(on(sub->messages(), "tmv/m1/unit").empty());
}

TEST_F(ExporterTest, BadStateFileStopsTheStart) {
  RingSource src(BOOT_A, 10);
  const std::string path = dir.write("m1.state", "{\"schema\": 1, \"seq\": ");
  Running run(src, options());
  EXPECT_FALSE(run.start());
  EXPECT_TRUE(run.logged(path)) << run.log();
}

}  // namespace
}  // namespace exporttest
