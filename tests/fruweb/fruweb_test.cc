// fruweb's parts without a browser: the chassis model built from tree snapshots, the
// decoding of container words, the hub's resume and bounds, and the HTTP side's rules
// (read-only, configured names only, the token, bounded streams, header deadlines).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "UnixAddress.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "UnitKinds.h"
#include "access.h"
#include "chassis.h"
#include "feed.h"
#include "hub.h"
#include "ptree.h"
#include "server.h"

namespace fruweb {
namespace {

using nlohmann::json;

json prop(const char* name, json value) {
  return {{"name", name}, {"type", value.is_string() ? "string" : "int32"}, {"value", value}};
}

// The children as a vector: a braced list of one node would otherwise be that node
// itself with some compilers, not an array of it.
json loc(const std::string& path, std::vector<json> children = {}) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return {{"name", name},
          {"class", "location"},
          {"path", path},
          {"props", json::array({prop("STATE", children.empty() ? 0 : 1)})},
          {"children", json(std::move(children))}};
}

json fru(const std::string& path, const std::string& cls, int state, std::uint32_t info,
         std::uint64_t handle, std::vector<json> children = {}) {
  return {
      {"name", path.substr(path.rfind('/') + 1)},
      {"class", cls},
      {"path", path},
      {"handle", handle},
      {"props", json::array({prop("STATE", state),
                             {{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", info}}})},
      {"children", json(std::move(children))}};
}

const json* findUnit(const json& u, const std::string& id) {
  if (u["id"] == id) return &u;
  for (const json& s : u["slots"])
    if (const json* f = findUnit(s, id)) return f;
  return nullptr;
}

// An expander with a CPU board (two DIMM locations, one filled) and a wPCI board with
// one cassette, built the way the configuration files lay it out.
json expander(int cpuState) {
  const std::string e = "/frutree/chassis/EXB3";
  json cpu = fru(e + "/exb/SB0/cpu", "cpu", cpuState, 0x09030001, 21,
                 {loc(e + "/exb/SB0/cpu/DIMM0",
                      {fru(e + "/exb/SB0/cpu/DIMM0/dimm", "dimm", 0, 0x10030017, 22)}),
                  loc(e + "/exb/SB0/cpu/DIMM1")});
  json wpci = fru(
      e + "/exb/SB1/wpci", "wpci", 1, 0x0a030005, 30,
      {loc(e + "/exb/SB1/wpci/IOC0", {fru(e + "/exb/SB1/wpci/IOC0/c3v", "c3v", 1, 0x0b030051, 31)}),
       loc(e + "/exb/SB1/wpci/PAR0"), loc(e + "/exb/SB1/wpci/WCI0")});
  json exb = fru(e + "/exb", "exb", 1, 0x0803000a, 20,
                 {loc(e + "/exb/SB0", {cpu}), loc(e + "/exb/SB1", {wpci}), loc(e + "/exb/CDC")});
  return loc(e, {exb});
}

TEST(ChassisModel, UnitsTheirStatesModulesAndCards) {
  // Handle 21 (the CPU board) has had its power-on announced; 20 and 30 have not.
  json r = buildRegion("EXB3", expander(1), [](std::uint64_t h) { return h == 21 || h == 31; });
  EXPECT_EQ(r["kind"], "exb");
  const json& exb = r["unit"];
  struct Row {
    const char* id;
    const char* state;
  } rows[] = {
      {"EXB3", "pending"},          // STATE 1, power-on not announced yet
      {"EXB3/SB0", "on"},           // STATE 1 and announced
      {"EXB3/SB1", "pending"},      //
      {"EXB3/SB1/IOC0", "on"},      // a card is a unit of its own
      {"EXB3/SB1/PAR0", "absent"},  // an empty card slot keeps its place
  };
  for (const Row& row : rows) {
    const json* u = findUnit(exb, row.id);
    ASSERT_NE(u, nullptr) << row.id;
    EXPECT_EQ((*u)["state"], row.state) << row.id;
  }
  const json* cpu = findUnit(exb, "EXB3/SB0");
  EXPECT_EQ((*cpu)["modules"], json::parse(R"([{"kind":"DIMM","present":1,"total":2}])"));
  EXPECT_EQ((*cpu)["type_name"], "CPU board");
  EXPECT_EQ((*findUnit(exb, "EXB3"))["modules"][0]["kind"], "CDC DIMM");
  EXPECT_EQ((*findUnit(exb, "EXB3/SB1"))["modules"][0]["kind"], "WCI DIMM");
  // Modules are summarised, not drawn as units.
  EXPECT_EQ(findUnit(exb, "EXB3/SB0/DIMM0"), nullptr);

  json off = buildRegion("EXB3", expander(0), [](std::uint64_t) { return true; });
  EXPECT_EQ((*findUnit(off["unit"], "EXB3/SB0"))["state"], "off");
}

TEST(ChassisModel, MissingPartsKeepTheShapeOfTheChassis) {
  // No location at all (the tree lacks it), an empty location, and a CSB whose SC is gone.
  for (const json& tree : {json(nullptr), loc("/frutree/chassis/EXB7")}) {
    json r = buildRegion("EXB7", tree, nullptr);
    EXPECT_EQ(r["unit"]["state"], "absent");
    ASSERT_EQ(r["unit"]["slots"].size(), 2u);
    EXPECT_EQ(r["unit"]["slots"][0]["id"], "EXB7/SB0");
    EXPECT_EQ(r["unit"]["slots"][1]["state"], "absent");
  }
  json csb =
      loc("/frutree/chassis/CSB1", {fru("/frutree/chassis/CSB1/csb", "csb", 0, 0x0301000b, 5,
                                        {loc("/frutree/chassis/CSB1/csb/SCPER",
                                             {fru("/frutree/chassis/CSB1/csb/SCPER/sc-peripheral",
                                                  "sc-peripheral", 0, 0x0501000e, 6)})})});
  json r = buildRegion("CSB1", csb, nullptr);
  EXPECT_EQ(r["unit"]["state"], "off");
  ASSERT_NE(findUnit(r["unit"], "CSB1/SC"), nullptr);
  EXPECT_EQ((*findUnit(r["unit"], "CSB1/SC"))["state"], "absent");
  EXPECT_EQ((*findUnit(r["unit"], "CSB1/SCPER"))["state"], "off");
  EXPECT_EQ(regionNames().size(), 35u);
}

TEST(ChassisModel, UnitIdsOfTreePaths) {
  struct Row {
    const char* path;
    const char* id;
  } rows[] = {
      {"/frutree/chassis/EXB3/exb/SB1/wpci/WCI0", "EXB3/SB1/WCI0"},  // a location
      {"/frutree/chassis/EXB3/exb/SB1/wpci", "EXB3/SB1"},            // a FRU node: its location
      {"/frutree/chassis/FT2/fan-tray", "FT2"},
      {"/frutree/chassis", ""},       // the chassis itself is no unit
      {"/frutree", ""},               // outside the chassis
      {"/frutree/chassisX/FT0", ""},  // only a whole name matches
  };
  for (const Row& row : rows) EXPECT_EQ(unitId(row.path), row.id) << row.path;
  EXPECT_EQ(regionOf("EXB3/SB1/IOC0"), "EXB3");
  EXPECT_EQ(regionOf("/frutree/chassis/CSB0/csb/SC/sc"), "CSB0");
}

TEST(ContainerInfo, DecodedWithTheComponentLibrary) {
  json d = decodeContainerInfo(0x09030001);  // the CPU board of expander 3
  ASSERT_TRUE(d["valid"]);
  EXPECT_EQ(d["type"], 1);
  EXPECT_EQ(d["type_name"], "CPU board");
  EXPECT_EQ(d["kind"], "slot-0 board");
  EXPECT_EQ(d["unit"], 3);
  EXPECT_EQ(d["slot"], "EXB3/SLOT0");
  EXPECT_EQ(d["parent"]["kind"], "expander board");
  EXPECT_EQ(d["parent"]["unit"], 3);
  EXPECT_TRUE(decodeContainerInfo(0x0100000d)["parent"].is_null());  // a fan tray has none
  // The number's fields for kinds, units and indices across their ranges.
  struct Row {
    std::uint32_t info;
    const char* kind;
    unsigned unit, index, number;
    const char* parentKind;
    unsigned parentNumber;
  };
  const Row rows[] = {
      {0x0107000d, "fan tray", 7, 0, 0x09c0, nullptr, 0},
      {0x10051117, "CPU DIMM", 5, 17, 0x8151, "slot-0 board", 0x4940},
      {0x0f110718, "CPU E-cache module", 17, 7, 0x7c47, "slot-0 board", 0x4c40},
      {0x08110000 | tmv::TYPE_EXB, "expander board", 17, 0, 0x4440, nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    json x = decodeContainerInfo(r.info);
    ASSERT_TRUE(x["valid"]) << std::hex << r.info;
    EXPECT_EQ(x["kind"], r.kind);
    EXPECT_EQ(x["unit"], r.unit);
    EXPECT_EQ(x["index"], r.index);
    EXPECT_EQ(x["number"], r.number);
    if (r.parentKind == nullptr) {
      EXPECT_TRUE(x["parent"].is_null());
    } else {
      EXPECT_EQ(x["parent"]["kind"], r.parentKind);
      EXPECT_EQ(x["parent"]["number"], r.parentNumber);
      EXPECT_EQ(x["parent"]["index"], 0);
    }
  }
  for (std::uint32_t bad : {0u, 0xff000000u, 0x09030099u, 0x7f000000u}) {
    json x = decodeContainerInfo(bad);
    EXPECT_FALSE(x["valid"]) << std::hex << bad;
    EXPECT_FALSE(x.contains("parent"));
  }
}

// Boot ids as vexad writes them (vexad::isBootId).
const std::string kBoot = "0123456789abcdef0123456789abcdef";
const std::string kOtherBoot = "fedcba9876543210fedcba9876543210";

TEST(HubCursor, ParsesWhatItFormatsWithTheStreamsBootIdRule) {
  Cursor c;
  ASSERT_TRUE(parseCursor(formatCursor({kBoot, 17}), c));
  EXPECT_EQ(c.boot, kBoot);
  EXPECT_EQ(c.seq, 17u);
  ASSERT_TRUE(parseCursor("42", c));
  EXPECT_EQ(c.boot, "");
  EXPECT_EQ(c.seq, 42u);
  c = {"keep", 5};
  const std::string longBoot = kBoot + kBoot;  // 64 digits: not a boot id of vexad's
  for (const std::string& bad :
       {std::string(""), std::string(":"), kBoot + ":", std::string("x"), std::string("12a"),
        std::string("-1"), std::string("AB:1"), std::string("99999999999999999999999"),
        std::string("1 "), std::string("0123:1:2x"),
        std::string("0123abcd:1"),       // too short
        longBoot + ":1",                 // too long
        kBoot.substr(0, 31) + "A:1",     // uppercase
        kBoot.substr(0, 31) + "g:1"}) {  // not hexadecimal
    EXPECT_FALSE(parseCursor(bad, c)) << bad;
    EXPECT_EQ(c.seq, 5u) << "untouched on failure";
  }
}

json ev(std::uint64_t seq, const std::string& unit = "FT1") {
  return {{"seq", seq}, {"boot", kBoot}, {"name", "vexa-fru-added"}, {"unit", unit}};
}

std::string drain(Hub& hub, Hub::Client& c) {
  std::string out;
  EXPECT_TRUE(hub.take(c, std::chrono::milliseconds(0), out));
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Hub, ResumesWithExactlyTheMissedEventsOrOneResync) {
  Hub hub({.maxClients = 8, .clientBufferBytes = 1 << 20, .ringEvents = 4});
  hub.reset({kBoot, 10}, {}, "test");
  for (std::uint64_t s = 11; s <= 16; ++s) hub.event(ev(s));  // the ring keeps 13..16
  struct Row {
    std::string after;
    int events;
    const char* resync;  // reason, or "" for none
  } rows[] = {
      {kBoot + ":14", 2, ""},           // 15 and 16
      {kBoot + ":12", 4, ""},           // the oldest resumable cursor: 13 is still held
      {kBoot + ":16", 0, ""},           // up to date
      {kBoot + ":11", 0, "expired"},    // 12 is gone
      {kOtherBoot + ":14", 0, "boot"},  // another vexad start
      {kBoot + ":17", 0, "expired"},    // ahead of the stream: nothing honest to send
  };
  for (const Row& row : rows) {
    Cursor c;
    ASSERT_TRUE(parseCursor(row.after, c)) << row.after;
    auto client = hub.attach(c);
    ASSERT_TRUE(client);
    const std::string text = drain(hub, *client);
    EXPECT_EQ(count(text, "event: fru"), row.events) << row.after;
    EXPECT_EQ(count(text, "event: resync"), *row.resync ? 1 : 0) << row.after;
    if (*row.resync) {
      EXPECT_NE(text.find(std::string("\"reason\":\"") + row.resync), std::string::npos);
    }
    // The missed events come in order, each with its id, and then the whole state.
    if (row.events == 2) {
      EXPECT_LT(text.find("id: " + kBoot + ":15"), text.find("id: " + kBoot + ":16"));
    }
    EXPECT_NE(text.find("event: state"), std::string::npos) << row.after;
    hub.detach(client);
  }
  // A reset (the feed re-read the tree) sends every stream one resync, and old cursors
  // no longer resume.
  auto live = hub.attach(std::nullopt);
  drain(hub, *live);
  hub.reset({kBoot, 20}, {}, "overflow");
  EXPECT_EQ(count(drain(hub, *live), "event: resync"), 1);
  EXPECT_EQ(count(drain(hub, *hub.attach(Cursor{kBoot, 16})), "event: resync"), 1);
}

TEST(Hub, BoundsStreamsAndWhatEachMayFallBehind) {
  Hub hub({.maxClients = 2, .clientBufferBytes = 16 * 1024, .ringEvents = 64});
  auto a = hub.attach(std::nullopt), b = hub.attach(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hub.attach(std::nullopt), nullptr) << "a third stream past the limit";
  hub.detach(b);
  auto c = hub.attach(std::nullopt);
  EXPECT_TRUE(c) << "a detached stream frees its place";
  drain(hub, *a);
  // `a` never reads: its queue stays within the bound and ends with one resync.
  for (std::uint64_t s = 1; s <= 2000; ++s) hub.event(ev(s, "EXB3/SB0/DIMM7"));
  std::string text;
  ASSERT_TRUE(hub.take(*a, std::chrono::milliseconds(0), text));
  EXPECT_LE(text.size(), 16u * 1024);
  EXPECT_EQ(count(text, "event: resync"), 1);
  EXPECT_GT(hub.stats()["overflows"].get<int>(), 0);
  // The units' event lists come from the ring.
  EXPECT_EQ(hub.eventsFor("EXB3/SB0", 5).size(), 5u);
  EXPECT_EQ(hub.eventsFor("EXB3/SB0", 5).back()["seq"], 2000);
  EXPECT_EQ(hub.eventsFor("EXB3/SB", 5).size(), 0u) << "only whole ids match";
  // Closing wakes a waiting stream.
  drain(hub, *c);
  std::thread closer([&] { hub.close(); });
  EXPECT_FALSE(hub.take(*c, std::chrono::seconds(20), text));
  closer.join();
}

TEST(Hub, AUnitRecordClaimsItsEventsThatNameNoUnit) {
  Hub hub;
  hub.reset({kBoot, 0}, {}, "test");
  hub.event(ev(1, "EXB4/SB0"));  // the board's own removal
  hub.event(ev(2, ""));          // a module's, detached with the board: no path
  hub.event(ev(3, ""));          // another unit's, not named by the record
  hub.event({{"seq", 4},
             {"boot", kBoot},
             {"record", "unit"},
             {"change", "removed"},
             {"unit", "EXB4/SB0"},
             {"events", {1, 2}}});
  const json listed = hub.eventsFor("EXB4/SB0", 10);
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(listed[1]["seq"], 2);
  EXPECT_EQ(listed[1]["unit"], "EXB4/SB0");
  EXPECT_EQ(hub.machine()["events"][2]["unit"], "") << "an event the record does not name";
}

TEST(Hub, ARebuildIsOneRowOfTheMachinesEventList) {
  Hub hub;
  hub.reset({kBoot, 0}, {}, "test");
  const auto rec = [](std::uint64_t seq, const char* record) {
    return json{{"seq", seq}, {"boot", kBoot}, {"record", record}, {"unit", ""}};
  };
  hub.event(ev(1));
  hub.event(rec(2, "rebuild-begin"));
  for (std::uint64_t s = 3; s <= 10; ++s) hub.event(ev(s));
  hub.event(rec(11, "rebuild-end"));
  hub.event(ev(12));
  const auto seqs = [&](std::size_t rows) {
    std::vector<std::uint64_t> out;
    const json machine = hub.machine(rows);
    for (const json& e : machine["events"]) out.push_back(e["seq"]);
    return out;
  };
  EXPECT_EQ(seqs(1), (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(seqs(2).front(), 2u) << "the rebuild whole, from its begin";
  EXPECT_EQ(seqs(2).size(), 11u);
  EXPECT_EQ(seqs(3).front(), 1u);
  EXPECT_EQ(seqs(100).size(), 12u);
}

TEST(Hub, RegionsCarryRevisions) {
  Hub hub;
  hub.reset({"", 0}, {buildRegion("FT0", json(nullptr), nullptr)}, "test");
  const auto rev = [&](const char* name) {
    const json machine = hub.machine();
    for (const json& r : machine["regions"])
      if (r["name"] == name) return r["rev"].get<std::uint64_t>();
    return std::uint64_t{0};
  };
  const std::uint64_t first = rev("FT0");
  hub.regions({buildRegion("FT0", json(nullptr), nullptr)});
  EXPECT_GT(rev("FT0"), first);
}

// ---- The feed, through its source seam ------------------------------------------------

// A test's vexad: a tree the test edits and a stream the test appends to, with vexad's
// calls and results. Thread-safe: one mutex guards everything; the feed thread calls it
// while the test's thread edits it.
class FakeVexad : public FeedSource {
 public:
  explicit FakeVexad(json chassis) : chassis_(std::move(chassis)) {}

  // Appends an element to the stream; a record or an event gets the next seq and the
  // envelope, a notice goes as it is.
  void post(json element) {
    std::lock_guard<std::mutex> lock(mu_);
    element = json::parse(element.dump());  // numbers typed as the wire types them
    if (!element.contains("notice")) {
      element["seq"] = ++seq_;
      element["boot"] = kBoot;
      element["time"] = "2026-12-31T10:00:00.000001Z";
    }
    queue_.push_back(std::move(element));
    ++pushed_;
    cv_.notify_all();
  }
  // Edits the tree (under the lock, so that no snapshot sees half an edit).
  void edit(const std::function<void(json& chassis)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(chassis_);
  }
  // The next poll that has elements to return fails instead, as a lost connection would.
  void failNextPoll() {
    std::lock_guard<std::mutex> lock(mu_);
    failPoll_ = true;
  }
  // The next snapshot fails as a lost connection would.
  void failNextSnapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    failSnapshot_ = true;
  }
  // Waits until the feed has handled everything posted: it came back for more after the
  // poll that returned the last element. False after `deadline`.
  bool waitHandled(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return polls_ > 0 && handledBefore_ == pushed_; });
  }
  std::vector<std::string> snapshotsRead() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  void clearReads() {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.clear();
  }
  std::vector<std::optional<Cursor>> subscriptions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscriptions_;
  }

  int subscribe(const Cursor* after, vexad::VexadClient::Subscription& out, std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    subscriptions_.push_back(after ? std::optional<Cursor>(*after) : std::nullopt);
    out = {++watchers_, kBoot, seq_};
    return 0;
  }
  int poll(unsigned, int timeoutMs, std::vector<json>& out, std::string& error) override {
    std::unique_lock<std::mutex> lock(mu_);
    handledBefore_ = served_;
    ++polls_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue_.empty(); });
    if (failPoll_ && !queue_.empty()) {
      failPoll_ = false;
      error = "vexad is not running (test)";
      return 1;
    }
    out.assign(queue_.begin(), queue_.end());
    served_ += queue_.size();
    queue_.clear();
    return 0;
  }
  int unsubscribe(unsigned, std::string&) override { return 0; }
  int snapshot(const std::string& path, int, json& tree, std::string& error) override {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back(path);
    if (failSnapshot_) {
      failSnapshot_ = false;
      error = "vexad is not running (test)";
      return 1;
    }
    if (const json* n = find(chassis_, path)) {
      tree = json::parse(n->dump());
      return 0;
    }
    error = "no node " + path;
    return PTREE_ENODE_NOT_FOUND;
  }
  int status(json& out, std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    out = {{"boot", kBoot}, {"last_seq", seq_}};
    return 0;
  }
  std::string where() const override { return "fake"; }

 private:
  static const json* find(const json& node, const std::string& path) {
    if (node.value("path", "") == path) return &node;
    if (auto kids = node.find("children"); kids != node.end() && kids->is_array())
      for (const json& c : *kids)
        if (const json* f = find(c, path)) return f;
    return nullptr;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  json chassis_;
  std::deque<json> queue_;
  std::uint64_t seq_ = 0, pushed_ = 0, served_ = 0, handledBefore_ = 0, polls_ = 0;
  unsigned watchers_ = 0;
  bool failPoll_ = false, failSnapshot_ = false;
  std::vector<std::string> reads_;
  std::vector<std::optional<Cursor>> subscriptions_;
};

const char* kFanTray = "/frutree/chassis/FT0/fan-tray";

json chassisWithFanTray() {
  return loc(
      "/frutree/chassis",
      {loc("/frutree/chassis/FT0", {fru(kFanTray, "fan-tray", 1, 0x0c000000, 5)}), expander(1)});
}

json unitRecord(const std::string& change, const std::string& location, const std::string& path,
                std::int64_t before, std::int64_t after, const std::string& method) {
  return {{"record", "unit"},
          {"change", change},
          {"unit", location.substr(std::string(CHASSIS_PATH).size() + 1)},
          {"path", path},
          {"location", location},
          {"kind", "fan-tray"},
          {"container_info", 0x0c000000},
          {"old_state", before},
          {"new_state", after},
          {"events", json::array()},
          {"cause", {{"type", "hot-plug"}, {"method", method}}}};
}

std::string unitState(const Hub& hub, const std::string& region, const std::string& id) {
  const json machine = hub.machine();
  for (const json& r : machine["regions"])
    if (r["name"] == region)
      if (const json* u = findUnit(r["unit"], id)) return (*u)["state"];
  return "?";
}

struct FeedTest : ::testing::Test {
  FeedTest() {
    auto source = std::make_unique<FakeVexad>(chassisWithFanTray());
    vexad = source.get();
    feed = std::make_unique<Feed>(
        FeedOptions{.door = "", .pollMs = 50, .reconnectMs = 10, .callTimeoutMs = 1000}, hub,
        std::move(source));
    feed->start();
    EXPECT_TRUE(vexad->waitHandled()) << "the first reload";
    vexad->clearReads();
  }
  ~FeedTest() override { feed->stop(); }

  Hub hub;
  FakeVexad* vexad = nullptr;
  std::unique_ptr<Feed> feed;
};

TEST_F(FeedTest, APowerOffRecordRedrawsItsRegionAloneAndNothingIsPolled) {
  ASSERT_EQ(unitState(hub, "FT0", "FT0"), "on");
  // A power-off writes "STATE" and posts no tree event: only its unit record tells.
  vexad->edit([](json& c) { c["children"][0]["children"][0]["props"][0]["value"] = 0; });
  vexad->post(unitRecord("powered-off", "/frutree/chassis/FT0", kFanTray, 1, 0, "poweroff"));
  ASSERT_TRUE(vexad->waitHandled());
  EXPECT_EQ(unitState(hub, "FT0", "FT0"), "off");
  EXPECT_EQ(vexad->snapshotsRead(), std::vector<std::string>{"/frutree/chassis/FT0"})
      << "one read of the record's region, and no sweep of the others";
  // The record is a row of the event list, with its cause.
  const json events = hub.machine()["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["record"], "unit");
  EXPECT_EQ(events[0]["change"], "powered-off");
  EXPECT_EQ(events[0]["unit"], "FT0");
  EXPECT_EQ(events[0]["cause"]["method"], "poweroff");
  EXPECT_EQ(events[0]["seq"], 1);
  // Idle: however long it waits, the feed reads nothing of the tree.
  for (int i = 0; i < 3; ++i) {
    vexad->post({{"record", "rebuild-begin"}, {"reason", "rescan"}});
    ASSERT_TRUE(vexad->waitHandled());
  }
  EXPECT_EQ(vexad->snapshotsRead().size(), 1u);
}

TEST_F(FeedTest, ARegionThatCouldNotBeReadIsReadAfterResubscribing) {
  // vexad goes away between the record and the read of its region: the resumed stream
  // will not bring the record again, so the feed reads the region once it is back.
  vexad->edit([](json& c) { c["children"][0]["children"][0]["props"][0]["value"] = 0; });
  vexad->failNextSnapshot();
  vexad->post(unitRecord("powered-off", "/frutree/chassis/FT0", kFanTray, 1, 0, "poweroff"));
  ASSERT_TRUE(vexad->waitHandled());
  EXPECT_EQ(vexad->subscriptions().size(), 2u) << "resubscribed";
  EXPECT_EQ(unitState(hub, "FT0", "FT0"), "off");
  EXPECT_EQ(vexad->snapshotsRead(),
            (std::vector<std::string>{"/frutree/chassis/FT0", "/frutree/chassis/FT0"}));
}

TEST_F(FeedTest, TheRebuildRedrawsEveryRegionAndKeepsTheEventList) {
  vexad->post({{"record", "rebuild-begin"}, {"reason", "rescan"}});
  vexad->post({{"name", "vexa-fru-removed"},
               {"attrs", json::array({{{"name", "vexa-fru-handle"},
                                       {"value", 1},
                                       {"node", {{"path", "/frutree"}, {"class", "tree"}}}}})}});
  vexad->post({{"record", "rebuild-end"}, {"reason", "rescan"}, {"units", 3}, {"modules", 1}});
  ASSERT_TRUE(vexad->waitHandled());
  EXPECT_EQ(vexad->snapshotsRead().size(), regionNames().size()) << "every region once";
  const json m = hub.machine();
  ASSERT_EQ(m["events"].size(), 3u) << "no reset of the event list";
  EXPECT_EQ(m["events"][2]["record"], "rebuild-end");
  EXPECT_EQ(m["events"][2]["units"], 3);
  EXPECT_EQ(feed->stats()["reloads"], 1) << "only the first";
}

TEST_F(FeedTest, ElementsItCannotReadAreSkippedAndCounted) {
  // A record of a kind this fruweb does not know, one without its fields, and a notice
  // of a kind it does not know: none stops the feed or moves it off its position.
  vexad->post(unitRecord("powered-off", "/frutree/chassis/FT0", kFanTray, 1, 0, "poweroff"));
  vexad->post({{"record", "unit-renamed"}});
  vexad->post({{"record", "unit"}, {"change", "powered-off"}});
  vexad->post({{"notice", "gossip"}});
  ASSERT_TRUE(vexad->waitHandled());
  const json stats = feed->stats();
  EXPECT_EQ(stats["skipped"], 3);
  EXPECT_EQ(stats["records"], 1);
  EXPECT_EQ(stats["seq"], 3) << "past the skipped elements, gap-free";
  EXPECT_EQ(feed->lag(), std::optional<std::uint64_t>(0));
}

TEST_F(FeedTest, AResyncReloadsOnceAndALostConnectionResumesAfterTheLastElement) {
  vexad->post(unitRecord("powered-off", "/frutree/chassis/FT0", kFanTray, 1, 0, "poweroff"));
  ASSERT_TRUE(vexad->waitHandled());
  vexad->failNextPoll();
  vexad->post({{"record", "rebuild-begin"}, {"reason", "rescan"}});
  ASSERT_TRUE(vexad->waitHandled());
  const auto subs = vexad->subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_FALSE(subs[0].has_value()) << "the first subscription is live";
  ASSERT_TRUE(subs[1].has_value()) << "the second resumes";
  EXPECT_EQ(*subs[1], (Cursor{kBoot, 1}));
  EXPECT_EQ(hub.machine()["events"].size(), 2u) << "the event list is kept across the drop";

  vexad->post({{"notice", "resync"}, {"boot", kBoot}, {"seq", 40}, {"reason", "overflow"}});
  ASSERT_TRUE(vexad->waitHandled());
  const json stats = feed->stats();
  EXPECT_EQ(stats["reloads"], 2);
  EXPECT_EQ(stats["resyncs"]["overflow"], 1);
  EXPECT_EQ(stats["seq"], 40) << "the notice's position is what the reload covers";
  EXPECT_EQ(hub.machine()["seq"], 40);
}

// ---- Access: the web configuration file, passwords, the token -------------------------

TEST(WebConfig, ReadsWhatPrometheusExportersReadAndRefusesTheRest) {
  char dir[] = "/tmp/fruweb-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  for (const char* f : {"/c.pem", "/k.pem"}) {
    FILE* out = std::fopen((d + f).c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(f, out);
    std::fclose(out);
  }
  const std::string hash = hashPassword("pw");
  ASSERT_EQ(hash.rfind("$2y$10$", 0), 0u) << hash;
  const std::string users = "basic_auth_users:\n  alice: '" + hash + "'\n";
  struct Row {
    const char* what;
    std::string text;
    const char* error;  // a part of the message, or nullptr: accepted
  } rows[] = {
      {"empty", "", nullptr},
      {"users only", users, nullptr},
      {"TLS, names beside the file",
       "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n" + users, nullptr},
      {"TLS, absolute names",
       "tls_server_config:\n  cert_file: " + d + "/c.pem\n  key_file: " + d + "/k.pem\n", nullptr},
      {"a certificate without its key", "tls_server_config:\n  cert_file: c.pem\n",
       "needs both cert_file and key_file"},
      {"a missing file", "tls_server_config:\n  cert_file: c.pem\n  key_file: nothere.pem\n",
       "cannot read"},
      {"a TLS setting fruweb does not apply",
       "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "client_auth_type is not supported"},
      {"another section", "http_server_config:\n  http2: false\n",
       "http_server_config is not supported"},
      {"a plain password", "basic_auth_users:\n  alice: secret\n", "not a bcrypt hash"},
      {"another hash", "basic_auth_users:\n  alice: '$6$salt$abc'\n", "not a bcrypt hash"},
      {"a broken bcrypt hash", "basic_auth_users:\n  alice: '$2y$10$short'\n", "not a bcrypt hash"},
      {"a name with a colon", "basic_auth_users:\n  'a:b': '" + hash + "'\n", "not a user name"},
      {"users as a list", "basic_auth_users:\n  - alice\n", "must map user names"},
      {"not a mapping", "- a\n- b\n", "top level must be a mapping"},
      {"not YAML", "a: [b\n", "not YAML"},
  };
  for (const Row& row : rows) {
    WebConfig c;
    std::string error;
    const bool ok = parseWebConfig(row.text, d, c, error);
    if (row.error == nullptr) {
      EXPECT_TRUE(ok) << row.what << ": " << error;
    } else {
      EXPECT_FALSE(ok) << row.what;
      EXPECT_NE(error.find(row.error), std::string::npos) << row.what << ": " << error;
    }
  }
  WebConfig c;
  std::string error;
  ASSERT_TRUE(parseWebConfig("tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n" + users,
                             d, c, error));
  EXPECT_TRUE(c.tls());
  EXPECT_EQ(c.certPem, "/c.pem");
  EXPECT_EQ(c.keyPem, "/k.pem");
  EXPECT_EQ(c.users.at("alice"), hash);
  for (const char* f : {"/c.pem", "/k.pem"}) ::unlink((d + f).c_str());
  ::rmdir(dir);
}

TEST(WebConfig, PasswordsAndTokens) {
  const std::string hash = hashPassword("correct horse");
  WebConfig c;
  c.users["alice"] = hash;
  struct Row {
    const char* user;
    const char* password;
    bool ok;
  } rows[] = {
      {"alice", "correct horse", true},   {"alice", "correct hors", false},
      {"alice", "correct horse ", false}, {"alice", "", false},
      {"bob", "correct horse", false},    {"Alice", "correct horse", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(checkLogin(c, row.user, row.password), row.ok) << row.user << ":" << row.password;
  // $2b$ (and $2a$) hashes of other tools verify as well.
  std::string b = hash;
  b[2] = 'b';
  EXPECT_TRUE(checkPassword("correct horse", b));
  EXPECT_FALSE(checkPassword("correct horse", "")) << "no hash, no entry";
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  for (const char* other : {"abd", "ab", "abcd", ""}) EXPECT_FALSE(equalConstantTime("abc", other));
  const std::string t = newToken(), u = newToken();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_NE(t, u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- The HTTP side ----------------------------------------------------------------------

// One HTTP/1.1 exchange over a fresh connection ("Connection: close"), enough for these
// tests: the status, the headers (names lower-cased) and the body as sent (chunks
// decoded). Every read is bounded by `timeoutMs`, so a server that never answers fails
// the test instead of hanging it.
struct Reply {
  int status = 0;  // 0: no reply (refused, closed, or not within the time)
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

int connectTo(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  socklen_t len = 0;
  if (!tmv::unixAddress(path, tmv::AbstractNames::REFUSED, a, len) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `done(text)` or the peer closes or `timeoutMs` passes.
std::string readUntil(int fd, int timeoutMs, const std::function<bool(const std::string&)>& done) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[16384];
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Reply parseReply(const std::string& text) {
  Reply r;
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.rfind("HTTP/1.", 0) != 0) return r;
  r.status = std::atoi(text.c_str() + 9);
  std::size_t line = text.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = text.find("\r\n", line);
    const std::string h = text.substr(line, next - line);
    const std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
    }
    line = next + 2;
  }
  std::string body = text.substr(end + 4);
  if (r.header("transfer-encoding") == "chunked") {
    std::string plain;
    std::size_t p = 0;
    while (p < body.size()) {
      const std::size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      const std::size_t n = std::strtoul(body.c_str() + p, nullptr, 16);
      if (n == 0) break;
      plain += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = plain;
  }
  r.body = body;
  return r;
}

Reply exchange(int fd, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers, int timeoutMs,
               const std::function<bool(const std::string&)>& done) {
  Reply r;
  if (fd < 0) return r;
  std::string req = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
  bool host = false;
  for (const std::string& h : headers) {
    req += h + "\r\n";
    host = host || h.rfind("Host:", 0) == 0;
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
    r = parseReply(readUntil(fd, timeoutMs, done));
  ::close(fd);
  return r;
}

// The HTTP side against a hub and a feed whose vexad is not running.
class WebServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  void start(ServerOptions o) {
    o.port = 0;
    o.maxStreams = 2;
    if (o.heartbeatMs == ServerOptions{}.heartbeatMs) o.heartbeatMs = 100;
    o.machineName = "rack 7 <b>";
    if (o.token.empty() && !o.openToLocalUsers) o.token = kToken;
    // A stopped server has closed its hub: each start gets a new one.
    web.reset();
    hub_ = std::make_unique<Hub>(HubLimits{.maxClients = 2});
    feed_ = std::make_unique<Feed>(FeedOptions{.door = "/nonexistent/vexad_door"}, *hub_);
    web = std::make_unique<WebServer>(o, *hub_, *feed_);
    std::string error;
    ASSERT_TRUE(web->bind(error)) << error;
    ASSERT_TRUE(web->start(error)) << error;
  }
  void SetUp() override {
    ServerOptions o;
    start(o);
  }
  void TearDown() override { web->stop(); }
  // A whole reply (the server closes after it), within 10 s.
  Reply get(const std::string& path, std::vector<std::string> headers = {},
            const std::string& method = "GET", bool withToken = true) {
    if (withToken) headers.push_back(std::string("Authorization: Bearer ") + kToken);
    return exchange(connectTo("127.0.0.1", web->port()), method, path, headers, 10000,
                    [](const std::string&) { return false; });
  }

  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Feed> feed_;
  std::unique_ptr<WebServer> web;
};

TEST_F(WebServerTest, ServesThePageAndTheApiReadOnly) {
  struct Row {
    const char* method;
    const char* path;
    int status;
  } rows[] = {
      {"GET", "/", 200},
      {"HEAD", "/", 200},
      {"GET", "/app.js", 200},
      {"GET", "/style.css", 200},
      {"GET", "/api/machine", 200},
      {"GET", "/api/status", 200},
      {"GET", "/nothing.html", 404},
      {"GET", "/api/unit", 400},           // no id
      {"GET", "/api/unit?id=EXB99", 404},  // no such unit
      {"GET", "/api/unit?id=FT0", 503},    // not read yet: this feed has no vexad
      {"POST", "/api/machine", 405},       // read-only
      {"PUT", "/", 405},
      {"DELETE", "/api/unit?id=FT0", 405},
  };
  for (const Row& row : rows) {
    Reply r = get(row.path, {}, row.method);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path;
  }
  // A unit the machine may well have, asked before fruweb has read it: an answer to try
  // again, not "no unit".
  Reply early = get("/api/unit?id=FT0");
  EXPECT_EQ(early.header("retry-after"), "1");
  EXPECT_NE(early.body.find("not read the machine from vexad yet"), std::string::npos)
      << early.body;
  Reply page = get("/");
  EXPECT_NE(page.body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("default-src 'self'"), std::string::npos);
  // The page names the machine, escaped, in its title and its header.
  EXPECT_NE(page.body.find("<title>rack 7 &lt;b&gt; · fruweb</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"sub\">rack 7 &lt;b&gt;</span>"), std::string::npos);
  EXPECT_EQ(page.body.find("{{machine}}"), std::string::npos);
  // No page asset names anything outside this server.
  for (const char* a : {"/", "/app.js", "/style.css"})
    EXPECT_EQ(get(a).body.find("http"), std::string::npos) << a;
  auto machine = json::parse(get("/api/machine").body);
  EXPECT_EQ(machine["regions"].size(), 35u);
  EXPECT_EQ(machine["machine"], "rack 7 <b>");
  // The page's names for unit classes and module kinds come from platform/tmv's table.
  EXPECT_EQ(machine["names"]["classes"]["hpcix"], "hPCI-X");
  EXPECT_EQ(machine["names"]["classes"]["sc-peripheral"], "SC periph.");
  EXPECT_EQ(machine["names"]["modules"]["E-cache"], "EC");
  for (const tmv::UnitKind& k : tmv::unitKinds())
    for (const char* t : k.types) EXPECT_TRUE(machine["names"]["classes"].contains(t)) << t;
}

TEST_F(WebServerTest, OnlyConfiguredNamesAreAnswered) {
  struct Row {
    const char* host;
    int status;
  } rows[] = {
      {"Host: localhost:1234", 200},
      {"Host: 127.0.0.1", 200},
      {"Host: LOCALHOST", 200},  // names are case-insensitive
      {"Host: evil.example:80", 421},
      {"Host: 127.0.0.1.evil.example", 421},
      {"Host: chassis.test", 421},  // not configured here
      {"Host:", 421},
  };
  for (const Row& row : rows) EXPECT_EQ(get("/", {row.host}).status, row.status) << row.host;
  // A configured name (any case, any port) is answered; others still are not.
  ServerOptions o;
  o.hostNames = {"Chassis.Test"};
  start(o);
  EXPECT_EQ(get("/", {"Host: chassis.test:443"}).status, 200);
  EXPECT_EQ(get("/", {"Host: evil.example"}).status, 421);
}

TEST_F(WebServerTest, TheTokenOrNothing) {
  const std::string cookie = "Cookie: fruweb_token_" + std::to_string(web->port()) + "=" + kToken;
  struct Row {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    int status;
  } rows[] = {
      {"no token", "/api/status", {}, 401},
      {"the token in the URL", std::string("/api/status?token=") + kToken, {}, 200},
      {"the cookie", "/api/status", {cookie}, 200},
      {"a bearer token", "/api/status", {std::string("Authorization: Bearer ") + kToken}, 200},
      {"a wrong token", "/api/status?token=0123456789abcdef0123456789abcdee", {}, 401},
      {"a prefix of it", "/api/status?token=0123456789abcdef", {}, 401},
      {"a wrong cookie", "/api/status", {"Cookie: fruweb_token_1=" + std::string(kToken)}, 401},
      {"a log-in where none is configured", "/api/status", {"Authorization: Basic YTpi"}, 401},
      {"the stream without a token", "/api/events", {}, 401},
      {"the page without a token", "/", {}, 401},
  };
  for (const Row& row : rows)
    EXPECT_EQ(get(row.path, row.headers, "GET", false).status, row.status) << row.what;
  // The page's address with the token: the page, and the token becomes a cookie.
  Reply r = get(std::string("/?token=") + kToken, {}, "GET", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("set-cookie"), "fruweb_token_" + std::to_string(web->port()) + "=" + kToken +
                                        "; Path=/; HttpOnly; SameSite=Strict");
}

TEST_F(WebServerTest, OpenToLocalUsersAsksForNothing) {
  web->stop();
  ServerOptions o;
  o.openToLocalUsers = true;
  start(o);
  EXPECT_EQ(get("/api/status", {}, "GET", false).status, 200);
}

// Opens an event stream and reads until its first state arrives (10 s at most).
int openStream(int port, const char* token) {
  int fd = connectTo("127.0.0.1", port);
  const std::string req = std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                          "Authorization: Bearer " + token + "\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  const std::string text = readUntil(
      fd, 10000, [](const std::string& t) { return t.find("event: state") != std::string::npos; });
  EXPECT_NE(text.find("event: state"), std::string::npos) << "a stream that never started";
  return fd;
}

bool readsWithin(int fd, const char* what, int ms) {
  const std::string text =
      readUntil(fd, ms, [what](const std::string& t) { return t.find(what) != std::string::npos; });
  return text.find(what) != std::string::npos;
}

TEST_F(WebServerTest, StreamsAreBoundedAndWokenByTheHub) {
  EXPECT_EQ(get("/api/events", {"Last-Event-ID: not-a-cursor"}).status, 400);
  // No heartbeat within the test: only the hub's wake-up can bring a parked stream its
  // event.
  web->stop();
  ServerOptions o;
  o.heartbeatMs = 600000;
  start(o);
  // Two streams held open; the third is refused with 503 while they last.
  int a = openStream(web->port(), kToken), b = openStream(web->port(), kToken);
  Reply third = get("/api/events");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.header("retry-after"), "2");
  hub_->event(ev(1));
  for (int fd : {a, b})
    EXPECT_TRUE(readsWithin(fd, "event: fru", 10000)) << "a parked stream not woken";
  // Stopping ends parked streams (the server does not wait for them).
  web->stop();
  for (int fd : {a, b}) {
    EXPECT_EQ(readUntil(fd, 10000, [](const std::string&) { return false; }).find("event"),
              std::string::npos);
    ::close(fd);
  }
}

TEST_F(WebServerTest, AnIdleStreamGetsHeartbeats) {
  int fd = openStream(web->port(), kToken);
  EXPECT_TRUE(readsWithin(fd, ": idle", 10000)) << "no heartbeat on an idle stream";
  ::close(fd);
}

TEST_F(WebServerTest, AHeaderSentSlowlyIsCutAtItsDeadline) {
  web->stop();
  ServerOptions o;
  o.headerTimeoutMs = 300;
  start(o);
  int fd = connectTo("127.0.0.1", web->port());
  ASSERT_GE(fd, 0);
  // A byte every 50 ms: never idle, never complete. The server must close it anyway.
  const char* head = "GET / HTTP/1.1\r\nX-Slow: ";
  ASSERT_GT(::send(fd, head, std::strlen(head), MSG_NOSIGNAL), 0);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      closed = ::recv(fd, &c, 1, 0) <= 0;
    }
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "a header that never ends kept its connection";
  EXPECT_GE(json::parse(get("/api/status").body)["http"]["header_timeouts"].get<int>(), 1);
}

TEST_F(WebServerTest, TheUnixSocketAsksForNoToken) {
  web->stop();
  char dir[] = "/tmp/fruweb-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ServerOptions o;
  o.unixSocket = std::string(dir) + "/fruweb.sock";
  start(o);
  struct stat st {};
  ASSERT_EQ(::stat(o.unixSocket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "the socket is for its user and the readers' group";
  Reply r = exchange(connectUnix(o.unixSocket), "GET", "/api/status", {"Host: anything"}, 10000,
                     [](const std::string&) { return false; });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(get("/api/status", {}, "GET", false).status, 401) << "TCP still asks";
  web->stop();
  EXPECT_NE(::stat(o.unixSocket.c_str(), &st), 0) << "the socket file is removed at stop";
  ::rmdir(dir);
}

}  // namespace
}  // namespace fruweb
