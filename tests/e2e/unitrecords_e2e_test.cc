// The unit records of vexad's stream end to end: the real platsim, vexad with the FRU
// event plug-in, and fructl. A hot-plug sequence yields exactly its records with their
// causes and tree events, a rescan is one bracket with no hot-plug in it, and a watcher
// resumes across both kinds of element.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ReadFile.h"
#include "e2e_harness.h"
#include "streamelement.h"
#include "vexadclient.h"

namespace e2e {
namespace {

using nlohmann::json;
using tmvtest::readFile;
using Kind = vexad::StreamElement::Kind;

struct Stream {
  explicit Stream(const Daemons& d) : client(d.runDir() + "/vexad_door") {}

  // Waits until vexad has settled; its last sequence number.
  std::uint64_t settle() {
    std::uint64_t last = 0;
    std::string error;
    EXPECT_TRUE(waitFor([&] {
      json status;
      if (client.status(status, error) != 0 || !status["settled"].get<bool>()) return false;
      last = status["last_seq"].get<std::uint64_t>();
      return true;
    })) << error;
    return last;
  }

  // Waits for the end of the start-up rebuild (vexad may answer before its plug-ins'
  // init has begun, when it is settled with nothing learned yet), then for vexad to
  // settle; its last sequence number.
  std::uint64_t learned() {
    std::string error;
    vexad::VexadClient::Cursor cursor{"", 0};
    vexad::VexadClient::Subscription sub;
    EXPECT_EQ(client.subscribe(&cursor, sub, error), 0) << error;
    bool ended = false;
    EXPECT_TRUE(waitFor([&] {
      vexad::VexadClient::Events batch;
      if (client.poll(sub.watcher, 200, batch, error) != 0) return false;
      for (const json& j : batch.events) {
        vexad::StreamElement e;
        if (vexad::decodeStreamElement(j, e, error) && e.kind == Kind::RebuildEnd) ended = true;
      }
      return ended;
    })) << "no end of the start-up rebuild: "
        << error;
    client.unsubscribe(sub.watcher, error);
    return settle();
  }

  // Every element after `since` up to `last`, decoded, in order.
  std::vector<vexad::StreamElement> read(std::uint64_t since, std::uint64_t last,
                                         std::vector<json>* raw = nullptr) {
    std::vector<vexad::StreamElement> out;
    std::string error;
    vexad::VexadClient::Cursor cursor{"", since};
    vexad::VexadClient::Subscription sub;
    EXPECT_EQ(client.subscribe(&cursor, sub, error), 0) << error;
    EXPECT_TRUE(waitFor([&] {
      vexad::VexadClient::Events batch;
      if (client.poll(sub.watcher, 200, batch, error) != 0) return false;
      for (const json& j : batch.events) {
        vexad::StreamElement e;
        EXPECT_TRUE(vexad::decodeStreamElement(j, e, error)) << error << ": " << j.dump();
        if (raw != nullptr) raw->push_back(j);
        out.push_back(std::move(e));
      }
      return !out.empty() && out.back().at.seq >= last;
    })) << "read up to "
        << out.size() << " elements: " << error;
    client.unsubscribe(sub.watcher, error);
    return out;
  }

