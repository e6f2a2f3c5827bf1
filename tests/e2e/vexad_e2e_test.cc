// vexad end to end: the real vexad hosting a test plug-in, and fructl as a user runs it,
// on a temporary run directory and system root. `fructl tree --json` matches the file the
// plug-in parsed; `fructl watch --count N --json` sees the events the plug-in posts.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "PromText.h"
#include "door.h"
#include "vexad_test_util.h"
#include "vexadclient.h"
#include "vexadproto.h"

namespace {

using vexad::test::Child;
using vexad::test::readFile;
using vexad::test::retryUntil;
using vexad::test::TempDir;

const char* const kConf =
    "node vexadtest platform {\n"
    "  node slot location {\n"
    "    prop STATE int32 1\n"
    "    node board fru {\n"
    "      prop ContainerInfo uint32 0x0a000102\n"
    "      prop Label string \"test board\"\n"
    "    }\n"
    "  }\n"
    "  node empty location {\n"
    "    prop STATE int32 0\n"
    "  }\n"
    "}\n";

// What the file above must look like in the tree, leaving out handles.
const nlohmann::json kExpected = nlohmann::json::parse(R"({
  "name": "vexadtest", "class": "platform", "path": "/vexadtest", "attached": true, "props": [],
  "children": [
    {"name": "slot", "class": "location", "path": "/vexadtest/slot", "attached": true,
     "props": [{"name": "STATE", "type": "int32", "value": 1}],
     "children": [
       {"name": "board", "class": "fru", "path": "/vexadtest/slot/board", "attached": true,
        "props": [{"name": "ContainerInfo", "type": "uint32", "value": 167772418},
                  {"name": "Label", "type": "string", "value": "test board"}],
        "children": []}]},
    {"name": "empty", "class": "location", "path": "/vexadtest/empty", "attached": true,
     "props": [{"name": "STATE", "type": "int32", "value": 0}], "children": []}]
})");

void dropHandles(nlohmann::json& node) {
  node.erase("handle");
  if (node.contains("children"))
    for (auto& c : node["children"]) dropHandles(c);
}

class VexadE2E : public ::testing::Test {
 protected:
  // Nodes the test plug-in's file holds besides kConf's.
  virtual std::string extraConf() const { return ""; }

  void SetUp() override {
    t_.write("root/etc/vexadtest/test.conf", kConf + extraConf());
    std::filesystem::create_directories(t_ / "plugins");
    std::filesystem::copy_file(VEXAD_TESTPLUGIN_PATH, t_ / "plugins/vexadtest.so");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{VEXAD_BIN, "--run-dir", run_, "--sysroot", t_ / "root",
                                 "--plugin-dir", t_ / "plugins"},
        t_ / "vexad.out", t_ / "vexad.err");
    // Ready: the tree holds the plug-in's file and the plug-in's door answers.
    vexad::VexadClient client(run_ + "/vexad_door");
    ASSERT_TRUE(retryUntil([&] {
      nlohmann::json j;
      std::string error;
      return client.get("/vexadtest/slot/board", j, error) == 0 && postEvents("/", 0) == 0;
    })) << readFile(t_ / "vexad.err");
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0) << readFile(t_ / "vexad.err");
      // Fini ran, and the event it posted was completed before vexad exited.
      EXPECT_EQ(readFile(run_ + "/vexadtest.fini"), "fini\n");
      EXPECT_EQ(readFile(run_ + "/vexadtest.drained"), "drained\n");
    }
  }

  // Asks the test plug-in to post `count` events for the node at `path`.
  int postEvents(const std::string& path, int count) {
    tmv::door::DoorClient door(run_ + "/vexadtest_door");
    std::vector<tmv::door::Value> results;
    int rc = door.call(1, {path, std::int32_t{count}}, results);
    if (rc != 0) return rc;
    return results.size() == 2 ? std::get<std::int32_t>(results[0]) : -1;
  }

  struct Ran {
    int exit;
    std::string out, err;
  };
  Ran fructl(std::vector<std::string> args) {
    args.insert(args.begin(), {FRUCTL_BIN, "--run-dir", run_});
    Child c(args, t_ / "fructl.out", t_ / "fructl.err");
    int exit = c.wait();
    return {exit, readFile(t_ / "fructl.out"), readFile(t_ / "fructl.err")};
  }

  TempDir t_;
  std::string run_ = t_ / "run";
  std::unique_ptr<Child> daemon_;
};

