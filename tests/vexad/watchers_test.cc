// The watchers' event stream, in-process against the real tree: a watcher that never
// polls does not hold up event completion and is told what it lost; events carry their
// decoded attributes and the nodes their handles name; idle watchers are reaped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "eventjson.h"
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

nlohmann::json parse(const WatcherSet::Text& text) {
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

// Sequence numbers of a poll's events; a resync notice is recorded as its negated seq.
std::vector<std::int64_t> seqs(const WatcherSet::PollResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& t : r.events) {
    auto j = parse(t);
    const auto seq = j["seq"].get<std::int64_t>();
    out.push_back(j.contains("notice") ? -seq : seq);
  }
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (auto i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(WatchersTest, WatcherThatNeverPollsDelaysNothingCostsNoMemoryAndGetsOneResync) {
  WatcherLimits limits;
  limits.ringLimit = 4;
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
  // The stream's memory is the ring's, whatever the watchers do.
  StreamStats st = set.stats();
  EXPECT_EQ(st.ringEvents, limits.ringLimit);
  EXPECT_EQ(st.lastSeq, static_cast<std::uint64_t>(kEvents));
  EXPECT_EQ(st.firstHeld, kEvents - limits.ringLimit + 1);

  // The stuck watcher is told once that it missed events up to the last, never silently.
  WatcherSet::PollResult r;
  ASSERT_EQ(set.poll(stuck, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  ASSERT_EQ(r.events.size(), 1u);
  auto notice = parse(r.events[0]);
  EXPECT_EQ(notice["notice"], "resync");
  EXPECT_EQ(notice["reason"], "overflow");
  EXPECT_EQ(notice["seq"], kEvents);
  EXPECT_EQ(notice["boot"], set.boot());
  ASSERT_EQ(set.poll(stuck, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_TRUE(r.events.empty());
  // Then it is live again.
  set.deliver("vexa-after", nullptr);
  ASSERT_EQ(set.poll(stuck, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_EQ(seqs(r), std::vector<std::int64_t>{kEvents + 1});
  EXPECT_EQ(set.stats().skipped, static_cast<std::uint64_t>(kEvents));
}

TEST_F(WatchersTest, TheRingKeepsItsByteBoundWhateverTheEventCount) {
  WatcherLimits limits;
  limits.ringBytes = 2000;
  WatcherSet set(limits);
  for (int i = 0; i < 500; ++i) set.deliver("vexa-direct-event-with-a-longer-name", nullptr);
  StreamStats st = set.stats();
  EXPECT_LE(st.ringBytes, limits.ringBytes);
  EXPECT_GT(st.ringEvents, 1u);
  EXPECT_EQ(st.firstHeld + st.ringEvents - 1, 500u);
}

TEST_F(WatchersTest, EventsAreNumberedStampedAndReplayedFromACursorWithoutGapOrDuplicate) {
  WatcherSet set;
  // Events before any watcher are numbered and kept too.
  for (int i = 0; i < 10; ++i) set.deliver("vexa-direct", nullptr);
  WatcherSet::PollResult r;

  struct Case {
    std::uint64_t since;
    std::vector<std::int64_t> expected;
  };
  for (const Case& c : {Case{0, range(1, 10)}, Case{4, range(5, 10)}, Case{10, {}}}) {
    for (const std::string& boot : {std::string(), set.boot()}) {
      unsigned w = 0;
      ASSERT_EQ(set.subscribe(w, Cursor{boot, c.since}), VEXAD_OK);
      ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
      EXPECT_EQ(seqs(r), c.expected) << "since " << c.since << " boot '" << boot << "'";
      EXPECT_EQ(set.unsubscribe(w), VEXAD_OK);
    }
  }
  unsigned w = 0;
  ASSERT_EQ(set.subscribe(w, Cursor{"", 8}), VEXAD_OK);
  set.deliver("vexa-live", nullptr);
  ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  EXPECT_EQ(seqs(r), range(9, 11));

  // Every event carries the boot and an RFC 3339 UTC time with microseconds.
  auto e = parse(r.events.back());
  EXPECT_EQ(e["boot"], set.boot());
  ASSERT_EQ(set.boot().size(), 32u);
  EXPECT_EQ(set.boot().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(e["time"].is_string());
  const std::string t = e["time"];
  ASSERT_EQ(t.size(), 27u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
  EXPECT_EQ(t.back(), 'Z');
  EXPECT_EQ(e["name"], "vexa-live");
  // Another start of vexad has another boot.
  WatcherSet again;
  EXPECT_NE(again.boot(), set.boot());
}

TEST_F(WatchersTest, ACursorTheRingHasPassedOrOfAnotherBootGetsExactlyOneResync) {
  WatcherLimits limits;
  limits.ringLimit = 4;
  WatcherSet set(limits);
  for (int i = 0; i < 10; ++i) set.deliver("vexa-direct", nullptr);  // the ring holds 7..10
  const std::string other(32, 'a');
  struct Case {
    Cursor cursor;
    const char* reason;  // nullptr: a replay without notice
  };
  for (const Case& c :
       {Case{{"", 2}, "expired"}, Case{{set.boot(), 5}, "expired"}, Case{{set.boot(), 6}, nullptr},
        Case{{other, 9}, "boot"}, Case{{"", 99}, "boot"}}) {
    unsigned w = 0;
    ASSERT_EQ(set.subscribe(w, c.cursor), VEXAD_OK);
    WatcherSet::PollResult r;
    ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
    if (c.reason == nullptr) {
      EXPECT_EQ(seqs(r), range(7, 10));
    } else {
      ASSERT_EQ(r.events.size(), 1u) << c.cursor.seq;
      auto n = parse(r.events[0]);
      EXPECT_EQ(n["reason"], c.reason) << c.cursor.seq;
      EXPECT_EQ(n["seq"], 10);
    }
    // Nothing more until the next event, which follows the notice's seq.
    ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(set.unsubscribe(w), VEXAD_OK);
  }
  // This boot's cursor beyond its last event is a mistake, said as such.
  unsigned w = 0;
  std::string error;
  EXPECT_EQ(set.subscribe(w, Cursor{set.boot(), 11}, &error), VEXAD_E_BAD_REQUEST);
  EXPECT_NE(error.find("beyond the last event 10"), std::string::npos) << error;
}

TEST_F(WatchersTest, AWatcherThatRestartsFromItsLastSeqDuringAStormMissesAndRepeatsNothing) {
  WatcherSet set;
  constexpr int kEvents = 3000;
  std::thread storm([&] {
    for (int i = 0; i < kEvents; ++i) set.deliver("vexa-storm", nullptr);
  });
  std::vector<std::int64_t> got;
  unsigned w = 0;
  ASSERT_EQ(set.subscribe(w, Cursor{"", 0}), VEXAD_OK);
  int restarts = 0;
  while (got.empty() || got.back() < kEvents) {
    WatcherSet::PollResult r;
    ASSERT_EQ(set.poll(w, 10s, 2000, r), VEXAD_OK);
    for (auto s : seqs(r)) got.push_back(s);
    // Killed after every few polls: a new watcher resumes from the last event seen.
    if (++restarts % 3 == 0) {
      ASSERT_EQ(set.unsubscribe(w), VEXAD_OK);
      ASSERT_EQ(set.subscribe(w, Cursor{set.boot(), got.empty() ? 0u : std::uint64_t(got.back())}),
                VEXAD_OK);
    }
  }
  storm.join();
  EXPECT_EQ(got, range(1, kEvents));
}

// The nodes the event tests' handles name: the root, /slot/board (attached) and "old",
// detached as a removal leaves a node before posting (the test destroys it after delivery).
struct EventNodes {
  vexa_nodehdl_t root = 0, board = 0, gone = 0;
};

void makeEventNodes(EventNodes& n) {
  ASSERT_EQ(ptree_get_root(&n.root), 0);
  tmvtest::TempDir dir("vexad-watch");
  std::string conf = dir.write(
      "t.conf",
      "node slot platform {\n node board fru {\n prop ContainerInfo uint32 0x12345678\n }\n}\n"
      "node old fru {\n}\n");
  vexa::setSysroot("/");
  ASSERT_EQ(vexad_pluginutil_parse_config_file(n.root, conf.c_str()), 0);
  ASSERT_EQ(ptree_get_node_by_path("/slot/board", &n.board), 0);
  ASSERT_EQ(ptree_get_node_by_path("/old", &n.gone), 0);
  ASSERT_EQ(ptree_delete_node(n.gone), 0);
}

TEST_F(WatchersTest, EventsCarryAttributesAndTheNodesTheirHandlesName) {
  EventNodes nodes;
  ASSERT_NO_FATAL_FAILURE(makeEventNodes(nodes));
  const vexa_nodehdl_t root = nodes.root, board = nodes.board, gone = nodes.gone;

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

// The event text is written by hand for speed; what it must equal is the JSON library's own
// writing of the document the text stands for (keys sorted, invalid UTF-8 replaced), byte
// for byte, across every attribute type and the strings that need escaping or cutting.
TEST_F(WatchersTest, EventTextIsTheJsonLibrarysTextOfItsDocument) {
  using Kind = test::NvItem::Kind;
  using nlohmann::json;
  EventNodes nodes;
  ASSERT_NO_FATAL_FAILURE(makeEventNodes(nodes));
  const vexa_nodehdl_t board = nodes.board, gone = nodes.gone;  // gone: a name, no path

  const std::string longText = std::string(MAX_ATTR_STRING_BYTES - 1, 'a') + "\xc3\xa9tail";
  const std::string cutText = longText.substr(0, MAX_ATTR_STRING_BYTES);  // half an é
  auto item = [](const char* name, Kind kind) {
    test::NvItem it;
    it.name = name;
    it.kind = kind;
    return it;
  };
  auto str = [&](const char* name, std::string s) {
    auto it = item(name, Kind::STRING);
    it.s = std::move(s);
    return it;
  };
  auto attr = [](const char* name, const char* type, json value) {
    return json{{"name", name}, {"type", type}, {"value", std::move(value)}};
  };
  auto nodeOf = [](const char* name, const char* path, bool attached) {
    return json{{"attached", attached}, {"class", "fru"}, {"name", name}, {"path", path}};
  };
  struct Case {
    const char* what;
    std::string name;
    std::vector<test::NvItem> items;
    json attrs;
  };
  std::vector<Case> cases;
  {
    auto h = item("vexa-fru-handle", Kind::UINT64);
    h.u = board;
    auto d = item("vexa-fru-handle", Kind::UINT64);
    d.u = gone;
    auto none = item("vexa-parent-handle", Kind::UINT64);
    none.u = 999999;
    auto small = item("small-handle", Kind::UINT32);  // a handle is a uint64
    small.u = 5;
    json a = attr("vexa-fru-handle", "uint64", board);
    a["node"] = nodeOf("board", "/slot/board", true);
    cases.push_back({"handles: attached, unknown, a uint32 named like one",
                     "vexa-fru-added",
                     {h, none, small},
                     json::array({a,
                                  [&] {
                                    json n = attr("vexa-parent-handle", "uint64", 999999);
                                    n["node"] = nullptr;
                                    return n;
                                  }(),
                                  attr("small-handle", "uint32", 5)})});
    json g = attr("vexa-fru-handle", "uint64", gone);
    g["node"] = nodeOf("old", "", false);
    cases.push_back({"a detached node", "vexa-fru-removed", {d}, json::array({g})});
  }
  {
    auto i32 = item("i32", Kind::INT32);
    i32.i = -2147483648LL;
    auto i64 = item("i64", Kind::INT64);
    i64.i = -5;
    auto u64 = item("u64", Kind::UINT64);
    u64.u = 18446744073709551615ULL;
    auto yes = item("yes", Kind::BOOLEAN_VALUE);
    yes.b = true;
    auto no = item("no", Kind::BOOLEAN_VALUE);
    auto byte = item("byte", Kind::BYTE);
    byte.u = 7;
    cases.push_back(
        {"every type",
         "e",
         {i32, i64, u64, yes, no, item("flag", Kind::FLAG), byte},
         json::array({attr("i32", "int32", -2147483648LL), attr("i64", "int64", -5),
                      attr("u64", "uint64", 18446744073709551615ULL), attr("yes", "boolean", true),
                      attr("no", "boolean", false), json{{"name", "flag"}, {"type", "flag"}},
                      json{{"code", test::byteTypeCode()}, {"name", "byte"}, {"type", "other"}}})});
  }
  {
    const std::string tricky[] = {"quote \" back \\ slash", "tab\tnew\nline\x01\x1f", "del \x7f",
                                  "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xfe utf-8 \xc3"};
    std::vector<test::NvItem> items;
    json attrs = json::array();
    for (std::size_t i = 0; i < std::size(tricky); ++i) {
      const std::string name = "s" + std::to_string(i);
      items.push_back(str(name.c_str(), tricky[i]));
      attrs.push_back(attr(name.c_str(), "string", tricky[i]));
    }
    items.push_back(str("long", longText));
    attrs.push_back(attr("long", "string", cutText));
    cases.push_back({"strings to escape, replace and cut", "name \"with\" \xff", items, attrs});
  }
  {
    std::vector<test::NvItem> items;
    json attrs = json::array();
    for (std::size_t i = 0; i < MAX_EVENT_ATTRS + 3; ++i) {
      const std::string name = "a" + std::to_string(i);
      auto it = item(name.c_str(), Kind::UINT32);
      it.u = i;
      items.push_back(it);
      if (i < MAX_EVENT_ATTRS) attrs.push_back(attr(name.c_str(), "uint32", i));
    }
    cases.push_back({"more attributes than are shown", "many", items, attrs});
  }
  cases.push_back({"no list", "bare", {}, json::array()});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* list = c.items.empty() ? nullptr : test::makeNvList(c.items);
    ASSERT_TRUE(c.items.empty() || list != nullptr);
    json want{{"attrs", c.attrs}, {"name", c.name}};
    if (c.items.size() > MAX_EVENT_ATTRS) want["truncated"] = c.items.size() - MAX_EVENT_ATTRS;
    EXPECT_EQ(eventJson(c.name.c_str(), list),
              want.dump(-1, ' ', false, json::error_handler_t::replace));
    if (list != nullptr) test::freeNvList(list);
  }
  ASSERT_EQ(ptree_destroy_node(gone), 0);
}

// A poll of `w` with a wait far longer than any test waits, on a thread of its own:
// whatever releases it must wake it, for the poll would not end by itself in time.
class WaitingPoll {
 public:
  static constexpr auto POLL_WAIT = 120s;    // what the poll would wait unwoken
  static constexpr auto WAKE_DEADLINE = 5s;  // how long the test gives a wake-up

  WaitingPoll(WatcherSet& set, unsigned w) : set_(set) {
    auto done = std::make_shared<std::promise<int>>();
    result_ = done->get_future();
    thread_ = std::thread(
        [this, w, done] { done->set_value(set_.poll(w, POLL_WAIT, MAX_PAYLOAD_BYTES, r_)); });
    // Released only once the poll waits: an event kept before it would be returned at
    // once, with no wake-up to test.
    const auto deadline = std::chrono::steady_clock::now() + WAKE_DEADLINE;
    while (set_.stats().polling == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    waiting_ = set_.stats().polling > 0;
  }
  ~WaitingPoll() {
    if (thread_.joinable()) {
      set_.close();  // a poll nothing woke is released, so that the test ends
      thread_.join();
    }
  }
  bool waiting() const { return waiting_; }
  // The poll's result once woken, or nullopt when it was not woken within WAKE_DEADLINE.
  std::optional<int> woken() {
    if (result_.wait_for(WAKE_DEADLINE) != std::future_status::ready) return std::nullopt;
    thread_.join();
    return result_.get();
  }
  const WatcherSet::PollResult& result() const { return r_; }

 private:
  WatcherSet& set_;
  WatcherSet::PollResult r_;
  std::future<int> result_;
  std::thread thread_;
  bool waiting_ = false;
};

TEST_F(WatchersTest, PollWaitsForTheNextEventAndWakesOnUnsubscribeOrClose) {
  WatcherSet set;
  set.attach();
  unsigned w = 0;
  ASSERT_EQ(set.subscribe(w), VEXAD_OK);

  // A poll in progress is woken by the event posted while it waits.
  {
    WaitingPoll p(set, w);
    ASSERT_TRUE(p.waiting()) << "the poll never waited";
    post("vexa-late");
    const std::optional<int> rc = p.woken();
    ASSERT_TRUE(rc) << "an event kept did not wake the poll waiting for it";
    ASSERT_EQ(*rc, VEXAD_OK);
    ASSERT_EQ(p.result().events.size(), 1u);
    EXPECT_EQ(parse(p.result().events[0])["name"], "vexa-late");
  }

  // Unsubscribing or closing releases a waiting poll at once, whichever comes first.
  {
    WaitingPoll p(set, w);
    ASSERT_TRUE(p.waiting()) << "the poll never waited";
    EXPECT_EQ(set.unsubscribe(w), VEXAD_OK);
    const std::optional<int> rc = p.woken();
    ASSERT_TRUE(rc) << "unsubscribing did not wake the watcher's poll";
    EXPECT_EQ(*rc, VEXAD_E_NO_WATCHER);
  }

  ASSERT_EQ(set.subscribe(w), VEXAD_OK);
  {
    WaitingPoll p(set, w);
    ASSERT_TRUE(p.waiting()) << "the poll never waited";
    set.close();
    const std::optional<int> rc = p.woken();
    ASSERT_TRUE(rc) << "closing did not wake the waiting poll";
    EXPECT_EQ(*rc, VEXAD_E_SHUTDOWN);
  }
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

// The ring keeps its elements end to end in shared blocks: what it holds costs its bytes
// and at most a few blocks more, however many elements it has taken in and let go, and
// whatever its limits.
TEST_F(WatchersTest, TheRingsStorageFollowsWhatItHolds) {
  struct Case {
    const char* what;
    std::size_t ringLimit, ringBytes;
  };
  const Case cases[] = {
      {"the defaults", EVENT_RING_LIMIT, EVENT_RING_MAX_BYTES},
      {"few elements", 10, EVENT_RING_MAX_BYTES},
      {"a byte limit below one block", 1u << 20, WatcherSet::RING_BLOCK_BYTES / 3},
      {"one element", 1, EVENT_RING_MAX_BYTES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatcherLimits limits;
    limits.ringLimit = c.ringLimit;
    limits.ringBytes = c.ringBytes;
    WatcherSet set(limits);
    std::size_t taken = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3000; ++i) set.deliver("vexa-direct-event-of-some-length", nullptr);
      const StreamStats st = set.stats();
      taken += 3000;
      EXPECT_EQ(st.lastSeq, taken);
      EXPECT_LE(st.ringEvents, c.ringLimit);
      EXPECT_LE(st.ringBytes, c.ringBytes);
      EXPECT_GE(st.ringStorageBytes, st.ringBytes);
      // The first block part read out, the last part written, the ends of blocks too
      // short for the next element.
      EXPECT_LE(st.ringStorageBytes, st.ringBytes + 3 * WatcherSet::RING_BLOCK_BYTES)
          << st.ringEvents << " elements, " << st.ringBytes << " bytes";
    }
    // What the ring hands out is what it was given, whole.
    unsigned w = 0;
    ASSERT_EQ(set.subscribe(w), VEXAD_OK);
    set.deliver("vexa-last", nullptr);
    WatcherSet::PollResult r;
    ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(parse(r.events[0])["seq"], taken + 1) << *r.events[0];
    EXPECT_EQ(parse(r.events[0])["name"], "vexa-last") << *r.events[0];
  }
}

// Every text a watcher reading from the first element is given now, oldest first.
std::vector<std::string> readAll(WatcherSet& set, std::size_t maxBytes = MAX_PAYLOAD_BYTES) {
  std::vector<std::string> out;
  unsigned w = 0;
  EXPECT_EQ(set.subscribe(w, Cursor{set.boot(), 0}), VEXAD_OK);
  for (WatcherSet::PollResult r; set.poll(w, 0ms, maxBytes, r) == VEXAD_OK && !r.events.empty();)
    for (const auto& t : r.events) out.emplace_back(*t);
  EXPECT_EQ(set.unsubscribe(w), VEXAD_OK);
  return out;
}

// Full blocks packed: a watcher reads every element as it was written, byte for byte,
// whether its poll began before the packing (its texts stay readable) or after it, in
// polls of any size; the ring takes a fraction of its bytes; new elements go on as before.
TEST_F(WatchersTest, PackedBlocksReadBackAsTheyWereWritten) {
  WatcherSet set;
  constexpr int kEvents = 3000;  // about 25 blocks
  for (int i = 0; i < kEvents; ++i)
    set.deliver(("vexa-fru-added /frutree/chassis/EXB" + std::to_string(i % 18) + "/SB0/cpu #" +
                 std::to_string(i))
                    .c_str(),
                nullptr);
  const std::vector<std::string> written = readAll(set);
  ASSERT_EQ(written.size(), std::size_t{kEvents});
  StreamStats st = set.stats();
  EXPECT_EQ(st.ringPackedBlocks, 0u);
  const std::size_t blocks = st.ringStorageBytes / WatcherSet::RING_BLOCK_BYTES;

  // A poll taken before the packing, its texts read after it.
  unsigned early = 0;
  ASSERT_EQ(set.subscribe(early, Cursor{set.boot(), 0}), VEXAD_OK);
  WatcherSet::PollResult before;
  ASSERT_EQ(set.poll(early, 0ms, MAX_PAYLOAD_BYTES, before), VEXAD_OK);

  EXPECT_EQ(set.packBlocks(), blocks - 1) << "every block but the one being written";
  EXPECT_EQ(set.packBlocks(), 0u) << "a packed block is packed once";
  st = set.stats();
  EXPECT_EQ(st.ringPackedBlocks, blocks - 1);
  EXPECT_LT(st.ringStorageBytes, st.ringBytes / 4)
      << st.ringBytes << " bytes of JSON in " << st.ringStorageBytes;

  ASSERT_FALSE(before.events.empty());
  for (std::size_t i = 0; i < before.events.size(); ++i)
    ASSERT_EQ(*before.events[i], written[i]) << "element " << i + 1;
  struct Case {
    const char* what;
    std::size_t maxBytes;
  };
  for (const Case& c : {Case{"whole polls", MAX_PAYLOAD_BYTES}, Case{"one element a poll", 1},
                        Case{"polls across block ends", 5000}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readAll(set, c.maxBytes), written);
  }

  set.deliver("vexa-after", nullptr);
  const std::vector<std::string> after = readAll(set);
  ASSERT_EQ(after.size(), std::size_t{kEvents} + 1);
  EXPECT_EQ(parse(WatcherSet::Text{nullptr, after.back()})["seq"], kEvents + 1);
  EXPECT_EQ(parse(WatcherSet::Text{nullptr, after.back()})["name"], "vexa-after");
}

// packIfQuiet packs only when less than a block's worth was kept since its last call.
TEST_F(WatchersTest, PackingWaitsForAQuietStream) {
  WatcherSet set;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) set.deliver("vexa-direct-event-of-some-length", nullptr);
  };
  burst(2000);
  EXPECT_EQ(set.packIfQuiet(), 0u) << "a burst has just been kept";
  EXPECT_GT(set.packIfQuiet(), 0u) << "nothing since: quiet";
  EXPECT_EQ(set.packIfQuiet(), 0u) << "nothing left to pack";
  burst(5);  // a trickle fills no block
  EXPECT_EQ(set.packIfQuiet(), 0u);
  burst(2000);
  EXPECT_EQ(set.packIfQuiet(), 0u);
  EXPECT_GT(set.packIfQuiet(), 0u);
}

// Packing beside the event thread and watchers: each watcher gets every element once, in
// order, whole, or a resync notice for what the ring let go before it read it.
TEST_F(WatchersTest, PackingWhileEventsAreKeptAndReadLosesNothing) {
  WatcherLimits limits;
  limits.ringLimit = 2000;
  WatcherSet set(limits);
  constexpr int kEvents = 20000;
  std::atomic<bool> done{false};
  std::thread events([&] {
    for (int i = 1; i <= kEvents; ++i)
      set.deliver(("vexa-storm-" + std::to_string(i)).c_str(), nullptr);
    done = true;
  });
  std::thread packer([&] {
    while (!done) (void)set.packBlocks();
  });
  auto watch = [&](std::size_t maxBytes) {
    unsigned w = 0;
    EXPECT_EQ(set.subscribe(w, Cursor{set.boot(), 0}), VEXAD_OK);
    std::int64_t last = 0;
    while (last < kEvents) {
      WatcherSet::PollResult r;
      if (set.poll(w, 10s, maxBytes, r) != VEXAD_OK) return ADD_FAILURE() << "poll failed";
      if (r.events.empty()) return ADD_FAILURE() << "nothing for 10 s after " << last;
      for (const auto& t : r.events) {
        const nlohmann::json j = parse(t);
        const std::int64_t seq = j["seq"];
        if (j.contains("notice")) {
          EXPECT_GE(seq, last) << "a notice goes back";
          last = seq;
          continue;
        }
        EXPECT_EQ(seq, last + 1) << "after " << last;
        EXPECT_EQ(j["name"], "vexa-storm-" + std::to_string(seq));
        last = seq;
      }
    }
    EXPECT_EQ(last, kEvents);
  };
  std::thread slow([&] { watch(3000); });
  watch(MAX_PAYLOAD_BYTES);
  slow.join();
  events.join();
  packer.join();
}

}  // namespace
}  // namespace vexad
