// The history through the real programs: platsim, vexad with the FRU event plug-in,
// fruhistd and fructl of this build tree, on a temporary run directory. A hot-plug storm
// runs while the history writer or vexad is killed (SIGKILL) and started again, and
// while the history's disk is full; fructl history is run as an operator runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>

#include "ReadFile.h"
#include "e2e_harness.h"
#include "fixtures.h"
#include "histreader.h"
#include "histstore.h"
#include "storm.h"
#include "vexadclient.h"

namespace e2e {
namespace {

using nlohmann::json;
using tmv::history::Row;

// Every history row, in storage order ("" : the file could not be read yet).
std::vector<Row> historyRows(const std::string& db) {
  std::unique_ptr<tmv::history::HistoryReader> reader;
  std::string error;
  std::vector<Row> rows;
  if (tmv::history::HistoryReader::open(db, reader, error) != 0) return rows;
  reader->query(
      {},
      [&](const Row& r) {
        rows.push_back(r);
        return true;
      },
      error);
  return rows;
}

// The complete JSON lines of a watcher's log, without the "schema" fructl adds.
std::vector<json> eventsIn(const std::string& logPath) {
  std::ifstream in(logPath);
  std::vector<json> events;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    json j = json::parse(line, nullptr, /* allow_exceptions = */ false);
    if (j.is_discarded()) continue;
    j.erase("schema");
    events.push_back(std::move(j));
  }
  return events;
}

class HistoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(d.startPlatsim(error)) << error;
    db = d.workDir() + "/history.db";
  }
  void TearDown() override {
    storm.stop();
    histd.terminate();
  }

  bool startHistd(Process& p, const std::string& dbPath, std::string& error,
                  const std::string& log = "fruhistd.log") {
    if (!p.start({TMV_E2E_FRUHISTD, "--run-dir", d.runDir(), "--db", dbPath},
                 d.workDir() + "/" + log, error, {}, {"TMV_RUN_DIR", "STATE_DIRECTORY"}))
      return false;
    if (!waitFor([&] { return !p.running() || access(dbPath.c_str(), F_OK) == 0; }) ||
        !p.running()) {
      error = "fruhistd did not come up\n" + p.logTail();
      return false;
    }
    return true;
  }

  json status() {
    vexad::VexadClient client(d.runDir() + "/vexad_door");
    json st;
    std::string error;
    if (client.status(st, error) != 0) return json();
    return st;
  }
  bool settled() {
    json st = status();
    return st.is_object() && st.value("settled", false);
  }
  // Waits until the history holds vexad's last event of its current boot.
  bool historyCaughtUp(const std::string& dbPath) {
    return waitFor([&] {
      json st = status();
      if (!st.is_object() || !st.value("settled", false)) return false;
      auto rows = historyRows(dbPath);
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // A gap record accounts for the seqs it names.
        std::optional<std::uint64_t> at = it->seq;
        if (it->record == "gap") {
          const json g = json::parse(it->json);
          if (g["to_seq"].is_number_unsigned()) at = g["to_seq"].get<std::uint64_t>();
        }
        if (at) return it->boot == st["boot"] && *at == st["last_seq"].get<std::uint64_t>();
      }
      return false;
    });
  }

  // The storm tests' start: vexad and the writer up and settled, the witness (a watcher
  // from the boot's first event, its documents in `watchLog`) and the storm going.
  // `boot` is vexad's. Call with ASSERT_NO_FATAL_FAILURE.
  void startWitnessedStorm(std::string& boot) {
    std::string error;
    ASSERT_TRUE(d.startVexad(error)) << error;
    ASSERT_TRUE(startHistd(histd, db, error)) << error;
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    boot = status()["boot"];
    watchLog = d.workDir() + "/watch.log";
    ASSERT_TRUE(
        watch.start({fructlPath(), "--run-dir", d.runDir(), "--json", "watch", "--since", "0"},
                    watchLog, error))
        << error;
    storm.start();
  }

  // The history of one boot: its stored seqs must be 1..n with no hole, and each element
  // the one the watcher saw (`seen`, by seq) wherever the watcher saw it.
  void expectWhole(const std::vector<Row>& rows, const std::string& boot,
                   const std::map<std::uint64_t, json>& seen, std::uint64_t& last) {
    last = 0;
    for (const Row& r : rows) {
      if (r.boot != boot || !r.seq) continue;
      ASSERT_EQ(*r.seq, last + 1) << "a hole or a disorder in boot " << boot;
      last = *r.seq;
      auto it = seen.find(*r.seq);
      if (it != seen.end()) {
        EXPECT_EQ(json::parse(r.json), it->second) << "seq " << *r.seq;
      }
    }
  }

  Daemons d;
  std::string db;
  Process histd;
  Process watch;  // the witness of startWitnessedStorm
  std::string watchLog;
  FanTrayStorm storm{d};
};