TEST_F(VexadE2E, TreeJsonMatchesTheParsedFile) {
  Ran r = fructl({"tree", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  nlohmann::json root = nlohmann::json::parse(r.out);
  EXPECT_EQ(root["path"], "/");
  nlohmann::json mine;
  for (const auto& c : root["children"])
    if (c["name"] == "vexadtest") mine = c;
  ASSERT_FALSE(mine.is_null()) << r.out;
  dropHandles(mine);
  EXPECT_EQ(mine, kExpected);

  // The readable form shows the states and the container information in hex.
  r = fructl({"tree", "/vexadtest"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("STATE = 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ContainerInfo = 0x0a000102"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Label = \"test board\""), std::string::npos) << r.out;

  r = fructl({"get", "/vexadtest/slot", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["props"], kExpected["children"][0]["props"]);
}

TEST_F(VexadE2E, ErrorsNameWhatWasWrong) {
  Ran r = fructl({"get", "/vexadtest/nope"});
  EXPECT_NE(r.exit, 0);
  EXPECT_NE(r.err.find("path not found: /vexadtest/nope"), std::string::npos) << r.err;
  r = fructl({"tree", "relative"});
  EXPECT_NE(r.exit, 0);
  EXPECT_NE(r.err.find("relative"), std::string::npos) << r.err;

  // A run directory that does not exist is named; one with no daemon names the door.
  Child c({FRUCTL_BIN, "--run-dir", t_ / "elsewhere", "tree"}, t_ / "x.out", t_ / "x.err");
  EXPECT_EQ(c.wait(), 3);
  EXPECT_NE(readFile(t_ / "x.err").find("run directory " + t_ / "elsewhere" + " does not exist"),
            std::string::npos)
      << readFile(t_ / "x.err");
  Child c2({FRUCTL_BIN, "--run-dir", t_.path(), "tree"}, t_ / "y.out", t_ / "y.err");
  EXPECT_EQ(c2.wait(), 3);
  EXPECT_NE(
      readFile(t_ / "y.err").find("vexad is not running: nothing serves " + t_ / "vexad_door"),
      std::string::npos)
      << readFile(t_ / "y.err");
}

TEST_F(VexadE2E, WatchSeesThePluginsEvents) {
  Child watch({FRUCTL_BIN, "--run-dir", run_, "watch", "--count", "3", "--json"}, t_ / "watch.out",
              "", /* stderrPipe = */ true);
  // fructl says when its watcher is subscribed; events posted after that reach it.
  std::string line;
  ASSERT_TRUE(watch.readStderrLine(line));
  ASSERT_NE(line.find("watching"), std::string::npos) << line;
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 3), 0);
  ASSERT_EQ(watch.wait(), 0);

  std::istringstream out(readFile(t_ / "watch.out"));
  std::vector<nlohmann::json> events;
  while (std::getline(out, line)) events.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e["name"], "vexad-test-event");
    ASSERT_EQ(e["attrs"].size(), 3u) << e.dump();
    EXPECT_EQ(e["attrs"][0]["name"], "vexa-fru-handle");
    EXPECT_EQ(e["attrs"][0]["node"]["path"], "/vexadtest/slot/board");
    EXPECT_EQ(
        e["attrs"][1],
        nlohmann::json({{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", 0x0a000102u}}));
    EXPECT_EQ(e["attrs"][2]["value"], i);
  }
}

TEST_F(VexadE2E, WatchTextShowsNamesAndAttributesOnOneLine) {
  Child watch({FRUCTL_BIN, "--run-dir", run_, "watch", "--tree-events", "--count", "1"},
              t_ / "watch.out", "",
              /* stderrPipe = */ true);
  std::string line;
  ASSERT_TRUE(watch.readStderrLine(line));
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 1), 0);
  ASSERT_EQ(watch.wait(), 0);
  const std::string out = readFile(t_ / "watch.out");
  EXPECT_NE(out.find("vexad-test-event vexa-fru-handle=0x"), std::string::npos) << out;
  EXPECT_NE(out.find("(/vexadtest/slot/board) ContainerInfo=0x0a000102 index=0"), std::string::npos)
      << out;
}

TEST_F(VexadE2E, WatchLinesCarrySeqAndTimeAndTheFiltersChooseEvents) {
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 2), 0);
  ASSERT_EQ(postEvents("/vexadtest/empty", 2), 0);
  // --since 0 replays this boot's events from the first.
  Ran r = fructl({"watch", "--tree-events", "--since", "0", "--count", "4"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (int seq = 1; std::getline(lines, line); ++seq) {
    // "SEQ TIME name attrs...": the time in RFC 3339 UTC with microseconds.
    ASSERT_EQ(line.rfind(std::to_string(seq) + " ", 0), 0u) << line;
    const std::string time = line.substr(line.find(' ') + 1, 27);
    EXPECT_EQ(time.size(), 27u);
    EXPECT_EQ(time[10], 'T') << line;
    EXPECT_EQ(time[26], 'Z') << line;
    EXPECT_NE(line.find(" vexad-test-event "), std::string::npos) << line;
  }
  // Only the events naming a node below the path, then only of an unknown name: none.
  r = fructl({"watch", "--since", "0", "--path", "/vexadtest/empty", "--json", "--count", "2"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::istringstream only(r.out);
  std::vector<std::uint64_t> seqs;
  while (std::getline(only, line)) seqs.push_back(nlohmann::json::parse(line)["seq"]);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 4}));
  // A name no tree event has is a usage error, not a silent empty stream; an idle
  // stream's timeout says so on standard error only.
  r = fructl({"watch", "--since", "0", "--event", "no-such-event", "--timeout", "0.2"});
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_NE(r.err.find("no such tree event"), std::string::npos) << r.err;
  r = fructl({"watch", "--tree-events", "--since", "4", "--timeout", "0.2"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

TEST_F(VexadE2E, WatchEndsOnItsCountOrTimeoutAndWhenVexadStops) {
  // An idle tree: --count alone would wait; --timeout ends it with 1.
  Ran r = fructl({"watch", "--count", "3", "--timeout", "0.2"});
  EXPECT_EQ(r.exit, 1) << r.err;
  // A cursor of another boot, or one this boot has not reached: one resync notice.
  r = fructl(
      {"watch", "--json", "--since", "5", "--boot", std::string(32, 'e'), "--timeout", "0.2"});
  EXPECT_EQ(r.exit, 1) << r.err;
  auto notice = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(notice["notice"], "resync");
  EXPECT_EQ(notice["reason"], "boot");

  Child watch({FRUCTL_BIN, "--run-dir", run_, "watch", "--tree-events"}, t_ / "watch.out", "",
              /* stderrPipe = */ true);
  std::string line;
  ASSERT_TRUE(watch.readStderrLine(line));
  ASSERT_NE(line.find("watching"), std::string::npos) << line;
  // vexad stopping in good order ends the watch with 0.
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(), 0) << readFile(t_ / "vexad.err");
  daemon_.reset();
  EXPECT_EQ(watch.wait(), 0);
  // The plug-in's fini event was still delivered to the watcher before it ended.
  EXPECT_NE(readFile(t_ / "watch.out").find("vexad-test-fini"), std::string::npos);
}

TEST_F(VexadE2E, AWatcherThatNeverReadsSlowsNobodyAndTheStreamStaysInItsBound) {
  vexad::VexadClient client(run_ + "/vexad_door");
  unsigned stuck = 0;
  std::string error;
  ASSERT_EQ(client.subscribe(stuck, error), 0) << error;
  constexpr int kEvents = 6000;  // more than the ring keeps
  Child watch({FRUCTL_BIN, "--run-dir", run_, "--json", "watch", "--count", std::to_string(kEvents),
               "--timeout", "60"},
              t_ / "watch.out", "", /* stderrPipe = */ true);
  std::string line;
  ASSERT_TRUE(watch.readStderrLine(line));
  // In batches the reading watcher keeps up with (a reader that fell a whole ring behind
  // would rightly get a resync instead).
  auto linesOut = [&] {
    std::istringstream in(readFile(t_ / "watch.out"));
    std::string l;
    int n = 0;
    while (std::getline(in, l)) ++n;
    return n;
  };
  for (int done = 0; done < kEvents; done += 1000) {
    ASSERT_EQ(postEvents("/vexadtest/slot/board", 1000), 0);
    ASSERT_TRUE(retryUntil([&] { return linesOut() >= done + 1000; }));
  }
  // The reading watcher got every event although the other never read one.
  EXPECT_EQ(watch.wait(), 0);
  nlohmann::json status;
  ASSERT_EQ(client.status(status, error), 0) << error;
  EXPECT_LE(status["ring"]["events"], status["ring"]["limit"]) << status.dump();
  EXPECT_LE(status["ring"]["bytes"], status["ring"]["byte_limit"]) << status.dump();
  EXPECT_EQ(status["ring"]["limit"], vexad::EVENT_RING_LIMIT);
  // The one that never read is told once, then is live.
  vexad::VexadClient::Events got;
  ASSERT_EQ(client.poll(stuck, 0, got, error), 0) << error;
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0]["reason"], "overflow");
  EXPECT_EQ(got.events[0]["seq"], status["last_seq"]);
}

// Once vexad is quiet it keeps the ring's full blocks packed: the ring then takes a
// fraction of its JSON, and a watcher resuming from the first event reads every element
// as it was before, then the live ones.
TEST_F(VexadE2E, AQuietVexadKeepsTheRingPackedAndAResumingWatcherReadsItWhole) {
  vexad::VexadClient client(run_ + "/vexad_door");
  std::string error;
  auto readFromTheFirst = [&] {
    std::vector<std::string> out;
    const vexad::VexadClient::Cursor from{"", 0};
    vexad::VexadClient::Subscription sub;
    EXPECT_EQ(client.subscribe(&from, sub, error), 0) << error;
    while (out.size() < sub.lastSeq) {
      vexad::VexadClient::Events got;
      if (client.poll(sub.watcher, 1000, got, error) != 0 || got.events.empty()) break;
      for (const nlohmann::json& e : got.events) out.push_back(e.dump());
    }
    EXPECT_EQ(client.unsubscribe(sub.watcher, error), 0) << error;
    return out;
  };
  auto status = [&] {
    nlohmann::json j;
    EXPECT_EQ(client.status(j, error), 0) << error;
    return j;
  };
  auto ring = [&] { return status()["ring"]; };
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 2000), 0);  // about 10 blocks
  ASSERT_TRUE(retryUntil([&] {
    const nlohmann::json j = status();
    return j["settled"] == true && j["last_seq"] >= 2000;
  })) << status().dump();
  const std::vector<std::string> before = readFromTheFirst();
  ASSERT_GE(before.size(), 2000u);
  // Every full block packed: the ring takes a fraction of its JSON (the blocks are packed
  // one after the other, so a status may see some of them packed first).
  ASSERT_TRUE(retryUntil([&] {
    const nlohmann::json r = ring();
    return r["packed_blocks"] > 0 &&
           r["storage_bytes"].get<double>() < r["bytes"].get<double>() / 4;
  })) << "the ring was not packed in 20 s: "
      << ring().dump();
  EXPECT_EQ(readFromTheFirst(), before);
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 1), 0);
  const std::vector<std::string> after = readFromTheFirst();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
}

