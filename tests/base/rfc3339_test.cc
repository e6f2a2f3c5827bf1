// The one timestamp form: instants written and read back, the forms a reader accepts from
// other writers, and the texts it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Rfc3339.h"

namespace tmv {
namespace {

constexpr std::int64_t S = 1000000;  // one second in microseconds

// Instants with their one written form; each must read back to the same instant.
struct Written {
  // Only labels the row in a failure's trace; it is not compared with anything.
  const char* edge;
  // Microseconds from the epoch, negative before it.
  std::int64_t us;
  const char* text;
};
// The text must be exactly what the writer produces, with six fraction digits and Z, because each
// row is checked in both directions. Before the epoch the seconds round down and the fraction
// stays positive: -1500000 is -2 s plus 500000 us, hence 23:59:58.500000.
const Written WRITTEN[] = {
    {"the epoch", 0, "1970-01-01T00:00:00.000000Z"},
    {"one microsecond after it", 1, "1970-01-01T00:00:00.000001Z"},
    {"one microsecond before it: the fraction counts up", -1, "1969-12-31T23:59:59.999999Z"},
    {"a second and a half before it", -S - S / 2, "1969-12-31T23:59:58.500000Z"},
    {"February 29 of a leap year", 1709210096 * S + 654321, "2024-02-29T12:34:56.654321Z"},
    {"the day after February 29 of a century leap year", 951868800 * S,
     "2000-03-01T00:00:00.000000Z"},
    {"past a 32-bit time_t", 2147483648 * S, "2038-01-19T03:14:08.000000Z"},
    {"the last instant with four year digits", 253402300799 * S + 999999,
     "9999-12-31T23:59:59.999999Z"},
    {"the first year", -62135596800 * S, "0001-01-01T00:00:00.000000Z"},
    {"an ordinary stream time", 1797931211 * S + 123456, "2026-12-22T09:20:11.123456Z"},
};

TEST(Rfc3339, WritesEachInstantInTheOneFormAndReadsItBack) {
  for (const auto& c : WRITTEN) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(formatRfc3339(c.us), c.text);
    EXPECT_EQ(parseRfc3339(c.text), std::optional<std::int64_t>(c.us));
  }
}

// Comparing neighbours is enough as long as the list stays strictly ascending; a duplicate would
// fail the strict comparison. The pair 9 s and 10 s needs the zero padding, since "9" would sort
// after "10", and -1 and 0 cross the epoch.
TEST(Rfc3339, WrittenFormsSortAsTextInTimeOrder) {
  const std::int64_t times[] = {-62135596800 * S, -S - S / 2,      -1, 0, 1, 9 * S, 10 * S,
                                1797931211 * S,   253402300799 * S};
  for (std::size_t i = 1; i < std::size(times); ++i)
    EXPECT_LT(formatRfc3339(times[i - 1]), formatRfc3339(times[i])) << times[i];
}

// What other writers may send: every accepted variation, with the instant it stands for.
struct Read {
  const char* edge;
  const char* text;
  std::int64_t us;
};
// An offset is subtracted to get UTC: 10:20:11+01:00 is 09:20:11, and 23:50:11-09:30 on the 21st
// is 09:20:11 on the 22nd. Rounding instead of cutting .123456999 would give 123457.
const Read READ[] = {
    {"no fraction", "2026-12-22T09:20:11Z", 1797931211 * S},
    {"one fraction digit", "2026-12-22T09:20:11.5Z", 1797931211 * S + 500000},
    {"three fraction digits", "2026-12-22T09:20:11.123Z", 1797931211 * S + 123000},
    {"nanoseconds: cut to microseconds, not rounded", "2026-12-22T09:20:11.123456999Z",
     1797931211 * S + 123456},
    {"a positive offset", "2026-12-22T10:20:11+01:00", 1797931211 * S},
    {"a negative offset crossing midnight", "2026-12-21T23:50:11-09:30", 1797931211 * S},
    {"offset -00:00", "2026-12-22T09:20:11-00:00", 1797931211 * S},
    {"lowercase t and z", "2026-12-22t09:20:11z", 1797931211 * S},
    {"a space for T", "2026-12-22 09:20:11Z", 1797931211 * S},
    {"a leap second: the first second of the next day", "2016-12-31T23:59:60Z", 1483228800 * S},
    {"a leap second's fraction", "2016-12-31T23:59:60.25Z", 1483228800 * S + 250000},
};

// Checked in the reading direction only: several rows stand for the same instant, so writing it
// back could not restore their texts.
TEST(Rfc3339, ReadsTheVariationsOtherWritersUse) {
  for (const auto& c : READ) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(parseRfc3339(c.text), std::optional<std::int64_t>(c.us));
  }
}

// A refusal has to be nullopt and not a zero, which is the valid reading of the epoch. Second 61
// is refused although READ accepts 60, and 1900 has no February 29 although 2000 has one. The last
// check gives the length 21, for 20 characters and the NUL; a view made from the pointer alone
// would stop before the NUL and hold a valid time.
TEST(Rfc3339, RefusesWhatIsNotATime) {
  struct {
    const char* edge;
    const char* text;
  } const cases[] = {
      {"empty", ""},
      {"no zone", "2026-12-22T09:20:11"},
      {"no zone, with a fraction", "2026-12-22T09:20:11.123456"},
      {"a date alone", "2026-12-22"},
      {"a point without digits", "2026-12-22T09:20:11.Z"},
      {"trailing text", "2026-12-22T09:20:11Zjunk"},
      {"a one-digit month", "2026-1-22T09:20:11Z"},
      {"month 13", "2026-13-01T00:00:00Z"},
      {"month 0", "2026-00-01T00:00:00Z"},
      {"day 0", "2026-12-00T00:00:00Z"},
      {"April 31", "2026-04-31T00:00:00Z"},
      {"February 29 of a common year", "2023-02-29T00:00:00Z"},
      {"February 29 of a century common year", "1900-02-29T00:00:00Z"},
      {"hour 24", "2026-12-22T24:00:00Z"},
      {"minute 60", "2026-12-22T09:60:00Z"},
      {"second 61", "2026-12-22T09:20:61Z"},
      {"offset hour 24", "2026-12-22T09:20:11+24:00"},
      {"offset minute 60", "2026-12-22T09:20:11+01:60"},
      {"offset without its colon", "2026-12-22T09:20:11+0100"},
      {"offset cut short", "2026-12-22T09:20:11+01:0"},
      {"a sign in the year", "+026-12-22T09:20:11Z"},
      {"another separator", "2026-12-22X09:20:11Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(parseRfc3339(c.text), std::nullopt) << c.text;
  }
  // A NUL that a C string would hide: the whole text is read, not up to the NUL.
  EXPECT_EQ(parseRfc3339(std::string_view("2026-12-22T09:20:11Z\0", 21)), std::nullopt);
}

// The clock moves between calls, so the written time is bracketed by two readings instead of
// compared for equality. The lower bound relies on the text keeping full microseconds: cut to
// whole seconds, it could fall before the first reading.
TEST(Rfc3339, NowIsTheSystemClockInUtc) {
  const std::int64_t before = nowMicros();
  const std::optional<std::int64_t> now = parseRfc3339(nowRfc3339());
  const std::int64_t after = nowMicros();
  // Stops the test here on an unreadable text, as the next lines dereference the result.
  ASSERT_TRUE(now);
  EXPECT_LE(before, *now);
  EXPECT_GE(after, *now);
}

}  // namespace
}  // namespace tmv