std::map<std::uint64_t, json> bySeq(const std::vector<json>& events, const std::string& boot) {
  std::map<std::uint64_t, json> out;
  for (const auto& e : events)
    if (e.contains("seq") && e.value("boot", "") == boot && !e.contains("notice"))
      out[e["seq"].get<std::uint64_t>()] = e;
  return out;
}

TEST_F(HistoryE2E, AWriterKilledMidStormResumesAndTheHistoryHoldsEveryEventInOrder) {
  std::string boot, error;
  ASSERT_NO_FATAL_FAILURE(startWitnessedStorm(boot));
  const std::size_t before = historyRows(db).size();
  ASSERT_TRUE(waitFor([&] { return historyRows(db).size() >= before + 40; })) << histd.logTail();
  ::kill(histd.pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !histd.running(); }));
  // The storm goes on while no one writes the history.
  const std::size_t atKill = eventsIn(watchLog).size();
  ASSERT_TRUE(waitFor([&] { return eventsIn(watchLog).size() >= atKill + 40; }));
  Process again;
  ASSERT_TRUE(startHistd(again, db, error, "fruhistd2.log")) << error;
  const std::size_t atRestart = historyRows(db).size();
  ASSERT_TRUE(waitFor([&] { return historyRows(db).size() >= atRestart + 80; })) << again.logTail();
  storm.stop();
  ASSERT_EQ(storm.failures(), 0);
  ASSERT_TRUE(historyCaughtUp(db)) << again.logTail();
  const auto rows = historyRows(db);
  for (const Row& r : rows) EXPECT_NE(r.record, "gap") << r.json;
  std::uint64_t last = 0;
  ASSERT_TRUE(waitFor(
      [&] { return eventsIn(watchLog).size() >= status()["last_seq"].get<std::uint64_t>(); }));
  expectWhole(rows, boot, bySeq(eventsIn(watchLog), boot), last);
  EXPECT_EQ(last, status()["last_seq"].get<std::uint64_t>());
  EXPECT_EQ(rows.size(), last);
  EXPECT_EQ(again.terminate(), 0) << again.logTail();
  watch.terminate();
}

TEST_F(HistoryE2E, VexadKilledMidStormLeavesOneBootGapAndTheNewBootIsWhole) {
  std::string oldBoot, error;
  ASSERT_NO_FATAL_FAILURE(startWitnessedStorm(oldBoot));
  const std::size_t before = historyRows(db).size();
  ASSERT_TRUE(waitFor([&] { return historyRows(db).size() >= before + 60; })) << histd.logTail();
  ::kill(d.vexad().pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !d.vexad().running(); }));
  ASSERT_TRUE(d.startVexad(error)) << error;
  ASSERT_TRUE(waitFor([&] { return settled(); }));
  const std::string newBoot = status()["boot"];
  ASSERT_NE(newBoot, oldBoot);
  storm.stop();
  ASSERT_TRUE(historyCaughtUp(db)) << histd.logTail();
  Process watch2;
  const std::string watchLog2 = d.workDir() + "/watch2.log";
  ASSERT_TRUE(
      watch2.start({fructlPath(), "--run-dir", d.runDir(), "--json", "watch", "--since", "0"},
                   watchLog2, error));
  const std::uint64_t newLast = status()["last_seq"];
  ASSERT_TRUE(waitFor([&] { return eventsIn(watchLog2).size() >= newLast; }));

  const auto rows = historyRows(db);
  // The old boot: whole up to where the writer had read it, as the watcher saw it ...
  std::uint64_t oldLast = 0;
  expectWhole(rows, oldBoot, bySeq(eventsIn(watchLog), oldBoot), oldLast);
  EXPECT_GE(oldLast, before + 60);
  // ... then exactly one gap record: the old boot's end is unknown ...
  std::vector<json> gaps;
  for (const Row& r : rows)
    if (r.record == "gap") gaps.push_back(json::parse(r.json));
  ASSERT_EQ(gaps.size(), 1u) << json(gaps).dump();
  EXPECT_EQ(gaps[0]["boot"], oldBoot);
  EXPECT_EQ(gaps[0]["from_seq"], oldLast + 1);
  EXPECT_TRUE(gaps[0]["to_seq"].is_null());
  EXPECT_EQ(gaps[0]["reason"], "boot");
  // ... and the new boot whole from its first event, after the old one.
  std::uint64_t last = 0;
  expectWhole(rows, newBoot, bySeq(eventsIn(watchLog2), newBoot), last);
  EXPECT_EQ(last, newLast);
  bool inNew = false;
  for (const Row& r : rows) {
    if (r.boot == newBoot) inNew = true;
    if (inNew) {
      EXPECT_NE(r.boot, oldBoot) << "the boots interleave";
    }
  }
  EXPECT_EQ(histd.terminate(), 0) << histd.logTail();
  watch.terminate();
  watch2.terminate();
}

