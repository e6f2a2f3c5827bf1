// The times fructl history reads for --since and --until, the forms people type for the
// system journal, and the one form it prints. In a fixed zone with summer time (Central
// European, given as a POSIX rule so that no zone database is needed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "histrecord.h"
#include "histtime.h"

namespace {

using tmv::parseRfc3339;
using tmv::history::parseTimeSpec;

class HistoryTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

std::int64_t utc(const char* rfc) {
  return *parseRfc3339(rfc);
}

TEST_F(HistoryTime, TheFormsOfTheJournalReadInLocalTime) {
  // Now: 2026-12-31 15:30:00 CET (14:30 UTC).
  const std::int64_t now = utc("2026-12-31T14:30:00Z");
  struct Case {
    const char* text;
    const char* want;  // as RFC 3339 UTC
  };
  const Case cases[] = {
      {"2026-12-31 10:00", "2026-12-31T09:00:00Z"},      // local, CET = UTC+1
      {"2026-12-31 10:00:05", "2026-12-31T09:00:05Z"},   // with seconds
      {"2026-07-01 10:00", "2026-07-01T08:00:00Z"},      // summer time, UTC+2
      {"2026-12-31", "2026-12-30T23:00:00Z"},            // a date is its midnight
      {"2026-12-31 10:00 UTC", "2026-12-31T10:00:00Z"},  // said to be UTC
      {"10:00", "2026-12-31T09:00:00Z"},                 // a time alone is today's
      {"10:00:30", "2026-12-31T09:00:30Z"},
      {"now", "2026-12-31T14:30:00Z"},
      {"today", "2026-12-30T23:00:00Z"},
      {"yesterday", "2026-12-29T23:00:00Z"},
      {"tomorrow", "2026-12-31T23:00:00Z"},
      {"-1h", "2026-12-31T13:30:00Z"},
      {"+30min", "2026-12-31T15:00:00Z"},
      {"-1h 30min", "2026-12-31T13:00:00Z"},
      {"-1h30min", "2026-12-31T13:00:00Z"},
      {"-90s", "2026-12-31T14:28:30Z"},
      {"-2d", "2026-12-29T14:30:00Z"},
      {"-1w", "2026-12-24T14:30:00Z"},
      {"2d ago", "2026-12-29T14:30:00Z"},
      {"5min left", "2026-12-31T14:35:00Z"},
      {"-1 hour", "2026-12-31T13:30:00Z"},
      {"-10m", "2026-12-31T14:20:00Z"},                  // m is minutes, as in the journal
      {"2026-12-31T10:00:00Z", "2026-12-31T10:00:00Z"},  // RFC 3339
      {"2026-12-31T11:00:00.5+01:00", "2026-12-31T10:00:00.5Z"},
      {"@1798711200", "2026-12-31T10:00:00Z"},  // seconds since the epoch
      {"  today  ", "2026-12-30T23:00:00Z"},    // spaces around
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto got = parseTimeSpec(c.text, now, why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(tmv::formatRfc3339(*got), tmv::formatRfc3339(utc(c.want)));
  }
}

TEST_F(HistoryTime, WhatIsNoTimeIsRefusedNamingTheValue) {
  const std::int64_t now = utc("2026-12-31T14:30:00Z");
  const char* bad[] = {
      "",                     // nothing
      "soon",                 // a word it does not know
      "1h",                   // a bare duration: past or future?
      "-1",                   // no unit
      "-1 parsec",            // an unknown unit
      "-h",                   // no number
      "2026-02-30",           // no such day
      "2026-13-01 10:00",     // no such month
      "2026-12-31 24:00",     // no such hour
      "2026-12-31 10:61",     // no such minute
      "2026-12-31 10",        // half a time
      "2026/12/31",           // another date form
      "10:00 CET",            // zones other than UTC
      "@",                    // no seconds
      "@12x",                 // not a number
      "2026-12-31T10:00:00",  // RFC 3339 needs its zone
      "-99999999999d",        // beyond any history
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    std::string why;
    EXPECT_FALSE(parseTimeSpec(b, now, why));
    EXPECT_NE(why.find(std::string("'") + b + "'"), std::string::npos) << why;
  }
}

TEST_F(HistoryTime, PrintedLocallyWithTheZone) {
  EXPECT_EQ(tmv::history::formatLocalTime(utc("2026-12-31T10:00:00.123456Z")),
            "2026-12-31 11:00:00.123 CET");
  EXPECT_EQ(tmv::history::formatLocalTime(utc("2026-07-01T10:00:00Z")),
            "2026-07-01 12:00:00.000 CEST");
}

TEST(HistoryStreamTime, ReadsVexadsFormAndWritesItBack) {
  const char* text = "2026-12-22T09:20:11.123456Z";
  ASSERT_TRUE(parseRfc3339(text));
  EXPECT_EQ(tmv::formatRfc3339(*parseRfc3339(text)), text);
  EXPECT_FALSE(parseRfc3339("2026-12-22 09:20:11"));
  EXPECT_FALSE(parseRfc3339("2026-12-22T09:20:11.Z"));
  EXPECT_FALSE(parseRfc3339("2026-12-22T09:20:11Zjunk"));
}

TEST(HistorySizes, SizesAndDurationsOfTheRetentionSettings) {
  EXPECT_EQ(tmv::history::parseSize("128M"), 128u << 20);
  EXPECT_EQ(tmv::history::parseSize("1G"), 1u << 30);
  EXPECT_EQ(tmv::history::parseSize("512K"), 512u << 10);
  EXPECT_EQ(tmv::history::parseSize("512KB"), 512u << 10);
  EXPECT_EQ(tmv::history::parseSize("4096"), 4096u);
  EXPECT_FALSE(tmv::history::parseSize("M"));
  EXPECT_FALSE(tmv::history::parseSize("12T"));
  EXPECT_FALSE(tmv::history::parseSize("-1M"));
  EXPECT_EQ(tmv::history::parseDuration("90d"), 90LL * 86400 * 1000000);
  EXPECT_EQ(tmv::history::parseDuration("1h 30min"), 5400LL * 1000000);
  EXPECT_FALSE(tmv::history::parseDuration("90"));
}

}  // namespace
