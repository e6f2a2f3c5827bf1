// The watchers' event stream, in-process against the real tree: a watcher that never
// polls does not hold up event completion and is told what it lost; events carry their
// decoded attributes and the nodes their handles name; idle watchers are reaped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "nvpost.h"
#include "ptree.h"
#include "vexa.h"
#include "vexadproto.h"
#include "watchers.h"

namespace vexad {
namespace {

using namespace std::chrono_literals;

// Posts and checks that the tree accepted the event.
void post(const std::string& name, std::vector<std::pair<std::string, std::uint64_t>> u64 = {},
          std::vector<std::pair<std::string, std::uint32_t>> u32 = {}) {
  ASSERT_EQ(test::postNv(name, u64, u32), 0) << name;
}

nlohmann::json parse(const std::shared_ptr<const std::string>& text) {
  return nlohmann::json::parse(*text);
}

// A clock the test moves by hand, for idle reaping.
struct ManualClock {
  std::atomic<std::int64_t> ms{0};
  WatcherSet::Now now() {
    return [this] { return WatcherSet::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::drainEvents();
    vexa::resetTree();
    test::resetNvCompletions();
  }
  void TearDown() override { vexa::drainEvents(); }
};

TEST_F(WatchersTest, WatcherThatNeverPollsDelaysNothingAndIsToldWhatItLost) {
  WatcherLimits limits;
  limits.queueLimit = 4;
  WatcherSet set(limits);
  set.attach();
  unsigned stuck = 0, other = 0;
  ASSERT_EQ(set.subscribe(stuck), VEXAD_OK);
  ASSERT_EQ(set.subscribe(other), VEXAD_OK);

  // A second consumer that sees every event: nobody's queue holds it back.
  std::atomic<int> seenByOther{0};
  int id = vexa::subscribe([&](const char*, const void*) { ++seenByOther; });

  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) post("vexa-test", {}, {{"index", static_cast<unsigned>(i)}});
  // Returns only once every event has been delivered and completed.
  vexa::drainEvents();
  EXPECT_EQ(test::nvCompletions(), kEvents);
  EXPECT_EQ(seenByOther.load(), kEvents);
  vexa::unsubscribe(id);

