// fruexport end to end: three simulated machines (platsim + vexad each, on their own run
// directories and system roots) publish through one real Mosquitto broker on a Unix
// socket; a subscriber with a persistent session sees every machine's events in order
// and complete, across a broker restart in the middle of a hot-plug storm and an
// exporter killed and restarted in it, and each machine's retained summary matches its
// tree at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "PromText.h"
#include "ReadFile.h"
#include "broker.h"
#include "e2e_harness.h"
#include "statefile.h"
#include "unitcensus.h"
#include "vexadclient.h"

namespace exporttest {
namespace {

using nlohmann::json;
using tmvtest::readFile;

std::string fruexportPath() {
  return TMV_FRUEXPORT;
}

struct Machine {
  std::string name;
  e2e::Daemons daemons;
  e2e::Process exporter;
  int exporterStarts = 0;

  std::string statePath() const { return daemons.workDir() + "/fruexport.state"; }
  vexad::VexadClient client() const { return vexad::VexadClient(daemons.runDir() + "/vexad_door"); }
  std::string exporterLog() const {
    return daemons.workDir() + "/fruexport-" + std::to_string(exporterStarts) + ".log";
  }
  bool startExporter(const std::string& broker, std::string& error,
                     const std::vector<std::string>& extraArgs = {}) {
    ++exporterStarts;
    std::vector<std::string> argv = {fruexportPath(),
                                     "--broker",
                                     broker,
                                     "--machine",
                                     name,
                                     "--state-file",
                                     statePath(),
                                     "--run-dir",
                                     daemons.runDir(),
                                     "--window",
                                     "16",
                                     "--summary-interval-ms",
                                     "100"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return exporter.start(argv, exporterLog(), error, {}, {"TMV_RUN_DIR"});
  }
  // Every event vexad holds for this boot, read straight from its ring.
  bool reference(std::vector<json>& out, std::string& error) const {
    json st;
    vexad::VexadClient c = client();
    if (c.status(st, error) != 0) return false;
    const std::uint64_t last = st["last_seq"].get<std::uint64_t>();
    vexad::VexadClient::Cursor from{st["boot"].get<std::string>(), 0};
    vexad::VexadClient::Subscription sub;
    if (c.subscribe(&from, sub, error) != 0) return false;
    out.clear();
    while (out.size() < last) {
      vexad::VexadClient::Events batch;
      if (c.poll(sub.watcher, 1000, batch, error) != 0) return false;
      for (json& e : batch.events) {
        if (vexad::VexadClient::isResync(e)) {
          error = "vexad's ring no longer holds the whole boot: " + e.dump();
          return false;
        }
        out.push_back(std::move(e));
      }
    }
    c.unsubscribe(sub.watcher, error);
    return true;
  }
};

// One machine ("m1": platsim and vexad) and a broker, with a subscriber on `filters`:
// the set-up of every one-machine test. The exporter is the test's to start.
class OneMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (brokerPath().empty()) GTEST_SKIP() << "no mosquitto broker installed";
  }
  // `listeners`: the broker's extra listeners (Broker); `vexadArgs`: vexad's options.
  void bringUp(const std::string& subscriberId, std::vector<std::string> filters,
               const std::string& listeners = "", const std::vector<std::string>& vexadArgs = {}) {
    std::string error;
    broker = std::make_unique<Broker>(listeners);
    ASSERT_TRUE(broker->start(error)) << error;
    sub = std::make_unique<Subscriber>(broker->socketPath(), subscriberId, std::move(filters));
    ASSERT_TRUE(sub->start(error)) << error;
    m.name = "m1";
    ASSERT_TRUE(m.daemons.startPlatsim(error)) << error;
    ASSERT_TRUE(m.daemons.startVexad(error, vexadArgs)) << error;
  }
  // vexad settled after its start-up rebuild: its boot and last sequence number.
  void settled(std::string& boot, std::uint64_t& last) {
    std::string error;
    ASSERT_EQ(m.daemons.fructl({"settle"}).exitCode, 0) << m.daemons.logs();
    json st;
    ASSERT_EQ(m.client().status(st, error), 0) << error;
    boot = st["boot"].get<std::string>();
    last = st["last_seq"].get<std::uint64_t>();
  }