TEST_F(HistoryE2E, AFullDiskKeepsTheTreeServingAndYieldsAGapRecordNotAStall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the full disk";
  const std::string disk = d.workDir() + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string dbOnDisk = disk + "/history.db";
  std::string error;
  // A small ring, so that what the writer misses while the disk is full passes out of it.
  ASSERT_TRUE(startHistd(histd, dbOnDisk, error)) << error;
  ASSERT_TRUE(d.startVexad(error, {"--event-ring", "64"})) << error;
  ASSERT_TRUE(historyCaughtUp(dbOnDisk)) << histd.logTail();
  const std::string boot = status()["boot"];
  // The rebuild may have outrun the small ring before the writer subscribed: a gap too.
  std::size_t gapsBefore = 0;
  for (const Row& r : historyRows(dbOnDisk)) gapsBefore += r.record == "gap";

  // The disk fills up.
  const std::string filler = disk + "/filler";
  {
    FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(64 << 10, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  // The tree goes on serving the storm: every hot-plug answered, every event delivered.
  storm.start(/* rounds = */ 30);
  storm.stop(/* now = */ false);
  EXPECT_EQ(storm.failures(), 0);
  ASSERT_TRUE(waitFor([&] { return settled(); }));
  EXPECT_EQ(d.fructl({"tree", "/frutree", "--depth", "1"}).exitCode, 0);
  ASSERT_TRUE(waitFor([&] {
    return histd.logTail(50).find("cannot store in the history") != std::string::npos;
  })) << histd.logTail();
  EXPECT_TRUE(histd.running());

  // Room again: the writer catches up from the ring, and what the ring lost is gap records.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(historyCaughtUp(dbOnDisk)) << histd.logTail();
  const auto rows = historyRows(dbOnDisk);
  std::vector<json> gaps;
  std::uint64_t next = 1;
  for (const Row& r : rows) {
    if (r.record == "gap") {
      json g = json::parse(r.json);
      gaps.push_back(g);
      ASSERT_EQ(g["from_seq"], next) << "the gap record does not start where the history stops";
      next = g["to_seq"].get<std::uint64_t>() + 1;
      continue;
    }
    ASSERT_EQ(r.boot, boot);
    ASSERT_EQ(*r.seq, next) << "a silent hole in the history";
    ++next;
  }
  // How many gaps the full disk leaves depends on the writer's luck: a checkpoint after a
  // failed write gives the WAL's room back, so a batch may be stored while the disk is
  // still full, and the writer loses its place again after it. The rule: at least one
  // gap (the ring passed the writer), each told to the operator with its range, and,
  // above, no event missing around them.
  ASSERT_GT(gaps.size(), gapsBefore) << "the ring passed the writer: " << json(gaps).dump();
  // A hole the writer found in one batch (the ring passed it again before any event came)
  // is one record: gap records stored together (one time) are never adjacent.
  for (std::size_t i = 1; i < gaps.size(); ++i)
    EXPECT_FALSE(gaps[i]["from_seq"] == gaps[i - 1]["to_seq"].get<std::uint64_t>() + 1 &&
                 gaps[i]["time"] == gaps[i - 1]["time"])
        << "one hole in two records: " << gaps[i - 1] << " " << gaps[i];
  std::vector<std::string> told;
  for (std::size_t i = gapsBefore; i < gaps.size(); ++i) {
    const json& g = gaps[i];
    EXPECT_EQ(g["boot"], boot) << g;
    EXPECT_TRUE(g["reason"] == "expired" || g["reason"] == "overflow") << g;
    told.push_back("events " + std::to_string(g["from_seq"].get<std::uint64_t>()) + ".." +
                   std::to_string(g["to_seq"].get<std::uint64_t>()) + " of boot " + boot +
                   " are no longer in vexad's ring (" + g["reason"].get<std::string>() + ")");
  }
  // The writer tells of a gap just after storing it: its line may be a moment behind.
  auto allToldInOrder = [&] {
    const std::string log = tmvtest::readFile(histd.logPath());
    std::size_t at = 0;
    for (const std::string& t : told) {
      if ((at = log.find(t, at)) == std::string::npos) return false;
      ++at;
    }
    return true;
  };
  EXPECT_TRUE(waitFor(allToldInOrder))
      << "each gap told with its range, in order: " << json(told).dump() << "\n"
      << tmvtest::readFile(histd.logPath());
  EXPECT_EQ(next - 1, status()["last_seq"].get<std::uint64_t>());
  EXPECT_EQ(histd.terminate(), 0) << histd.logTail();
}

// fructl history as an operator runs it, on a history holding a day of the contract's
// unit records (written by the store, as fruhistd writes them).
class FructlHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir / "history.db";
    std::unique_ptr<tmv::history::HistoryStore> s;
    std::string error;
    ASSERT_EQ(tmv::history::HistoryStore::open(db, {}, s, error), 0) << error;
    std::vector<Row> rows;
    for (const auto& e : histtest::aDay()) rows.push_back(*tmv::history::rowOf(e, 0, error));
    rows.push_back(tmv::history::gapRow(histtest::BOOT_A, 15, 20, "expired",
                                        *tmv::parseRfc3339(histtest::at(200))));
    ASSERT_EQ(s->append(rows, error), 0) << error;
  }
  RunResult history(std::vector<std::string> args) {
    std::vector<std::string> argv = {fructlPath(), "history", "--db", db};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  tmvtest::TempDir dir{"fructl-history"};
  std::string db;
};

TEST_F(FructlHistory, OneLinePerUnitChangeWithLocalTimeARebuildFoldedAndGapsShown) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  RunResult r = history({});
  unsetenv("TZ");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "-- boot 5f0c2a9e8d7b41c3a6e2f10b9c8d7e6a --\n"
            "2026-12-31 11:00:00.000 CET  rebuild (start-up): 2 units, 40 modules learned in "
            "1.5 s  #1..6\n"
            "2026-12-31 11:01:00.000 CET  EXB5/SB0 [cpu] powered-off, hot-plug (poweroff)  #7\n"
            "2026-12-31 11:01:10.000 CET  EXB5/SB0 [cpu] removed, hot-plug (remove)  #9\n"
            "2026-12-31 11:01:20.000 CET  EXB5/SB0 [cpu] inserted, hot-plug (insert)  #11\n"
            "2026-12-31 11:01:30.000 CET  EXB5/SB0 [cpu] powered-on, hot-plug (poweron)  #12\n"
            "2026-12-31 11:01:40.000 CET  EXB1/SB1 [hpci] build-failed, hot-plug (insert)  #13\n"
            "2026-12-31 11:01:50.000 CET  EXB10/SB0 [cpu] powered-off, reset  #14\n"
            "2026-12-31 11:03:20.000 CET  gap: events 15..20 of boot 5f0c2a9e8d7b are not in "
            "the history (expired: vexad's ring no longer held them)\n");
}

