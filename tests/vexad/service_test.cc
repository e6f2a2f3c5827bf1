// The client door end to end in one process: the real door server, VexadService and
// VexadClient on a temporary run directory, with the real tree behind them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "UnitKinds.h"
#include "door.h"
#include "doornames.h"
#include "ptree.h"
#include "vexa.h"
#include "vexad_test_util.h"
#include "vexadclient.h"
#include "vexadproto.h"
#include "vexadservice.h"

namespace vexad {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::drainEvents();
    vexa::resetTree();
    vexa::setSysroot(dir_.path());
    tmv::setRunDir(dir_.path());
    dir_.write("etc/t.conf",
               "node frutree platform {\n"
               "  node slot0 location {\n"
               "    prop STATE int32 1\n"
               "    node cpu fru {\n"
               "      prop ContainerInfo uint32 0x05000100\n"
               "      prop Label string \"CPU board\"\n"
               "    }\n"
               "  }\n"
               "}\n");
    vexa_nodehdl_t root = 0;
    ASSERT_EQ(ptree_get_root(&root), 0);
    ASSERT_EQ(vexad_pluginutil_parse_config_file(root, "/etc/t.conf"), 0);
    ASSERT_EQ(server_.registerObj(&service_, 0), 0);
    ASSERT_EQ(server_.doorCreate(VEXAD_DOOR, 0), 0);
  }
  void TearDown() override {
    service_.shutdown();
    server_.shutdown();
  }

  test::TempDir dir_;
  VexadService service_;
  DoorServer server_{0};
  VexadClient client_;
};

TEST_F(ServiceTest, SnapshotAndGetShowTheParsedTree) {
  nlohmann::json tree;
  std::string error;
  ASSERT_EQ(client_.snapshot("/frutree", -1, tree, error), 0) << error;
  EXPECT_EQ(tree["path"], "/frutree");
  EXPECT_EQ(tree["class"], "platform");
  const auto& slot = tree["children"][0];
  EXPECT_EQ(slot["name"], "slot0");
  EXPECT_EQ(slot["props"][0], nlohmann::json({{"name", "STATE"}, {"type", "int32"}, {"value", 1}}));
  const auto& cpu = slot["children"][0];
  EXPECT_EQ(cpu["path"], "/frutree/slot0/cpu");
  EXPECT_EQ(cpu["props"][0]["value"], 0x05000100u);
  EXPECT_EQ(cpu["props"][1]["value"], "CPU board");

  // Depth 1 stops below the children.
  ASSERT_EQ(client_.snapshot("/frutree", 1, tree, error), 0) << error;
  EXPECT_TRUE(tree["children"][0]["children"].empty());

  nlohmann::json node;
  ASSERT_EQ(client_.get("/frutree/slot0/cpu", node, error), 0) << error;
  EXPECT_EQ(node["name"], "cpu");
  EXPECT_FALSE(node.contains("children"));
  EXPECT_EQ(node["props"].size(), 2u);
}

struct BadRequest {
  const char* what;
  std::string path;
  int code;
  std::string message;  // a part of the error text
};

TEST_F(ServiceTest, BadPathsAreRefusedWithTheirReason) {
  const BadRequest cases[] = {
      // The tree's own answer for a path nobody has, named in the message.
      {"missing node", "/frutree/nope", PTREE_ENODE_NOT_FOUND, "path not found: /frutree/nope"},
      {"relative path", "frutree", VEXAD_E_BAD_REQUEST, "does not start with"},
      {"empty path", "", VEXAD_E_BAD_REQUEST, "empty path"},
      // Longer than any client should send: refused before the tree is asked.
      {"oversized path", "/" + std::string(MAX_PATH_BYTES, 'a'), VEXAD_E_BAD_REQUEST,
       "over the limit"},
  };
  for (const auto& c : cases) {
    nlohmann::json out = "untouched";
    std::string error;
    EXPECT_EQ(client_.get(c.path, out, error), c.code) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(out, "untouched") << c.what;
    EXPECT_EQ(client_.snapshot(c.path, -1, out, error), c.code) << c.what;
  }
}