  std::unique_ptr<Broker> broker;
  std::unique_ptr<Subscriber> sub;
  Machine m;
};
using FruexportLostPosition = OneMachine;
using FruexportLiveness = OneMachine;
using FruexportMetrics = OneMachine;
using FruexportSecurity = OneMachine;
using FruexportFallingBehind = OneMachine;

class FruexportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (brokerPath().empty()) GTEST_SKIP() << "no mosquitto broker installed";
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    sub = std::make_unique<Subscriber>(
        broker.socketPath(), "fleet-view",
        std::vector<std::string>{"tmv/+/events", "tmv/+/summary", "tmv/+/status", "tmv/+/unit/#",
                                 "tmv/+/rebuild"});
    ASSERT_TRUE(sub->start(error)) << error;
    for (int i = 0; i < 3; ++i) {
      machines.push_back(std::make_unique<Machine>());
      Machine& m = *machines.back();
      m.name = "m" + std::to_string(i + 1);
      ASSERT_TRUE(m.daemons.startPlatsim(error)) << error;
      ASSERT_TRUE(m.daemons.startVexad(error)) << error;
      ASSERT_TRUE(m.startExporter(broker.socketPath(), error)) << error;
    }
  }
  std::string logs() {
    std::string out = "broker:\n" + broker.logTail();
    for (auto& m : machines)
      out += m->name + " fruexport:\n" + m->exporter.logTail() + m->daemons.logs();
    return out;
  }

  Broker broker;
  std::unique_ptr<Subscriber> sub;
  std::vector<std::unique_ptr<Machine>> machines;
};