// A tree ten times the default machine's snapshot (475 KB of JSON) and more.
class VexadBigTreeE2E : public VexadE2E {
 protected:
  std::string extraConf() const override {
    std::string text = "node big c {\n";
    for (int g = 0; g < 100; ++g) {
      // Long group names make long paths: more JSON for the same file size.
      text += "node group-of-two-hundred-and-fifty-units-" + std::to_string(g) + " c {\n";
      for (int i = 0; i < 250; ++i)
        text += "node unit" + std::to_string(i) + " fru {\nprop STATE int32 1\n}\n";
      text += "}\n";
    }
    return text + "}\n";
  }
};

TEST_F(VexadBigTreeE2E, FructlTreeReadsATreeTenTimesTheDefaultMachineWhole) {
  Ran r = fructl({"--json", "tree", "/"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto tree = nlohmann::json::parse(r.out);
  EXPECT_GE(tree.dump().size(), 10u * 475u * 1000u);
  std::size_t nodes = 0;
  std::function<void(const nlohmann::json&)> count = [&](const nlohmann::json& n) {
    ++nodes;
    for (const auto& c : n["children"]) count(c);
  };
  count(tree);
  // The root, kConf's four, and big with its 100 groups of 250.
  EXPECT_EQ(nodes, 1u + 4u + 1u + 100u + 100u * 250u);
  // The text form too.
  r = fructl({"tree", "/big/group-of-two-hundred-and-fifty-units-99"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("unit249 [fru]"), std::string::npos);
}

using tmvtest::promtool;
using tmvtest::promtoolCheck;
using tmvtest::sampleValue;

TEST_F(VexadE2E, StatsAreValidPrometheusTextAndTheirCountersMoveWithTheCalls) {
  if (promtool().empty()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  Ran r = fructl({"stats", "--prometheus"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string said;
  EXPECT_EQ(promtoolCheck(t_, r.out, said), 0) << said << r.out;
  const double posted = sampleValue(r.out, "vexad_events_posted_total");
  const double gets =
      sampleValue(r.out, "vexad_requests_total{method=\"get\",status=\"VEXAD_OK\"}");
  ASSERT_GE(posted, 0) << r.out;
  EXPECT_GT(sampleValue(r.out, "vexad_process_resident_memory_bytes"), 0) << r.out;
  EXPECT_GT(sampleValue(r.out, "vexad_process_threads"), 0) << r.out;

  ASSERT_EQ(postEvents("/vexadtest/slot/board", 5), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fructl({"get", "/vexadtest"}).exit, 0);
  ASSERT_EQ(fructl({"settle", "--timeout", "20"}).exit, 0);
  r = fructl({"stats", "--prometheus"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(promtoolCheck(t_, r.out, said), 0) << said;
  EXPECT_EQ(sampleValue(r.out, "vexad_events_posted_total"), posted + 5) << r.out;
  EXPECT_EQ(sampleValue(r.out, "vexad_requests_total{method=\"get\",status=\"VEXAD_OK\"}"),
            std::max(gets, 0.0) + 3)
      << r.out;
  EXPECT_EQ(sampleValue(r.out, "vexad_stream_events_total"), posted + 5) << r.out;
  // The JSON form carries the same families.
  r = fructl({"--json", "stats"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out)["families"].is_array());
}

TEST_F(VexadE2E, TheMetricsDirectoryGetsAnAtomicallyReplacedPromFile) {
  if (promtool().empty()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  daemon_->signal(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);
  std::filesystem::create_directories(t_ / "metrics");
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{VEXAD_BIN, "--run-dir", run_, "--sysroot", t_ / "root",
                               "--plugin-dir", t_ / "plugins", "--metrics-dir", t_ / "metrics",
                               "--metrics-interval", "0.1"},
      t_ / "vexad.out", t_ / "vexad.err");
  const std::string prom = t_ / "metrics/vexad.prom";
  ASSERT_TRUE(retryUntil([&] { return sampleValue(readFile(prom), "vexad_settled") == 1; }))
      << readFile(t_ / "vexad.err");
  ASSERT_TRUE(retryUntil([&] { return postEvents("/", 0) == 0; }));
  const double before = sampleValue(readFile(prom), "vexad_events_posted_total");
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 4), 0);
  ASSERT_TRUE(retryUntil([&] {
    return sampleValue(readFile(prom), "vexad_events_posted_total") == before + 4;
  })) << readFile(prom);
  std::string said;
  EXPECT_EQ(promtoolCheck(t_, readFile(prom), said), 0) << said;
  // Only the file itself: the temporary files are renamed over it.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t_ / "metrics")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
