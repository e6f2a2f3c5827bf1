// The unit-kind table: locations parsed segment by segment, types found whatever their
// case, and every name the table gives back parsed again to the same kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UnitKinds.h"

namespace tmv {
namespace {

TEST(UnitKinds, LocationsAreWholeSegmentsOfTheTable) {
  struct Case {
    const char* text;
    const char* canonical;  // segments joined by "/"; nullptr: rejected
    const char* error;      // in the message when rejected
  };
  const Case cases[] = {
      {"EXB1", "EXB1", nullptr},
      {"exb1", "EXB1", nullptr},          // case is ignored
      {"/EXB5/", "EXB5", nullptr},        // slashes round it are ignored
      {"EXB5/SB1", "EXB5/SB1", nullptr},  // a slot below its expander
      {"SB0", "SB0", nullptr},            // a slot of every expander
      {"CP", "CP", nullptr},              // unnumbered
      {"FT7", "FT7", nullptr},            // the last fan tray
      {"EXB17", "EXB17", nullptr},        // the last expander
      // Paths as fructl list and tree print them.
      {"/EXB5/exb/SB1/hpci", "EXB5/SB1", nullptr},
      {"/frutree/chassis/EXB5/exb", "EXB5", nullptr},
      {"/FT3/fan-tray", "FT3", nullptr},
      {"EXB1/exb/SB1/HPCIX", "EXB1/SB1", nullptr},                   // node names' case ignored too
      {"EXB1/cpu", nullptr, "unknown location \"cpu\" below EXB1"},  // not the exb's node
      {"/frutree/chassis", nullptr, "empty location"},
      {"FT8", nullptr, "FT0-FT7"},             // one past the last
      {"EXB18", nullptr, "EXB0-EXB17"},        // one past the last
      {"EXB05", nullptr, "unknown location"},  // not a node's name
      {"EXB", nullptr, "unknown location"},    // the prefix alone
      {"CP0", nullptr, "unknown location"},    // an unnumbered kind with a number
      {"EXB-1", nullptr, "unknown location"},
      {"SB1/EXB5", nullptr, "below SB1: expected nothing below it"},  // wrong order
      {"FT3/SB0", nullptr, "below FT3"},                              // a slot of a fan tray
      {"EXB5//SB1", nullptr, "unknown location \"\""},                // an empty segment inside
      {"", nullptr, "empty location"},
      {"/", nullptr, "empty location"},
      {"nosuch", nullptr, "expected one of FT0-FT7, PS0-PS5, CSB0-CSB1, CP, EXB0-EXB17, SB0, SB1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> segments{"untouched"};
    std::string error;
    const int rc = parseUnitLocation(c.text, segments, error);
    if (c.canonical == nullptr) {
      EXPECT_EQ(rc, E_INVALID);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(segments, std::vector<std::string>{"untouched"});
      continue;
    }
    ASSERT_EQ(rc, 0) << error;
    std::string joined;
    for (const auto& s : segments) joined += (joined.empty() ? "" : "/") + s;
    EXPECT_EQ(joined, c.canonical);
  }
}

TEST(UnitKinds, EveryNameTheTableGivesParsesBack) {
  for (const std::string& name : unitLocationNames()) {
    std::vector<std::string> segments;
    std::string error;
    EXPECT_EQ(parseUnitLocation(name, segments, error), 0) << name << ": " << error;
    EXPECT_EQ(segments, std::vector<std::string>{name});
  }
  EXPECT_EQ(unitLocationNames().size(), 8u + 6 + 2 + 1 + 18 + 1 + 1);
  for (const std::string& type : unitTypeNames()) {
    EXPECT_FALSE(unitKindsOfType(type).empty()) << type;
    std::string upper = type;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(unitKindsOfType(upper).empty()) << upper;
  }
  EXPECT_TRUE(unitKindsOfType("nosuch").empty());
  EXPECT_TRUE(unitKindsOfType("").empty());
  ASSERT_EQ(unitKindsOfType("CPU").size(), 1u);
  EXPECT_STREQ(unitKindsOfType("CPU")[0]->name, "slot0");
  ASSERT_EQ(unitKindsOfType("v2hpcix").size(), 1u);
  EXPECT_STREQ(unitKindsOfType("v2hpcix")[0]->name, "slot1");
}

}  // namespace
}  // namespace tmv