TEST_F(FruexportE2E, ThreeMachinesCompleteAndInOrderAcrossABrokerRestart) {
  std::string error;
  // The storm: on every machine at once, CPU boards out and in, one expander after the
  // other. In the middle of it m2's exporter is killed outright and started again from
  // its state file, and then the broker restarts.
  std::mutex failMutex;
  std::vector<std::string> failures;
  std::atomic<int> plugged{0};
  std::vector<std::thread> storm;
  for (auto& mp : machines) {
    storm.emplace_back([&, m = mp.get()] {
      for (int round = 0; round < 12; ++round) {
        for (const char* verb : {"remove", "insert"}) {
          const std::string exb = std::to_string(round % 4);
          e2e::RunResult r = m->daemons.fructl({"sim", verb, "slot0", exb});
          if (r.exitCode != 0) {
            std::lock_guard<std::mutex> lock(failMutex);
            failures.push_back(m->name + ": sim " + verb + " slot0 " + exb + ": " + r.err);
          }
          ++plugged;
        }
      }
    });
  }
  auto stormAt = [&](int n) { return e2e::waitFor([&] { return plugged >= n; }); };
  EXPECT_TRUE(stormAt(12));
  // Killed once it has saved an acknowledged cursor (saves are throttled, so on a busy
  // machine the first may come after the twelfth hot-plug), so that the restart resumes.
  ASSERT_TRUE(e2e::waitFor([&] { return std::filesystem::exists(machines[1]->statePath()); }))
      << machines[1]->exporter.logTail();
  ::kill(machines[1]->exporter.pid(), SIGKILL);
  machines[1]->exporter.terminate();  // reaps it
  ASSERT_TRUE(machines[1]->startExporter(broker.socketPath(), error)) << error;
  EXPECT_TRUE(stormAt(30));
  ASSERT_TRUE(broker.stop(error)) << error;
  EXPECT_TRUE(stormAt(40)) << "hot-plugs go on while the broker is away";
  ASSERT_TRUE(broker.start(error)) << error;
  for (std::thread& t : storm) t.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;

  for (auto& mp : machines) {
    Machine& m = *mp;
    SCOPED_TRACE(m.name);
    // A hot-plug's reply does not wait for its events: the storm's last ones may still be
    // in vexad's queue, and the reference is the whole boot only once they are numbered.
    ASSERT_EQ(m.daemons.fructl({"settle"}).exitCode, 0) << m.daemons.logs();
    std::vector<json> want;
    ASSERT_TRUE(m.reference(want, error)) << error;
    ASSERT_GT(want.size(), 262u) << "the rebuild and the storm";
    const std::string topic = "tmv/" + m.name + "/events";
    const std::string boot = want.front()["boot"].get<std::string>();
    ASSERT_TRUE(sub->waitForEvents(topic, boot, want.size()))
        << "got " << sub->distinctEvents(topic, boot) << " of " << want.size() << "\n"
        << logs();
    MachineEvents got = eventsOf(sub->messages(), topic);
    std::cout << m.name << ": " << want.size() << " events, " << got.duplicates
              << " published twice\n";
    EXPECT_EQ(got.outOfOrder, 0u);
    EXPECT_EQ(got.notices, 0u) << "the ring holds everything: no resync was needed";
    ASSERT_EQ(got.events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      json e = got.events[i];
      EXPECT_EQ(e["machine"], m.name);
      e.erase("schema");
      e.erase("machine");
      ASSERT_EQ(e, want[i]) << "event " << i + 1;
    }
    // Each unit record of the storm also on its unit's topic; the start-up rebuild as one
    // message, with vexad's own counts.
    std::set<std::pair<std::string, std::uint64_t>> wantRecords, gotRecords;
    json rebuildEnd;
    for (const json& e : want) {
      if (e.value("record", "") == "rebuild-end") rebuildEnd = e;
      if (e.value("record", "") == "unit" && e["cause"]["type"] != "rebuild")
        wantRecords.insert({"tmv/" + m.name + "/unit/" + e["unit"].get<std::string>(),
                            e["seq"].get<std::uint64_t>()});
    }
    ASSERT_FALSE(wantRecords.empty()) << "the storm's hot-plugs are recorded";
    ASSERT_TRUE(rebuildEnd.is_object());
    std::vector<json> rebuilds;
    for (const Message& msg : sub->messages()) {
      if (msg.topic == "tmv/" + m.name + "/rebuild") rebuilds.push_back(msg.json());
      if (msg.topic.rfind("tmv/" + m.name + "/unit/", 0) == 0)
        gotRecords.insert({msg.topic, msg.json()["seq"].get<std::uint64_t>()});
    }
    EXPECT_EQ(gotRecords, wantRecords);
    ASSERT_GE(rebuilds.size(), 1u);
    for (const json& r : rebuilds) {  // a republication after a kill is the same message
      EXPECT_EQ(r["seq"], rebuildEnd["seq"]);
      EXPECT_EQ(r["units"], rebuildEnd["units"]);
      EXPECT_EQ(r["modules"], rebuildEnd["modules"]);
      EXPECT_EQ(r["reason"], "start-up");
      EXPECT_TRUE(r.contains("duration_ms")) << r.dump();
    }

    // The retained summary catches up with the tree: every unit with its state, and the
    // counts of the census that fructl list reads.
    json tree;
    ASSERT_EQ(m.client().snapshot("/frutree", -1, tree, error), 0) << error;
    const vexad::UnitCensus census = vexad::takeUnitCensus(tree);
    std::set<std::tuple<std::string, std::string, std::string>> treeUnits;
    for (const vexad::CensusRow& r : census.rows) treeUnits.insert({r.unit, r.path, r.state});
    ASSERT_GT(census.counts.units, 100u) << "the default machine";
    const std::uint64_t last = want.back()["seq"].get<std::uint64_t>();
    ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
      json s = lastOn(ms, "tmv/" + m.name + "/summary");
      return s.is_object() && s.value("seq", std::uint64_t{0}) >= last;
    })) << logs();
    json s = lastOn(sub->messages(), "tmv/" + m.name + "/summary");
    std::set<std::tuple<std::string, std::string, std::string>> summaryUnits;
    for (const json& u : s["units"])
      summaryUnits.insert({u["unit"].get<std::string>(), u["path"].get<std::string>(),
                           u["state"].get<std::string>()});
    EXPECT_EQ(summaryUnits, treeUnits);
    EXPECT_EQ(s["unit_count"], census.counts.units);
    EXPECT_EQ(s["module_count"], census.counts.modules);
    EXPECT_EQ(s["absent_count"], census.counts.absent);
    EXPECT_EQ(s["boot"], boot);
  }

  // The outage and the restart did happen where the test meant them to.
  for (int i : {0, 2})
    EXPECT_NE(readFile(machines[i]->exporter.logPath()).find("reconnecting"), std::string::npos)
        << machines[i]->exporter.logTail();
  EXPECT_NE(readFile(machines[1]->exporter.logPath()).find("resuming after event"),
            std::string::npos)
      << machines[1]->exporter.logTail();

  // A clean stop: exit 0, "offline" retained.
  for (auto& m : machines) {
    int st = m->exporter.terminate();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << m->name << "\n" << m->exporter.logTail();
  }
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    for (auto& m : machines) {
      json st = lastOn(ms, "tmv/" + m->name + "/status");
      if (!st.is_object() || st["state"] != "offline") return false;
    }
    return true;
  })) << logs();
}

