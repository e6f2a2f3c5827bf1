// fruweb's parts without a browser: the chassis model built from tree snapshots, the
// decoding of container words, the hub's resume and bounds, and the HTTP side's rules
// (read-only, loopback names only, bounded streams).
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "chassis.h"
#include "feed.h"
#include "hub.h"
#include "server.h"

namespace fruweb {
namespace {

using nlohmann::json;

json prop(const char* name, json value) {
  return {{"name", name}, {"type", value.is_string() ? "string" : "int32"}, {"value", value}};
}

json loc(const std::string& path, json children = json::array()) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return {{"name", name},
          {"class", "location"},
          {"path", path},
          {"props", {prop("STATE", children.empty() ? 0 : 1)}},
          {"children", children}};
}

json fru(const std::string& path, const std::string& cls, int state, std::uint32_t info,
         std::uint64_t handle, json children = json::array()) {
  return {
      {"name", path.substr(path.rfind('/') + 1)},
      {"class", cls},
      {"path", path},
      {"handle", handle},
      {"props",
       {prop("STATE", state), {{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", info}}}},
      {"children", children}};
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
  EXPECT_EQ((*cpu)["typeName"], "CPU board");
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
  EXPECT_EQ(d["typeName"], "CPU board");
  EXPECT_EQ(d["kind"], "slot-0 board");
  EXPECT_EQ(d["unit"], 3);
  EXPECT_EQ(d["slot"], "EXB3/SLOT0");
  EXPECT_EQ(d["parent"]["kind"], "expander board");
  EXPECT_EQ(d["parent"]["unit"], 3);
  EXPECT_TRUE(decodeContainerInfo(0x0100000d)["parent"].is_null());  // a fan tray has none
  for (std::uint32_t bad : {0u, 0xff000000u, 0x09030099u, 0x7f000000u}) {
    json x = decodeContainerInfo(bad);
    EXPECT_FALSE(x["valid"]) << std::hex << bad;
    EXPECT_FALSE(x.contains("parent"));
  }
}

TEST(HubCursor, ParsesWhatItFormats) {
  Cursor c;
  ASSERT_TRUE(parseCursor(formatCursor({"0123abcd", 17}), c));
  EXPECT_EQ(c.boot, "0123abcd");
  EXPECT_EQ(c.seq, 17u);
  ASSERT_TRUE(parseCursor("42", c));
  EXPECT_EQ(c.boot, "");
  EXPECT_EQ(c.seq, 42u);
  c = {"keep", 5};
  for (const char* bad :
       {"", ":", "abc:", "x", "12a", "-1", "AB:1", "99999999999999999999999", "1 ", "0123:1:2x"}) {
    EXPECT_FALSE(parseCursor(bad, c)) << bad;
    EXPECT_EQ(c.seq, 5u) << "untouched on failure";
  }
}

json ev(std::uint64_t seq, const std::string& unit = "FT1") {
  return {{"seq", seq}, {"boot", "ab"}, {"name", "vexa-fru-added"}, {"unit", unit}};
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
  hub.reset({"ab", 10}, {}, "test");
  for (std::uint64_t s = 11; s <= 16; ++s) hub.event(ev(s));  // the ring keeps 13..16
  struct Row {
    const char* after;
    int events;
    const char* resync;  // reason, or "" for none
  } rows[] = {
      {"ab:14", 2, ""},         // 15 and 16
      {"ab:12", 4, ""},         // the oldest resumable cursor: 13 is still held
      {"ab:16", 0, ""},         // up to date
      {"ab:11", 0, "expired"},  // 12 is gone
      {"cd:14", 0, "boot"},     // another vexad start
      {"ab:17", 0, "expired"},  // ahead of the stream: nothing honest to send
  };
  for (const Row& row : rows) {
    Cursor c;
    ASSERT_TRUE(parseCursor(row.after, c));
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
      EXPECT_LT(text.find("id: ab:15"), text.find("id: ab:16"));
    }
    EXPECT_NE(text.find("event: state"), std::string::npos) << row.after;
    hub.detach(client);
  }
  // A reset (the feed re-read the tree) sends every stream one resync, and old cursors
  // no longer resume.
  auto live = hub.attach(std::nullopt);
  drain(hub, *live);
  hub.reset({"ab", 20}, {}, "overflow");
  EXPECT_EQ(count(drain(hub, *live), "event: resync"), 1);
  EXPECT_EQ(count(drain(hub, *hub.attach(Cursor{"ab", 16})), "event: resync"), 1);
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

// The HTTP side against a hub and a feed whose vexad is not running.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.port = 0;
    o.maxStreams = 2;
    o.heartbeatMs = 100;
    web = std::make_unique<WebServer>(o, hub, feed);
    std::string error;
    ASSERT_TRUE(web->bind(error)) << error;
    serving = std::thread([this] { web->serve(); });
  }
  void TearDown() override {
    web->stop();
    serving.join();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", web->port()); }

  Hub hub{{.maxClients = 2}};
  Feed feed{{.door = "/nonexistent/vexad_door"}, hub};
  std::unique_ptr<WebServer> web;
  std::thread serving;
};

TEST_F(WebServerTest, ServesThePageAndTheApiReadOnly) {
  auto cli = client();
  struct Row {
    const char* method;
    const char* path;
    int status;
  } rows[] = {
      {"GET", "/", 200},
      {"GET", "/app.js", 200},
      {"GET", "/style.css", 200},
      {"GET", "/api/machine", 200},
      {"GET", "/api/status", 200},
      {"GET", "/nothing.html", 404},
      {"GET", "/api/unit", 400},           // no id
      {"GET", "/api/unit?id=EXB99", 404},  // no such unit
      {"POST", "/api/machine", 405},       // read-only
      {"PUT", "/", 405},
      {"DELETE", "/api/unit?id=FT0", 405},
  };
  for (const Row& row : rows) {
    httplib::Request req;
    req.method = row.method;
    req.path = row.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << row.method << " " << row.path;
    EXPECT_EQ(res->status, row.status) << row.method << " " << row.path;
  }
  auto page = cli.Get("/");
  EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  // No page asset names anything outside this server.
  for (const char* a : {"/", "/app.js", "/style.css"})
    EXPECT_EQ(cli.Get(a)->body.find("http"), std::string::npos) << a;
  auto machine = json::parse(cli.Get("/api/machine")->body);
  EXPECT_EQ(machine["regions"].size(), 35u);
}

TEST_F(WebServerTest, OnlyLoopbackNamesAreAnswered) {
  auto cli = client();
  EXPECT_EQ(cli.Get("/", {{"Host", "localhost:1234"}})->status, 200);
  EXPECT_EQ(cli.Get("/", {{"Host", "evil.example:80"}})->status, 421);
  EXPECT_EQ(cli.Get("/", {{"Host", "127.0.0.1.evil.example"}})->status, 421);
}

TEST_F(WebServerTest, StreamsAreBoundedAndResumeRejectsGarbage) {
  EXPECT_EQ(client().Get("/api/events", {{"Last-Event-ID", "not-a-cursor"}})->status, 400);
  // Two streams held open; the third is refused with 503 while they last.
  std::atomic<int> open{0};
  std::vector<std::thread> streams;
  std::atomic<bool> done{false};
  for (int i = 0; i < 2; ++i)
    streams.emplace_back([&] {
      auto cli = client();
      cli.set_read_timeout(20);
      cli.Get("/api/events", [&](const char*, std::size_t) {
        static thread_local bool counted = false;
        if (!counted) {
          counted = true;
          ++open;
        }
        return !done.load();
      });
    });
  while (open.load() < 2) std::this_thread::yield();
  auto refused = client();
  refused.set_read_timeout(2);  // a stream that were accepted would not end: fail, not hang
  auto third = refused.Get("/api/events");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->get_header_value("Retry-After"), "2");
  done = true;
  for (auto& t : streams) t.join();
}

}  // namespace
}  // namespace fruweb
