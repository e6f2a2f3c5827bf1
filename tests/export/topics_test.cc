// Names, topics, broker addresses and payload framing.
#include <gtest/gtest.h>

#include "mqttclient.h"
#include "topics.h"

namespace fruexport {
namespace {

TEST(Topics, MachineNamesAndPrefixes) {
  struct Case {
    const char* name;
    bool ok;
  } names[] = {
      {"m1", true},           {"host-7.example.org", true},
      {"under_score", true},  {"", false},  // empty
      {"a/b", false},                       // would add a topic level
      {"wild+", false},                     // MQTT wildcard
      {"#", false},                         // MQTT wildcard
      {"sp ace", false},                    // not a host name character
      {"caf\xc3\xa9", false},               // not ASCII
  };
  for (const Case& c : names) EXPECT_EQ(checkMachineName(c.name).empty(), c.ok) << c.name;
  EXPECT_FALSE(checkMachineName(std::string(MAX_MACHINE_NAME_BYTES + 1, 'a')).empty());

  Case prefixes[] = {
      {"tmv", true},   {"site/a/tmv", true}, {"", false},      {"/tmv", false},
      {"tmv/", false}, {"a//b", false},      {"a/+/b", false}, {"a/#", false},
  };
  for (const Case& c : prefixes) EXPECT_EQ(checkTopicPrefix(c.name).empty(), c.ok) << c.name;

  Topics t = makeTopics("site/tmv", "m1");
  EXPECT_EQ(t.events, "site/tmv/m1/events");
  EXPECT_EQ(t.summary, "site/tmv/m1/summary");
  EXPECT_EQ(t.status, "site/tmv/m1/status");
  EXPECT_EQ(t.rebuild, "site/tmv/m1/rebuild");
}

// A unit's name becomes topic levels only when every level is fit to be one.
TEST(Topics, UnitTopics) {
  const Topics t = makeTopics("tmv", "m1");
  struct Case {
    std::string unit;
    const char* topic;
  } cases[] = {
      {"EXB5/SB0", "tmv/m1/unit/EXB5/SB0"},  // two levels
      {"FT2", "tmv/m1/unit/FT2"},            // one
      {"a.b-c_d", "tmv/m1/unit/a.b-c_d"},
      {"", "tmv/m1/unit"},           // no name
      {"EXB5/+", "tmv/m1/unit"},     // a wildcard
      {"EXB5/#", "tmv/m1/unit"},     // a wildcard
      {"EXB5//SB0", "tmv/m1/unit"},  // an empty level
      {"/EXB5", "tmv/m1/unit"},      // an empty first level
      {"EXB5/", "tmv/m1/unit"},      // an empty last level
      {"$SYS", "tmv/m1/unit"},       // not a level character
      {"a b", "tmv/m1/unit"},
      {std::string("a\0b", 3), "tmv/m1/unit"},
      {"1/2/3/4/5/6/7/8", "tmv/m1/unit/1/2/3/4/5/6/7/8"},  // MAX_UNIT_NAME_LEVELS
      {"1/2/3/4/5/6/7/8/9", "tmv/m1/unit"},                // one more
      {std::string(MAX_UNIT_NAME_BYTES + 1, 'a'), "tmv/m1/unit"},
  };
  for (const Case& c : cases) EXPECT_EQ(unitTopic(t, c.unit), c.topic) << c.unit;
}

TEST(Topics, BrokerAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"localhost", true, "localhost", 1883},
      {"127.0.0.1:1884", true, "127.0.0.1", 1884},
      {"[::1]:8883", true, "::1", 8883},
      {"[::1]", true, "::1", 1883},
      {"/run/mosquitto/sock", true, "/run/mosquitto/sock", 0},  // a Unix socket
      {"./broker.sock", true, "./broker.sock", 0},              // relative socket path
      {"", false, "", 0},
      {"host:", false, "", 0},       // empty port
      {":1883", false, "", 0},       // no host
      {"host:0", false, "", 0},      // port out of range
      {"host:65536", false, "", 0},  // port out of range
      {"host:12x", false, "", 0},    // not a number
      {"::1:1883", false, "", 0},    // bare IPv6 is ambiguous
      {"[::1", false, "", 0},        // unclosed bracket
      {"[::1]x", false, "", 0},      // garbage after the bracket
  };
  for (const Case& c : cases) {
    BrokerAddress a{"untouched", 7};
    std::string error;
    EXPECT_EQ(parseBrokerAddress(c.text, a, error) == 0, c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    } else {
      EXPECT_EQ(a.host, "untouched") << c.text;
      EXPECT_FALSE(error.empty());
    }
  }
  BrokerAddress a;
  std::string error;
  EXPECT_NE(parseBrokerAddress("/" + std::string(MAX_UNIX_PATH_BYTES, 's'), a, error), 0);
}

TEST(Topics, EventPayloadKeepsTheEventAndAddsTheFrame) {
  nlohmann::json ev = {{"seq", 5},
                       {"boot", "0123456789abcdef0123456789abcdef"},
                       {"name", "vexa-fru-added"},
                       {"schema", 99},          // a field of the frame cannot be overridden
                       {"machine", "spoofed"},  // nor this one
                       {"attrs", nlohmann::json::array()}};
  nlohmann::json j = nlohmann::json::parse(eventPayload("m1", ev));
  EXPECT_EQ(j["schema"], SCHEMA_VERSION);
  EXPECT_EQ(j["machine"], "m1");
  EXPECT_EQ(j["seq"], 5);
  EXPECT_EQ(j["name"], "vexa-fru-added");
  // Bytes that are not UTF-8 still give valid JSON.
  nlohmann::json bad = {{"seq", 6}, {"name", std::string("x\xff")}};
  EXPECT_FALSE(nlohmann::json::parse(eventPayload("m1", bad), nullptr, false).is_discarded());
  // An element that is nothing but frame fields, or empty, gives the frame alone.
  for (const nlohmann::json& only :
       {nlohmann::json::object(), nlohmann::json{{"schema", 2}, {"machine", "x"}}}) {
    nlohmann::json f = nlohmann::json::parse(eventPayload("m1", only));
    EXPECT_EQ(f, (nlohmann::json{{"schema", SCHEMA_VERSION}, {"machine", "m1"}})) << only;
  }
  // A notice keeps every field of its own beside the frame's.
  nlohmann::json notice = {{"notice", "resync"}, {"seq", 9}, {"reason", "overflow"}};
  nlohmann::json n = nlohmann::json::parse(eventPayload("m1", notice));
  notice["schema"] = SCHEMA_VERSION;
  notice["machine"] = "m1";
  EXPECT_EQ(n, notice);
  nlohmann::json st = nlohmann::json::parse(statusPayload("m1", false));
  EXPECT_EQ(st["state"], "offline");
  EXPECT_EQ(st["schema"], SCHEMA_VERSION);
}

}  // namespace
}  // namespace fruexport