// A state file of vexad's current boot but beyond its last event: the real fruexport takes
// it for a lost position (one resync, a fresh summary) and goes on with the live events,
// instead of retrying the refused cursor for ever.
TEST_F(FruexportLostPosition, ACursorBeyondVexadsLastEventEndsInOneResyncThenLive) {
  ASSERT_NO_FATAL_FAILURE(bringUp("lost-position", {"tmv/m1/events", "tmv/m1/summary"}));
  std::string error, boot;
  std::uint64_t last = 0;
  ASSERT_NO_FATAL_FAILURE(settled(boot, last));
  ASSERT_EQ(fruexport::saveState(m.statePath(), {"m1", {boot, last + 1000}}, error), 0) << error;
  ASSERT_TRUE(m.startExporter(broker->socketPath(), error)) << error;
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    return eventsOf(ms, "tmv/m1/events").notices == 1;
  })) << m.exporter.logTail();
  ASSERT_EQ(m.daemons.fructl({"sim", "remove", "fantray", "2"}).exitCode, 0) << m.daemons.logs();
  ASSERT_TRUE(sub->waitForEvents("tmv/m1/events", boot, 1)) << m.exporter.logTail();
  MachineEvents got = eventsOf(sub->messages(), "tmv/m1/events");
  ASSERT_FALSE(got.events.empty());
  EXPECT_EQ(got.events.front()["seq"], last + 1) << "the first event after vexad's last one";
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    json s = lastOn(ms, "tmv/m1/summary");
    return s.is_object() && s.value("seq", std::uint64_t{0}) >= last + 1;
  })) << m.exporter.logTail();
  EXPECT_NE(readFile(m.exporter.logPath()).find("beyond vexad's last event"), std::string::npos)
      << m.exporter.logTail();
}