TEST_F(FructlHistory, FiltersAndJson) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::uint64_t> seqs;  // of the JSON lines; 0 for a gap record
  };
  const Case cases[] = {
      {"a unit and what is below it", {"--unit", "EXB5/SB0"}, {5, 7, 9, 11, 12, 0}},
      {"a unit as typed in another case", {"--unit", "exb5/sb0/"}, {5, 7, 9, 11, 12, 0}},
      {"a unit as list prints it", {"--unit", "/EXB5/exb/SB0/cpu"}, {5, 7, 9, 11, 12, 0}},
      {"with its tree events", {"--unit", "EXB5/SB0", "--all"}, {4, 5, 7, 8, 9, 10, 11, 12, 0}},
      {"tree events alone", {"--tree-events"}, {2, 4, 8, 10, 0}},
      {"a kind", {"--kind", "hpci"}, {13, 0}},
      {"a cause", {"--cause", "reset"}, {14, 0}},
      {"a window",
       {"--since", "2026-12-31T10:01:00Z", "--until", "2026-12-31T10:01:20Z"},
       {7, 9, 11}},
      {"the last boot", {"--boot", "0", "--cause", "rebuild"}, {1, 3, 5, 6, 0}},
      {"a boot by a prefix of its id", {"--boot", "5f0c2a9e", "--kind", "exb"}, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    args.push_back("--json");
    RunResult r = history(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::uint64_t> got;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      EXPECT_EQ(j["schema"], 2);
      got.push_back(j.contains("seq") ? j["seq"].get<std::uint64_t>() : 0);
    }
    EXPECT_EQ(got, c.seqs);
  }
}

