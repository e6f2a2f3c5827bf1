// vexad end to end: the real vexad hosting a test plug-in, and fructl as a user runs it,
// on a temporary run directory and system root. `fructl tree --json` matches the file the
// plug-in parsed; `fructl watch --count N --json` sees the events the plug-in posts.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "door.h"
#include "vexad_test_util.h"
#include "vexadclient.h"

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
  void SetUp() override {
    t_.write("root/etc/vexadtest/test.conf", kConf);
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

  // Another run directory has no daemon: the door path is named.
  Child c({FRUCTL_BIN, "--run-dir", t_ / "elsewhere", "tree"}, t_ / "x.out", t_ / "x.err");
  EXPECT_NE(c.wait(), 0);
  EXPECT_NE(readFile(t_ / "x.err").find("vexad is not running at " + t_ / "elsewhere/vexad_door"),
            std::string::npos)
      << readFile(t_ / "x.err");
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
  Child watch({FRUCTL_BIN, "--run-dir", run_, "watch", "--count", "1"}, t_ / "watch.out", "",
              /* stderrPipe = */ true);
  std::string line;
  ASSERT_TRUE(watch.readStderrLine(line));
  ASSERT_EQ(postEvents("/vexadtest/slot/board", 1), 0);
  ASSERT_EQ(watch.wait(), 0);
  const std::string out = readFile(t_ / "watch.out");
  EXPECT_NE(out.find("vexad-test-event vexa-fru-handle=0x"), std::string::npos) << out;
  EXPECT_NE(out.find("(/vexadtest/slot/board) ContainerInfo=0xa000102 index=0"), std::string::npos)
      << out;
}

}  // namespace