  // The stuck watcher kept the newest events and counts the rest.
  WatcherSet::PollResult r;
  ASSERT_EQ(set.poll(stuck, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_EQ(r.dropped, kEvents - limits.queueLimit);
  ASSERT_EQ(r.events.size(), limits.queueLimit);
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    auto e = parse(r.events[i]);
    EXPECT_EQ(e["attrs"][0]["value"], kEvents - limits.queueLimit + i) << e.dump();
  }
  // The count is reported once; the next poll starts afresh.
  ASSERT_EQ(set.poll(stuck, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_TRUE(r.events.empty());
}

TEST_F(WatchersTest, EventsCarryAttributesAndTheNodesTheirHandlesName) {
  vexa_nodehdl_t root = 0, board = 0, gone = 0;
  ASSERT_EQ(ptree_get_root(&root), 0);
  char dir[] = "/tmp/vexad-watch-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string conf = std::string(dir) + "/t.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  std::fputs(
      "node slot platform {\n node board fru {\n prop ContainerInfo uint32 0x12345678\n }\n}\n"
      "node old fru {\n}\n",
      f);
  std::fclose(f);
  vexa::setSysroot("/");
  ASSERT_EQ(vexad_pluginutil_parse_config_file(root, conf.c_str()), 0);
  std::remove(conf.c_str());
  rmdir(dir);
  ASSERT_EQ(ptree_get_node_by_path("/slot/board", &board), 0);
  ASSERT_EQ(ptree_get_node_by_path("/old", &gone), 0);
  // Detached as a removal does before posting; destroyed after delivery, by the test.
  ASSERT_EQ(ptree_delete_node(gone), 0);

  WatcherSet set;
  set.attach();
  unsigned w = 0;
  ASSERT_EQ(set.subscribe(w), VEXAD_OK);
  post("vexa-fru-added", {{"vexa-parent-handle", root}, {"vexa-fru-handle", board}},
       {{"ContainerInfo", 0x12345678u}});
  post("vexa-fru-removed", {{"vexa-fru-handle", gone}});
  post("vexa-fru-removed", {{"vexa-fru-handle", 999999}});  // no such node
  vexa::drainEvents();
  ASSERT_EQ(ptree_destroy_node(gone), 0);

  WatcherSet::PollResult r;
  ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  ASSERT_EQ(r.events.size(), 3u);
  auto added = parse(r.events[0]);
  EXPECT_EQ(added["name"], "vexa-fru-added");
  ASSERT_EQ(added["attrs"].size(), 3u);
  EXPECT_EQ(added["attrs"][0]["name"], "vexa-parent-handle");
  EXPECT_EQ(added["attrs"][0]["node"]["path"], "/");
  EXPECT_EQ(added["attrs"][1]["type"], "uint64");
  EXPECT_EQ(added["attrs"][1]["value"], board);
  EXPECT_EQ(added["attrs"][1]["node"]["path"], "/slot/board");
  EXPECT_EQ(added["attrs"][1]["node"]["class"], "fru");
  EXPECT_EQ(added["attrs"][2]["name"], "ContainerInfo");
  EXPECT_EQ(added["attrs"][2]["type"], "uint32");
  EXPECT_EQ(added["attrs"][2]["value"], 0x12345678u);
  EXPECT_FALSE(added["attrs"][2].contains("node"));

  // A detached node is still readable at delivery: its name, no path.
  auto removed = parse(r.events[1]);
  EXPECT_EQ(removed["attrs"][0]["node"]["name"], "old");
  EXPECT_EQ(removed["attrs"][0]["node"]["attached"], false);
  auto unknown = parse(r.events[2]);
  EXPECT_TRUE(unknown["attrs"][0]["node"].is_null());
  EXPECT_LT(added["seq"], removed["seq"]);
}

TEST_F(WatchersTest, PollWaitsForTheNextEventAndWakesOnUnsubscribeOrClose) {
  WatcherSet set;
  set.attach();
  unsigned w = 0;
  ASSERT_EQ(set.subscribe(w), VEXAD_OK);

  // A poll in progress returns the event posted while it waits.
  std::thread poster([] { post("vexa-late"); });
  WatcherSet::PollResult r;
  ASSERT_EQ(set.poll(w, 20s, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  poster.join();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(parse(r.events[0])["name"], "vexa-late");

  // Unsubscribing or closing releases a waiting poll at once, whichever comes first.
  int unsubRc = -1;
  std::thread waiter([&] {
    WatcherSet::PollResult x;
    unsubRc = set.poll(w, 20s, MAX_PAYLOAD_BYTES, x);
  });
  EXPECT_EQ(set.unsubscribe(w), VEXAD_OK);
  waiter.join();
  EXPECT_EQ(unsubRc, VEXAD_E_NO_WATCHER);

  ASSERT_EQ(set.subscribe(w), VEXAD_OK);
  int closeRc = -1;
  std::thread closer([&] {
    WatcherSet::PollResult x;
    closeRc = set.poll(w, 20s, MAX_PAYLOAD_BYTES, x);
  });
  set.close();
  closer.join();
  EXPECT_EQ(closeRc, VEXAD_E_SHUTDOWN);
  unsigned more = 0;
  EXPECT_EQ(set.subscribe(more), VEXAD_E_SHUTDOWN);
}

TEST_F(WatchersTest, IdleWatchersAreReapedAndTheCountIsBounded) {
  ManualClock clock;
  WatcherLimits limits;
  limits.maxWatchers = 2;
  limits.idleTimeout = 1000ms;
  WatcherSet set(limits, clock.now());
  unsigned a = 0, b = 0, c = 0;
  ASSERT_EQ(set.subscribe(a), VEXAD_OK);
  ASSERT_EQ(set.subscribe(b), VEXAD_OK);
  EXPECT_EQ(set.subscribe(c), VEXAD_E_TOO_MANY_WATCHERS);

  // Polling keeps a watcher alive; the one that stopped polling goes.
  WatcherSet::PollResult r;
  clock.ms = 600;
  ASSERT_EQ(set.poll(a, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  clock.ms = 1200;
  ASSERT_EQ(set.poll(a, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_EQ(set.poll(b, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_E_NO_WATCHER);
  // Its place is free again, and ids are never reused.
  ASSERT_EQ(set.subscribe(c), VEXAD_OK);
  EXPECT_GT(c, b);
}

TEST_F(WatchersTest, PollReturnsAtMostItsByteBudgetButAlwaysOneEvent) {
  WatcherSet set;
  unsigned w = 0;
  ASSERT_EQ(set.subscribe(w), VEXAD_OK);
  for (int i = 0; i < 10; ++i) set.deliver("vexa-direct", nullptr);
  WatcherSet::PollResult r;
  // A budget smaller than one event still moves the stream on by one.
  ASSERT_EQ(set.poll(w, 0ms, 1, r), VEXAD_OK);
  EXPECT_EQ(r.events.size(), 1u);
  const std::size_t one = r.events[0]->size() + 1;
  ASSERT_EQ(set.poll(w, 0ms, 3 * one, r), VEXAD_OK);
  EXPECT_EQ(r.events.size(), 3u);
  ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_EQ(r.events.size(), 6u);
  EXPECT_EQ(parse(r.events[5])["seq"], 10);
}

}  // namespace
}  // namespace vexad