// The machine's retained status follows its vexad: "serving" with its boot, "gone" within a
// second of a kill -9, "serving" again with the new boot once restarted (reported once),
// "stopped" at a clean stop; and the exporter's own death leaves the will, "offline" with no
// made-up time.
TEST_F(FruexportLiveness, TheStatusFollowsVexadAndTheWillFollowsTheExporter) {
  ASSERT_NO_FATAL_FAILURE(bringUp("liveness", {"tmv/m1/status"}));
  std::string error;
  ASSERT_TRUE(m.startExporter(broker->socketPath(), error)) << error;
  auto vexadIs = [&](const std::string& state, const std::string& boot = "") {
    return sub->waitFor([&](const std::vector<Message>& ms) {
      json st = lastOn(ms, "tmv/m1/status");
      return st.is_object() && st["state"] == "online" && st.contains("vexad") &&
             st["vexad"]["state"] == state && (boot.empty() || st["vexad"]["boot"] == boot);
    });
  };
  auto bootOf = [&] {
    json st;
    return m.client().status(st, error) == 0 ? st["boot"].get<std::string>() : std::string();
  };
  const std::string first = bootOf();
  ASSERT_TRUE(vexadIs("serving", first)) << m.exporter.logTail();

  const auto killed = std::chrono::steady_clock::now();
  ::kill(m.daemons.vexad().pid(), SIGKILL);
  m.daemons.vexad().terminate();  // reaps it
  ASSERT_TRUE(vexadIs("gone", first)) << m.exporter.logTail();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5))
      << "the fleet is told within the documented bound";

  ASSERT_TRUE(m.daemons.startVexad(error)) << error;
  const std::string second = bootOf();
  ASSERT_NE(second, first);
  ASSERT_TRUE(vexadIs("serving", second)) << m.exporter.logTail();
  const std::string log = readFile(m.exporter.logPath());
  EXPECT_NE(log.find("vexad has restarted: boot " + second), std::string::npos) << log;
  EXPECT_EQ(log.find("vexad has restarted"), log.rfind("vexad has restarted")) << "once";

  ASSERT_EQ(m.daemons.vexad().terminate(), 0);
  ASSERT_TRUE(vexadIs("stopped", second)) << m.exporter.logTail();
  json st = lastOn(sub->messages(), "tmv/m1/status");
  EXPECT_TRUE(st["vexad"]["since"].is_string());

  ::kill(m.exporter.pid(), SIGKILL);
  m.exporter.terminate();
  ASSERT_TRUE(sub->waitFor(
      [&](const std::vector<Message>& ms) {
        json s = lastOn(ms, "tmv/m1/status");
        return s.is_object() && s["state"] == "offline";
      },
      std::chrono::seconds(60)))
      << "the broker publishes the will within 1.5 keep-alives";
  json will = lastOn(sub->messages(), "tmv/m1/status");
  EXPECT_FALSE(will.contains("time")) << will.dump();
}