TEST_F(ServiceTest, MalformedCallsGetAnErrorAndTheServiceKeepsServing) {
  tmv::door::DoorClient raw(VEXAD_DOOR);
  std::vector<tmv::door::Value> results;
  // Each row is a call the service must refuse with VEXAD_E_BAD_REQUEST.
  const std::pair<unsigned, std::vector<tmv::door::Value>> cases[] = {
      {99, {}},                                             // unknown method
      {METHOD_SNAPSHOT, {}},                                // missing parameters
      {METHOD_GET, {std::int32_t{5}}},                      // wrong parameter type
      {METHOD_POLL, {std::uint32_t{1}, std::int32_t{-1}}},  // negative timeout
      {METHOD_POLL, {std::uint32_t{1}, std::int32_t{MAX_POLL_TIMEOUT_MS + 1}}},  // too long
  };
  for (const auto& [method, params] : cases) {
    ASSERT_EQ(raw.call(method, params, results), 0) << method;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(std::get<std::int32_t>(results[0]), VEXAD_E_BAD_REQUEST) << method;
  }
  nlohmann::json node;
  std::string error;
  EXPECT_EQ(client_.get("/frutree", node, error), 0) << error;
}

TEST_F(ServiceTest, WatchersReceiveEventsOverTheDoor) {
  unsigned w = 0;
  std::string error;
  ASSERT_EQ(client_.subscribe(w, error), 0) << error;
  vexa_nodehdl_t cpu = 0;
  ASSERT_EQ(ptree_get_node_by_path("/frutree/slot0/cpu", &cpu), 0);
  // No argument at all is a valid event too.
  ASSERT_EQ(ptree_post_event("vexa-plain", nullptr, 0, [](char*, void*, std::size_t) {}), 0);
  VexadClient::Events got;
  ASSERT_EQ(client_.poll(w, MAX_POLL_TIMEOUT_MS, got, error), 0) << error;
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0]["name"], "vexa-plain");
  EXPECT_TRUE(got.events[0]["attrs"].empty());

  ASSERT_EQ(client_.unsubscribe(w, error), 0);
  EXPECT_EQ(client_.poll(w, 0, got, error), VEXAD_E_NO_WATCHER);
  EXPECT_NE(error.find("no watcher"), std::string::npos) << error;
}

