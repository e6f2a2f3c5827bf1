// The presence snapshot and its wire encoding.
#include <gtest/gtest.h>

#include "proxies.h"

namespace {

TEST(ConfigTest, EncodingRoundTripsEveryEntryAndRefusesOtherSizes) {
  Config a;
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    // Each slot gets its own number, so a swapped or shifted entry shows up: expander 17, slot 3
    // holds 173.
    for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s) a.setHPCassettePresence(e, s, e * 10 + s);
    // Negated values tell this table from the cassettes' and show that the sign survives; only
    // entry 0, 0 is zero in both.
    for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s)
      a.setParoliCardPresence(e, s, -(e * 10 + s));
  }
  Config b;
  ASSERT_TRUE(b.decode(a.encode()));
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s)
      EXPECT_EQ(b.getHPCassettePresence(e, s), e * 10 + s);
    for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s)
      EXPECT_EQ(b.getParoliCardPresence(e, s), -(e * 10 + s));
  }
  std::string bytes = a.encode();
  Config c;
  // Taken before the two refused decodes, one a byte short and one a byte long, to compare against
  // afterwards.
  const std::string fresh = c.encode();
  EXPECT_FALSE(c.decode(bytes.substr(1)));
  EXPECT_FALSE(c.decode(bytes + "x"));
  EXPECT_EQ(c.encode(), fresh) << "a refused decode leaves the snapshot alone";
}

TEST(ConfigTest, FreshSnapshotIsAbsentAndOutOfRangeIsNeverPresent) {
  Config c;
  EXPECT_NE(c.getHPCassettePresence(0, 0), 0);
  EXPECT_NE(c.getParoliCardPresence(17, 1), 0);
  c.setHPCassettePresence(0, 0, 0);
  EXPECT_EQ(c.getHPCassettePresence(0, 0), 0);
  // Out of range on either index: non-zero (absent), and setting there changes nothing.
  for (auto [e, s] : {std::pair{-1, 0}, {18, 0}, {0, -1}, {0, 4}}) {
    // Zero is the value that reads as present, so a write that got through would show in the
    // read-back.
    c.setHPCassettePresence(e, s, 0);
    EXPECT_NE(c.getHPCassettePresence(e, s), 0) << e << "," << s;
  }
  // Slot 2 is already out of range here, though it is valid for cassettes.
  for (auto [e, s] : {std::pair{-1, 0}, {18, 0}, {0, -1}, {0, 2}}) {
    c.setParoliCardPresence(e, s, 0);
    EXPECT_NE(c.getParoliCardPresence(e, s), 0) << e << "," << s;
  }
}

}  // namespace