// A stop while vexad is stalled (stopped in the middle of the exporter's poll): the
// exporter still stops within the 5 s a service manager gives, with its clean stop (the
// retained status "offline").
TEST_F(FruexportLiveness, SigtermWhileVexadIsStalledStopsWithinTheLimit) {
  ASSERT_NO_FATAL_FAILURE(bringUp("stalled", {"tmv/m1/status"}));
  std::string error;
  ASSERT_TRUE(m.startExporter(broker->socketPath(), error)) << error;
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    json st = lastOn(ms, "tmv/m1/status");
    return st.is_object() && st["state"] == "online" && st.contains("vexad") &&
           st["vexad"]["state"] == "serving";
  })) << m.exporter.logTail();
  ASSERT_EQ(::kill(m.daemons.vexad().pid(), SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const int status = m.exporter.terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << m.exporter.logTail();
  ::kill(m.daemons.vexad().pid(), SIGCONT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << m.exporter.logTail();
  EXPECT_EQ(lastOn(sub->messages(), "tmv/m1/status")["state"], "offline");
}

// --metrics-dir: a valid Prometheus text file whose counters follow what was published and
// acknowledged, every sample labelled with the machine.
TEST_F(FruexportMetrics, TheFileIsValidAndCountsWhatWasPublished) {
  if (tmvtest::promtool().empty())
    GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  ASSERT_NO_FATAL_FAILURE(bringUp("metrics", {"tmv/m1/events"}));
  std::string error, boot;
  std::uint64_t last = 0;
  ASSERT_NO_FATAL_FAILURE(settled(boot, last));
  const std::string dir = m.daemons.workDir() + "/metrics";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string file = dir + "/fruexport-m1.prom";
  ASSERT_TRUE(m.startExporter(broker->socketPath(), error,
                              {"--metrics-dir", dir, "--metrics-interval", "0.1"}))
      << error;
  ASSERT_TRUE(sub->waitForEvents("tmv/m1/events", boot, last)) << m.exporter.logTail();
  const std::string series = "fruexport_acknowledged_seq{machine=\"m1\"}";
  ASSERT_TRUE(e2e::waitFor([&] {
    return std::filesystem::exists(file) &&
           tmvtest::sampleValue(readFile(file), series) == static_cast<double>(last);
  })) << (std::filesystem::exists(file) ? readFile(file) : "no " + file);
  const std::string text = readFile(file);
  tmvtest::TempDir check("promtool");
  std::string said;
  EXPECT_EQ(tmvtest::promtoolCheck(check, text, said), 0) << said << text;
  auto value = [&](const std::string& name) {
    return tmvtest::sampleValue(text, name + "{machine=\"m1\"}");
  };
  EXPECT_GE(value("fruexport_published_total"), static_cast<double>(last));
  EXPECT_GE(value("fruexport_acknowledged_total"), value("fruexport_published_total"))
      << "every event and the status and summaries are acknowledged";
  EXPECT_EQ(value("fruexport_broker_connected"), 1);
  EXPECT_EQ(value("fruexport_vexad_serving"), 1);
  EXPECT_EQ(value("fruexport_lost_events_total"), 0);
  EXPECT_EQ(value("fruexport_broker_reconnects_total"), 0);
  EXPECT_EQ(value("fruexport_rebuilds_total"), 1) << "the start-up rebuild, as one message";
  EXPECT_GE(value("fruexport_records_total"), 1);
  EXPECT_GE(value("fruexport_last_event_delay_seconds"), 0);
  EXPECT_GT(value("fruexport_process_resident_memory_bytes"), 0);
  // Caught up: nothing vexad numbered waits for the broker.
  ASSERT_TRUE(e2e::waitFor([&] {
    return tmvtest::sampleValue(readFile(file), "fruexport_lag_events{machine=\"m1\"}") == 0;
  })) << readFile(file);
  EXPECT_EQ(text.find("\nprocess_"), std::string::npos) << "node_exporter's own families";
}

// A saturated host: the exporter stopped (SIGSTOP) while its vexad storms past its ring.
// Once it runs again the loss is counted, exactly (every event was published or stood for
// by a resync), in the machine's retained status and in the metrics, never only in the
// exporter's log.
TEST_F(FruexportFallingBehind, TheLossIsCountedInTheStatusAndTheMetrics) {
  // A ring far smaller than the storm; the exporter starts after the start-up rebuild.
  constexpr std::uint64_t RING = 64;
  ASSERT_NO_FATAL_FAILURE(bringUp("behind", {"tmv/m1/events", "tmv/m1/status"}, "",
                                  {"--event-ring", std::to_string(RING)}));
  std::string error, boot;
  std::uint64_t start = 0;
  ASSERT_NO_FATAL_FAILURE(settled(boot, start));
  ASSERT_EQ(fruexport::saveState(m.statePath(), {"m1", {boot, start}}, error), 0) << error;
  const std::string dir = m.daemons.workDir() + "/metrics";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_TRUE(m.startExporter(broker->socketPath(), error,
                              {"--metrics-dir", dir, "--metrics-interval", "0.1"}))
      << error;
  // (Called inside waitFor, which holds the subscriber's lock: reads `ms`, never the
  // subscriber.)
  auto lostIn = [](const std::vector<Message>& ms) -> std::optional<std::uint64_t> {
    json st = lastOn(ms, "tmv/m1/status");
    if (!st.is_object() || !st.contains("vexad")) return std::nullopt;
    return st["vexad"]["lost_events"].get<std::uint64_t>();
  };
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    return lostIn(ms) == std::optional<std::uint64_t>(0);
  })) << "serving, nothing lost yet\n"
      << m.exporter.logTail();
  ::kill(m.exporter.pid(), SIGSTOP);
  bool stormed = true;
  for (int round = 0; round < 24 && stormed; ++round)
    for (const char* verb : {"remove", "insert"})
      stormed = stormed &&
                m.daemons.fructl({"sim", verb, "slot0", std::to_string(round % 4)}).exitCode == 0;
  // The storm's last events are posted after its last call returns: settled, vexad has
  // numbered them all.
  stormed = stormed && m.daemons.fructl({"settle"}).exitCode == 0;
  json st;
  const int rc = m.client().status(st, error);
  ::kill(m.exporter.pid(), SIGCONT);
  ASSERT_TRUE(stormed) << m.daemons.logs();
  ASSERT_EQ(rc, 0) << error;
  const std::uint64_t last = st["last_seq"].get<std::uint64_t>();
  ASSERT_GT(last, start + RING) << "the storm is more than the ring holds";
  ASSERT_TRUE(sub->waitFor([&](const std::vector<Message>& ms) {
    const std::optional<std::uint64_t> lost = lostIn(ms);
    if (!lost || *lost == 0) return false;
    std::uint64_t published = 0;
    for (const json& e : eventsOf(ms, "tmv/m1/events").events)
      published += e["boot"] == boot && e["seq"] > start && e["seq"] <= last;
    return published + *lost == last - start;
  })) << "every event published or counted lost, in the retained status\n"
      << m.exporter.logTail();
  const std::uint64_t lost = *lostIn(sub->messages());
  const std::string file = dir + "/fruexport-m1.prom";
  ASSERT_TRUE(e2e::waitFor([&] {
    return tmvtest::sampleValue(readFile(file), "fruexport_lost_events_total{machine=\"m1\"}") ==
           static_cast<double>(lost);
  })) << readFile(file);
  EXPECT_GE(eventsOf(sub->messages(), "tmv/m1/events").notices, 1u);
  EXPECT_NE(readFile(m.exporterLog()).find("resync (overflow)"), std::string::npos)
      << m.exporter.logTail();
}