// fructl settle against this door: its exit code (-1 when it could not be run).
int fructlSettle(const std::string& runDir, const char* timeoutS) {
  const std::string cmd = std::string(FRUCTL_BIN) + " --run-dir '" + runDir +
                          "' settle --timeout " + timeoutS + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double settledGauge(VexadService& service) {
  const tmv::metrics::Registry r = service.metrics();
  for (const auto& f : r.families())
    if (f.name == "vexad_settled" && !f.samples.empty()) return f.samples[0].value;
  return -1;
}

// "settled" is one definition, read by the door's status (and so fructl settle), the
// gauge and the daemon's STATUS=. The door serves before the plug-in libraries are loaded
// and their init runs: nothing is busy and no event is queued then, yet vexad has learnt
// nothing, so it must not say settled until the first init has returned.
TEST_F(ServiceTest, NotSettledBeforeThePluginsInitHasRun) {
  auto status = [&] {
    nlohmann::json j;
    std::string error;
    EXPECT_EQ(client_.status(j, error), 0) << error;
    return j;
  };
  struct Step {
    const char* when;
    std::function<void()> act;
    bool settled;
  };
  const Step steps[] = {
      {"served, no init yet", [] {}, false},
      {"start-up init running", [&] { service_.pluginsStarting(); }, false},
      {"start-up init returned", [&] { service_.pluginsStarted(); }, true},
      {"rescan init running", [&] { service_.pluginsStarting("rescan"); }, false},
      {"rescan init returned", [&] { service_.pluginsStarted(); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.when);
    step.act();
    const nlohmann::json j = status();
    EXPECT_EQ(j["settled"], step.settled) << j.dump();
    EXPECT_EQ(j["plugins_starting"], !step.settled) << j.dump();
    EXPECT_EQ(service_.progress().settled(), step.settled);
    EXPECT_EQ(settledGauge(service_), step.settled ? 1 : 0);
    if (!step.settled) {
      EXPECT_EQ(fructlSettle(dir_.path(), "0.2"), 1);
    }
  }
  EXPECT_EQ(fructlSettle(dir_.path(), "20"), 0);
}

TEST_F(ServiceTest, ATreeTooLargeForOneReplyIsReadWholeInChunks) {
  std::string text = "node big c {\n";
  const std::string value(400, 'x');  // a file under the parser's 1 MiB
  for (int i = 0; i < 2000; ++i)
    text += " node n" + std::to_string(i) + " c {\n  prop v string \"" + value + "\"\n }\n";
  text += "}\n";
  dir_.write("etc/big.conf", text);
  vexa_nodehdl_t root = 0;
  ASSERT_EQ(ptree_get_root(&root), 0);
  ASSERT_EQ(vexad_pluginutil_parse_config_file(root, "/etc/big.conf"), 0);
  nlohmann::json out;
  std::string error;
  // Two replies' worth and more, read whole and in order.
  ASSERT_EQ(client_.snapshot("/big", -1, out, error), 0) << error;
  ASSERT_EQ(out["children"].size(), 2000u);
  EXPECT_EQ(out["children"][1999]["name"], "n1999");
  EXPECT_EQ(out["children"][1999]["props"][0]["value"], value);
  // Nothing stays held once read.
  EXPECT_EQ(service_.snapshots().held(), 0u);
  // The one-reply method still refuses it, with a hint.
  tmv::door::DoorClient door(VEXAD_DOOR);
  std::vector<tmv::door::Value> results;
  ASSERT_EQ(door.call(METHOD_SNAPSHOT, {std::string("/big"), std::int32_t{-1}}, results), 0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::get<std::int32_t>(results[0]), VEXAD_E_TOO_LARGE);
  EXPECT_NE(std::get<std::string>(results[1]).find("sub-tree"), std::string::npos);
}

TEST(SnapshotStoreTest, HeldSnapshotsAreBoundedInNumberAndTimeAndGoOnceRead) {
  std::atomic<std::int64_t> ms{0};
  SnapshotStore store(
      [&] { return SnapshotStore::Clock::time_point(std::chrono::milliseconds(ms.load())); });
  std::size_t chunks = 0;
  std::string out, error;
  // Bounded in number: the least recently read goes first.
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < MAX_HELD_SNAPSHOTS + 2; ++i) {
    ms += 1;
    ids.push_back(store.open("{\"n\":" + std::to_string(i) + "}", chunks));
  }
  EXPECT_EQ(store.held(), MAX_HELD_SNAPSHOTS);
  EXPECT_EQ(store.chunk(ids[0], 0, out, error), VEXAD_E_NO_SNAPSHOT);
  EXPECT_NE(error.find("open it again"), std::string::npos) << error;
  // A chunk that is not there is a bad request; reading the last chunk lets it go.
  EXPECT_EQ(store.chunk(ids.back(), 1, out, error), VEXAD_E_BAD_REQUEST);
  ASSERT_EQ(store.chunk(ids.back(), 0, out, error), VEXAD_OK) << error;
  EXPECT_EQ(out, "{\"n\":" + std::to_string(MAX_HELD_SNAPSHOTS + 1) + "}");
  EXPECT_EQ(store.chunk(ids.back(), 0, out, error), VEXAD_E_NO_SNAPSHOT);
  // Bounded in time: one nobody reads goes.
  ms += SNAPSHOT_HOLD_TIMEOUT.count();
  EXPECT_EQ(store.chunk(ids[ids.size() - 2], 0, out, error), VEXAD_E_NO_SNAPSHOT);
  EXPECT_EQ(store.held(), 0u);
  EXPECT_EQ(store.heldBytes(), 0u);
  // A text of several chunks is cut at the chunk size.
  const unsigned big = store.open(std::string(SNAPSHOT_CHUNK_BYTES + 10, 'y'), chunks);
  EXPECT_EQ(chunks, 2u);
  ASSERT_EQ(store.chunk(big, 0, out, error), VEXAD_OK);
  EXPECT_EQ(out.size(), SNAPSHOT_CHUNK_BYTES);
  ASSERT_EQ(store.chunk(big, 1, out, error), VEXAD_OK);
  EXPECT_EQ(out.size(), 10u);
}

TEST(ServiceClientTest, NoDaemonIsNamedWithItsDoorPath) {
  test::TempDir dir;
  VexadClient client(dir / "vexad_door");
  nlohmann::json out;
  std::string error;
  EXPECT_EQ(client.get("/", out, error), tmv::door::DOOR_E_UNREACHABLE);
  EXPECT_EQ(error, "vexad is not running at " + dir / "vexad_door");
}

}  // namespace
}  // namespace vexad