  vexad::VexadClient client;
};

// A unit record as the tests expect it: "change unit kind cause[ method]".
std::string brief(const vexad::StreamElement& e) {
  std::string s = e.change + " " + e.unit + " " + e.unitKind + " " + e.causeType;
  if (!e.causeMethod.empty()) s += " " + e.causeMethod;
  if (e.causeType == "rebuild") s += " " + e.reason;
  return s;
}

const vexad::StreamElement* bySeq(const std::vector<vexad::StreamElement>& all, std::uint64_t s) {
  for (const auto& e : all)
    if (e.at.seq == s) return &e;
  return nullptr;
}

TEST(UnitRecordsE2E, HotPlugSequenceYieldsExactlyItsRecordsWithTheirCausesAndEvents) {
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  Stream s(d);
  const std::uint64_t start = s.learned();

  for (const char* verb : {"poweroff", "remove", "insert", "poweron", "poweroff", "remove"}) {
    RunResult r = d.fructl({"sim", verb, "fantray", "3"});
    ASSERT_EQ(r.exitCode, 0) << verb << ": " << r.err << d.logs();
  }
  // A build that fails: the unit's file is broken on disk when the unit comes in; the
  // next insert after the repair builds it.
  const std::string file = d.sysroot() + "/etc/opt/KRLQTMV/TMV1.5/config/fru/fantray.conf";
  std::string good;
  {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    good = all.str();
  }
  ASSERT_FALSE(good.empty()) << file;
  std::ofstream(file) << "node fan-tray {\n";
  EXPECT_NE(d.fructl({"sim", "insert", "fantray", "3"}).exitCode, 0);
  std::ofstream(file) << good;
  ASSERT_EQ(d.fructl({"sim", "remove", "fantray", "3"}).exitCode, 0);
  ASSERT_EQ(d.fructl({"sim", "insert", "fantray", "3"}).exitCode, 0);

  const std::uint64_t last = s.settle();
  const std::vector<vexad::StreamElement> all = s.read(start, last);
  std::vector<std::string> records;
  for (const auto& e : all) {
    ASSERT_NE(e.kind, Kind::Resync);
    if (e.kind != Kind::Unit) continue;
    records.push_back(brief(e));
    EXPECT_EQ(e.location, "/frutree/chassis/FT3");
    EXPECT_EQ(e.path, e.change == "build-failed" ? "" : "/frutree/chassis/FT3/fan-tray");
    EXPECT_EQ(e.unitType, "fan-tray") << brief(e);  // the class, or the failed file's
    // Each record follows the tree events it names, which name its nodes.
    for (std::uint64_t seq : e.events) {
      ASSERT_LT(seq, e.at.seq) << brief(e);
      const vexad::StreamElement* ev = bySeq(all, seq);
      ASSERT_NE(ev, nullptr) << brief(e) << " names " << seq;
      ASSERT_EQ(ev->kind, Kind::TreeEvent);
      EXPECT_EQ(ev->name, e.change == "inserted" || e.change == "powered-on" ? "vexa-fru-added"
                                                                             : "vexa-fru-removed")
          << brief(e);
      EXPECT_EQ(ev->paths.front(), "/frutree/chassis/FT3") << brief(e);
    }
    const std::size_t announced = e.change == "powered-off" || e.change == "build-failed" ? 0 : 1;
    EXPECT_EQ(e.events.size(), announced) << brief(e);
  }
  const std::vector<std::string> want = {
      "powered-off FT3 fan-tray hot-plug poweroff", "removed FT3 fan-tray hot-plug remove",
      "inserted FT3 fan-tray hot-plug insert",      "powered-on FT3 fan-tray hot-plug poweron",
      "powered-off FT3 fan-tray hot-plug poweroff", "removed FT3 fan-tray hot-plug remove",
      "build-failed FT3 fan-tray hot-plug insert",  "inserted FT3 fan-tray hot-plug insert",
  };
  EXPECT_EQ(records, want) << d.logs();

  // One message-log line per unit change, what, where and why.
  ASSERT_TRUE(d.stopAll(error)) << error;
  std::ifstream log(d.workDir() + "/vexad-messages.log");
  std::string line;
  std::size_t lines = 0;
  while (std::getline(log, line))
    if (line.find("VEXAD_UNIT_CHANGE: unit build-failed: FT3 (fan-tray), cause hot-plug insert") !=
        std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST(UnitRecordsE2E, RescanIsOneBracketWithNoHotPlugAndResumeCrossesBothKinds) {
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  Stream s(d);
  const std::uint64_t start = s.learned();
  RunResult r = d.fructl({"rescan"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::uint64_t last = s.settle();
  std::vector<json> raw;
  const std::vector<vexad::StreamElement> all = s.read(start, last, &raw);

  std::size_t begins = 0, ends = 0, inserted = 0, units = 0;
  bool inside = false;
  for (const auto& e : all) {
    if (e.kind == Kind::RebuildBegin) {
      ++begins;
      inside = true;
      EXPECT_EQ(e.reason, "rescan");
    } else if (e.kind == Kind::RebuildEnd) {
      ++ends;
      inside = false;
      EXPECT_EQ(e.reason, "rescan");
      units = e.units;
      EXPECT_GT(e.modules, 0u);
    } else if (e.kind == Kind::Unit) {
      EXPECT_TRUE(inside) << "a record outside the bracket: " << brief(e);
      EXPECT_EQ(e.causeType, "rebuild") << brief(e);
      EXPECT_EQ(e.reason, "rescan") << brief(e);
      inserted += e.change == "inserted";
    }
  }
  EXPECT_EQ(begins, 1u);
  EXPECT_EQ(ends, 1u);
  EXPECT_EQ(all.back().kind, Kind::RebuildEnd);
  EXPECT_EQ(units, inserted);
  EXPECT_GT(units, 100u);  // the default machine's units

  // fructl resumes after any element, record or tree event, with both kinds in order.
  const std::size_t half = all.size() / 2;
  r = d.fructl({"--json", "watch", "--all", "--since", std::to_string(all[half].at.seq), "--count",
                std::to_string(all.size() - half - 1), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream out(r.out);
  std::string line;
  std::size_t i = half + 1;
  while (std::getline(out, line)) {
    ASSERT_LT(i, raw.size());
    json got = json::parse(line);
    got.erase("schema");
    EXPECT_EQ(got, raw[i]) << "element " << i;
    ++i;
  }
  EXPECT_EQ(i, raw.size());
  // In text, by default, one line per unit change and the bracket's end.
  r = d.fructl({"watch", "--since", std::to_string(all[all.size() - 2].at.seq), "--count", "1",
                "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("rebuild ends (rescan): " + std::to_string(units) + " units"),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(d.stopAll(error)) << error;
}

// One definition of a unit: the rebuild's end record counts exactly the units and modules
// that fructl list's census finds in the tree the rebuild left, its "inserted" records
// name exactly the census's units, each with the census's kind and type; after a rescan
// and after a cassette is pulled, the same.
TEST(UnitRecordsE2E, TheRebuildCountsWhatTheCensusOfItsTreeCounts) {
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  Stream s(d);
  std::uint64_t since = 0;
  std::uint64_t last = s.learned();
  for (const char* step : {"start-up", "rescan after a cassette is pulled"}) {
    SCOPED_TRACE(step);
    const std::vector<vexad::StreamElement> all = s.read(since, last);
    json list;
    ASSERT_TRUE(d.fructlJson({"list"}, list, error)) << error;
    std::map<std::string, std::pair<std::string, std::string>> census;  // unit: kind, type
    for (const json& u : list["units"])
      if (u["state"] != "absent" && !u["fixed"].get<bool>())
        census[u["slot"]] = {u["kind"].get<std::string>(), u["type"].get<std::string>()};
    std::map<std::string, std::pair<std::string, std::string>> inserted;
    const vexad::StreamElement* end = nullptr;
    for (const auto& e : all) {
      if (e.kind == Kind::RebuildEnd) end = &e;
      if (e.kind == Kind::Unit && e.change == "inserted")
        inserted[e.unit] = {e.unitKind, e.unitType};
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->units, list["unit_count"].get<std::uint64_t>());
    EXPECT_EQ(end->modules, list["module_count"].get<std::uint64_t>());
    EXPECT_EQ(inserted, census);
    EXPECT_EQ(list["fixed_count"], 1) << "the centerplane";
    if (since == 0) {
      EXPECT_EQ(end->units, 130u) << "the default machine's units";
      EXPECT_EQ(end->modules, 771u);
      EXPECT_EQ(census["EXB5/SB1/IOC1"], (std::pair<std::string, std::string>{"cassette", "c5v"}));
      EXPECT_EQ(census["CSB0/SCPER"],
                (std::pair<std::string, std::string>{"sc-peripheral", "sc-peripheral"}));
    } else {
      EXPECT_EQ(end->units, 129u) << "the cassette pulled";
    }
    if (since != 0) break;
    // The next step: a cassette out, then a rescan, whose elements follow `since`.
    RunResult r = d.fructl({"sim", "remove", "cassette", "5", "c5v", "0", "on", "hpci"});
    ASSERT_EQ(r.exitCode, 0) << r.err << d.logs();
    since = s.settle();
    r = d.fructl({"rescan"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    last = s.settle();
  }
  ASSERT_TRUE(d.stopAll(error)) << error;
}

// What fructl watch refuses, and how: a cursor it cannot honour, a filter no element can
// match, and a timeout that is an answer, not an error document among the stream.
TEST(UnitRecordsE2E, WatchRefusesWhatItCannotHonourAndEndsATimeoutOnStandardError) {
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  Stream s(d);
  const std::uint64_t last = s.learned();
  struct Row {
    std::vector<std::string> args;
    int exit;
    const char* says;
  };
  const Row rows[] = {
      {{"--since", "-5"}, 2, "expected a sequence number"},                    // no wrap round
      {{"--since", std::to_string(last + 1000)}, 2, "beyond the last event"},  // no gap claimed
      {{"--since", "1", "--boot", "xyz"}, 2, "a boot id is 32"},
      {{"--since", "1", "--boot", std::string(32, 'A')}, 2, "a boot id is 32"},  // uppercase
      {{"--event", "vexa-fru-addd"}, 2, "no such tree event"},
      {{"--path", "relative"}, 2, "a tree path starts with"},
      {{"--kind", "cpuu"}, 2, "no such unit kind"},
      {{"--cause", "hotplug"}, 2, "expected one of hot-plug, rebuild, reset"},
      {{"--unit", "EXB5;"}, 2, "unknown location"},
      {{"--unit", "EXB18"}, 2, "expected one of FT0-FT7"},  // 0..17
      {{"--unit", "EXB5/SB2"}, 2, "below EXB5: expected one of SB0, SB1"},
      {{"--unit", "EXB5//SB0"}, 2, "below EXB5: expected one of SB0, SB1"},
      {{"--unit", "SB0"}, 2, "is not in the chassis itself"},  // every slot 0 to list
      {{"--tree-events", "--all"}, 2, "exclude each other"},
      {{"--timeout", "0.2"}, 1, "timed out after 0.2 s"},
  };
  for (const Row& row : rows) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"watch"};
      if (json) args.insert(args.begin(), "--json");
      args.insert(args.end(), row.args.begin(), row.args.end());
      if (row.exit != 1) args.insert(args.end(), {"--timeout", "5"});
      RunResult r = d.fructl(args);
      std::string shown;
      for (const auto& a : args) shown += " " + a;
      EXPECT_EQ(r.exitCode, row.exit) << shown << ": " << r.err;
      EXPECT_NE(r.err.find(row.says), std::string::npos) << shown << ": " << r.err;
      if (row.exit == 1) {
        EXPECT_EQ(r.out, "") << shown << ": nothing but the stream on stdout";
      }
    }
  }
  // A unit typed in another case or with a trailing "/" is the unit list shows: its
  // changes are shown.
  Process watch;
  ASSERT_TRUE(watch.start(
      {fructlPath(), "--run-dir", d.runDir(), "watch", "--unit", "exb5/sb0/", "--count", "1"},
      d.workDir() + "/watch.log", error))
      << error;
  ASSERT_TRUE(waitFor([&] {
    return !watch.running() || readFile(watch.logPath()).find("watching") != std::string::npos;
  })) << watch.logTail();
  ASSERT_EQ(d.fructl({"sim", "poweroff", "slot0", "5"}).exitCode, 0) << d.logs();
  EXPECT_EQ(watch.terminate(0), 0) << watch.logTail();  // signal 0: waits for its exit
  EXPECT_NE(readFile(watch.logPath()).find("powered-off EXB5/SB0"), std::string::npos)
      << watch.logTail();
  ASSERT_TRUE(d.stopAll(error)) << error;
}

}  // namespace
}  // namespace e2e