// A free TCP port on 127.0.0.1 (bound, read and let go: the broker takes it next).
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// A CA, and a certificate for "localhost" signed by it, made with openssl in `dir`.
bool makeCertificates(const std::string& dir, std::string& error) {
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=tmv test CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.cnf", "-out",
       dir + "/server.pem"},
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=another CA", "-keyout", dir + "/other.key", "-out", dir + "/other.pem"},
  };
  std::ofstream(dir + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  for (const auto& argv : steps) {
    std::vector<std::string> full = argv;
    full[0] = "/usr/bin/openssl";
    e2e::RunResult r = e2e::run(full);
    if (r.exitCode != 0) {
      error = "openssl " + argv[1] + " failed: " + r.err;
      return false;
    }
  }
  return true;
}

// fruexport to a broker that speaks TLS and wants a log-in: with the right CA, user and
// password the machine's events arrive; a wrong password, a certificate from another CA or
// no TLS at all gets nothing through, and the refusal is named in the exporter's log.
TEST_F(FruexportSecurity, TlsAndAPasswordOrNothing) {
  if (::access("/usr/bin/openssl", X_OK) != 0 || ::access("/usr/bin/mosquitto_passwd", X_OK) != 0)
    GTEST_SKIP() << "openssl or mosquitto_passwd is not installed";
  tmvtest::TempDir certs("tls");
  std::string error;
  ASSERT_TRUE(makeCertificates(certs.path(), error)) << error;
  const std::string passwords = certs.path() + "/passwords";
  ASSERT_EQ(
      e2e::run({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords, "m1", "s3cret pass"}).exitCode,
      0);
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(bringUp("tls-view", {"tmv/+/events"},
                                  "listener " + std::to_string(port) + " 127.0.0.1\n" + "cafile " +
                                      certs.path() + "/ca.pem\ncertfile " + certs.path() +
                                      "/server.pem\nkeyfile " + certs.path() + "/server.key\n" +
                                      "allow_anonymous false\npassword_file " + passwords + "\n"));
  const std::string goodPassword = m.daemons.workDir() + "/good";
  const std::string badPassword = m.daemons.workDir() + "/bad";
  std::ofstream(goodPassword) << "s3cret pass\n";
  std::ofstream(badPassword) << "guess\n";
  std::filesystem::permissions(goodPassword, std::filesystem::perms::owner_read);
  std::filesystem::permissions(badPassword, std::filesystem::perms::owner_read);
  const std::string address = "localhost:" + std::to_string(port);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logged;  // what the exporter's log names ("" : it publishes)
  };
  const Case cases[] = {
      {"no TLS", {"--broker-user", "m1", "--broker-password-file", goodPassword}, "reconnecting"},
      {"a certificate of another CA",
       {"--broker-ca", certs.path() + "/other.pem", "--broker-user", "m1", "--broker-password-file",
        goodPassword},
       "TLS handshake"},
      {"a wrong password",
       {"--broker-ca", certs.path() + "/ca.pem", "--broker-user", "m1", "--broker-password-file",
        badPassword},
       "refused the connection"},
      {"no log-in", {"--broker-ca", certs.path() + "/ca.pem"}, "refused the connection"},
      {"TLS and the right password",
       {"--broker-ca", certs.path() + "/ca.pem", "--broker-user", "m1", "--broker-password-file",
        goodPassword},
       ""},
  };
  int starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {fruexportPath(), "--broker",  address,
                                     "--machine",     "m1",        "--state-file",
                                     m.statePath(),   "--run-dir", m.daemons.runDir()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    e2e::Process exporter;
    const std::string log = m.daemons.workDir() + "/tls-" + std::to_string(++starts) + ".log";
    ASSERT_TRUE(exporter.start(argv, log, error, {}, {"TMV_RUN_DIR"})) << error;
    if (*c.logged != '\0') {
      EXPECT_TRUE(e2e::waitFor([&] { return readFile(log).find(c.logged) != std::string::npos; }))
          << readFile(log);
      EXPECT_EQ(readFile(log).find("connected to the broker"), std::string::npos) << readFile(log);
      EXPECT_EQ(readFile(log).find("s3cret"), std::string::npos) << "the password was logged";
    } else {
      json st;
      ASSERT_EQ(m.client().status(st, error), 0) << error;
      const std::string boot = st["boot"].get<std::string>();
      ASSERT_TRUE(sub->waitForEvents("tmv/m1/events", boot, st["last_seq"].get<std::size_t>()))
          << readFile(log) << broker->logTail();
    }
    exporter.terminate();
  }
  EXPECT_EQ(eventsOf(sub->messages(), "tmv/m1/events").notices, 0u);
}