namespace vexad {
namespace {

// The units as metrics: one state series per unit location and word, exactly one of them
// 1, so that max(vexad_unit_state{state=~"off|absent"}) is "any unit off or absent"; the
// fixed centerplane has none; the units by kind list every kind, 0 included.
TEST(UnitMetrics, OneStateSeriesPerUnitAndWordTheUnitsStateAtOne) {
  auto row = [](const char* unit, const char* kind, const char* state, bool fixed = false) {
    CensusRow r;
    r.unit = unit;
    r.location = std::string("/frutree/chassis/") + unit;
    r.kind = tmv::unitKindNamed(kind);
    r.state = state;
    r.present = std::string(state) != UNIT_STATE_ABSENT;
    r.fixed = fixed;
    return r;
  };
  UnitCensus census;
  census.rows = {
      row("FT0", "fan-tray", "on"),
      row("FT1", "fan-tray", "off"),
      row("PS0", "power-supply", "absent"),
      row("EXB5/SB0", "slot0", "unknown(7)"),  // a STATE no word names
      row("CP", "centerplane", "on", /* fixed = */ true),
  };
  census.counts.units = 3;
  census.counts.modules = 32;
  census.counts.unitsByKind = {{"fan-tray", 2}, {"slot0", 1}};
  census.counts.modulesByName = {{"dimm", 32}};
  tmv::metrics::Registry r;
  addUnitMetrics(r, census);

  auto family = [&](const std::string& name) -> const tmv::metrics::Family* {
    for (const auto& f : r.families())
      if (f.name == name) return &f;
    return nullptr;
  };
  const auto* states = family("vexad_unit_state");
  ASSERT_NE(states, nullptr);
  std::map<std::pair<std::string, std::string>, double> value;  // (unit, state) -> value
  for (const auto& s : states->samples) {
    EXPECT_EQ(s.labels.at("path"), "/frutree/chassis/" + s.labels.at("unit"));
    value[{s.labels.at("unit"), s.labels.at("state")}] = s.value;
  }
  const struct {
    const char* unit;
    const char* kind;
    const char* one;  // the state at 1; every other word at 0
  } wants[] = {
      {"FT0", "fan-tray", "on"},
      {"FT1", "fan-tray", "off"},
      {"PS0", "power-supply", "absent"},
      {"EXB5/SB0", "slot0", "unknown"},
  };
  EXPECT_EQ(states->samples.size(), std::size(wants) * 4) << "four words per unit, no centerplane";
  for (const auto& w : wants)
    for (const char* word : {"on", "off", "absent", "unknown"})
      EXPECT_EQ((value[{w.unit, word}]), std::string(word) == w.one ? 1 : 0)
          << w.unit << " " << word;
  for (const auto& s : states->samples)
    for (const auto& w : wants)
      if (s.labels.at("unit") == w.unit) {
        EXPECT_EQ(s.labels.at("kind"), w.kind) << w.unit;
      }

  const auto* units = family("vexad_units");
  ASSERT_NE(units, nullptr);
  std::map<std::string, double> byKind;
  for (const auto& s : units->samples) byKind[s.labels.at("kind")] = s.value;
  EXPECT_EQ(byKind["fan-tray"], 2);
  EXPECT_EQ(byKind["slot0"], 1);
  ASSERT_EQ(byKind.count("cassette"), 1u) << "a kind with no unit present is a 0";
  EXPECT_EQ(byKind["cassette"], 0);
  EXPECT_EQ(byKind.count("centerplane"), 0u) << "the fixed part is no unit";
  const auto* modules = family("vexad_modules");
  ASSERT_NE(modules, nullptr);
  ASSERT_EQ(modules->samples.size(), 1u);
  EXPECT_EQ(modules->samples[0].labels.at("kind"), "dimm");
  EXPECT_EQ(modules->samples[0].value, 32);
}

}  // namespace
}  // namespace vexad