TEST_F(FructlHistory, BadValuesAreUsageErrorsNamingTheValue) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  const Case cases[] = {
      {{"--since", "soon"}, "'soon'"},
      {{"--until", "2026-02-30"}, "'2026-02-30'"},
      {{"--since", "1h"}, "'1h'"},
      {{"--since", "now", "--until", "-1h"}, "'now' is after"},
      {{"--cause", "hotplug"}, "'hotplug'"},
      {{"--kind", "cpux"}, "'cpux'"},
      {{"--kind", "c5v"}, "is a type of kind cassette"},  // a type is no kind
      {{"--boot", "-5"}, "--boot -5"},
      {{"--boot", "zz"}, "'zz'"},
      {{"--boot", "deadbeef"}, "--boot deadbeef"},
      {{"--unit", "EXB5 SB0"}, "'EXB5 SB0'"},
      {{"--unit", "EXB99"}, "unknown location \"EXB99\""},  // never a silent empty answer
      {{"--unit", "EXB5/SB9"}, "unknown location \"SB9\" below EXB5"},
      {{"--all", "--tree-events"}, "--tree-events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    RunResult r = history(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
  RunResult missing = run({fructlPath(), "history", "--db", dir / "none.db"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("no history at " + (dir / "none.db")), std::string::npos)
      << missing.err;
}

// The reader finds the writer's file beside the doors of a dev run.
TEST(HistoryPaths, AReaderFindsTheWritersFileInTheRunDirectory) {
  tmvtest::TempDir dir("hist-path");
  std::unique_ptr<tmv::history::HistoryStore> s;
  std::string error;
  ASSERT_EQ(tmv::history::HistoryStore::open(dir / "history.db", {}, s, error), 0) << error;
  RunResult r = run({fructlPath(), "--run-dir", dir.path(), "history"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// fruhistd as a service manager runs it: its options checked, and SIGTERM answered with
// a clean exit within the 5 s every daemon keeps, whether vexad serves or not.
TEST(Fruhistd, OptionsAreCheckedAndSigtermStopsItCleanly) {
  RunResult v = run({TMV_E2E_FRUHISTD, "--version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out.rfind("fruhistd ", 0), 0u) << v.out;
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  tmvtest::TempDir dir("fruhistd");
  const Case bad[] = {
      {{"--max-age", "90"}, "'90'"},
      {{"--max-age", "0s"}, "'0s'"},
      {{"--max-size", "1K"}, "'1K'"},
      {{"--max-size", "lots"}, "'lots'"},
      {{"--db", "/proc/nonexistent/h.db"}, "/proc/nonexistent"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> argv = {TMV_E2E_FRUHISTD, "--run-dir", dir.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
  // No vexad: it waits for one, and still stops at once.
  for (bool withVexad : {false, true}) {
    SCOPED_TRACE(withVexad ? "reading vexad's stream" : "waiting for vexad");
    Daemons d;
    std::string error;
    if (withVexad) {
      ASSERT_TRUE(d.startPlatsim(error)) << error;
      ASSERT_TRUE(d.startVexad(error)) << error;
    }
    Process p;
    const std::string db = d.workDir() + "/h.db";
    ASSERT_TRUE(p.start({TMV_E2E_FRUHISTD, "--run-dir", d.runDir(), "--db", db},
                        d.workDir() + "/fruhistd.log", error));
    ASSERT_TRUE(waitFor([&] { return p.logTail().find("writing " + db) != std::string::npos; }))
        << p.logTail();
    if (withVexad) {
      ASSERT_TRUE(waitFor([&] { return historyRows(db).size() >= 200; })) << p.logTail();
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int status = p.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << p.logTail();
  }
}

}  // namespace
}  // namespace e2e