// The options a user can get wrong: each stops the start with exit 1 and names the value.
TEST(FruexportOptions, BadValuesAreNamed) {
  tmvtest::TempDir dir("options");
  const std::string readable = dir.path() + "/readable", empty = dir.path() + "/empty";
  std::ofstream(readable) << "secret\n";
  std::ofstream(empty) << "\n";
  std::filesystem::permissions(
      readable, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  std::filesystem::permissions(empty, std::filesystem::perms::owner_read);
  struct Case {
    std::vector<std::string> args;
    const char* expect;
  } cases[] = {
      {{"--broker", "host:99999"}, "99999"},   // port out of range
      {{"--broker", ""}, "empty"},             // no broker
      {{"--machine", "a/b"}, "a/b"},           // a topic level separator
      {{"--machine", "#"}, "#"},               // a wildcard
      {{"--topic-prefix", "tmv/+"}, "tmv/+"},  // a wildcard in the prefix
      {{"--window", "0"}, "window"},           // no room at all
      {{"--broker-ca", "/x.pem", "--broker", "/run/broker.sock"}, "TLS needs"},  // TLS on a socket
      {{"--broker-cert", "/c.pem"}, "--broker-key"},            // a certificate without its key
      {{"--broker-password-file", readable}, "--broker-user"},  // a password for nobody
      {{"--broker-user", "u", "--broker-password-file", readable}, "may read it"},  // others read
      {{"--broker-user", "u", "--broker-password-file", empty}, "no password"},     // empty line
      {{"--broker-user", "u", "--broker-password-file", "/nonexistent/pw"}, "/nonexistent/pw"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {fruexportPath(), "--state-file", "/nonexistent/x.state"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    e2e::RunResult r = e2e::run(argv);
    EXPECT_NE(r.exitCode, 0) << c.args[0];
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.args[0] << ": " << r.err;
  }
  e2e::RunResult v = e2e::run({fruexportPath(), "--version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_NE(v.out.find("fruexport "), std::string::npos);
}

}  // namespace
}  // namespace exporttest
