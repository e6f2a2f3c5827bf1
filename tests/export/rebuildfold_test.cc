// A rebuild folded into one message, and the stream's times it measures.
#include <gtest/gtest.h>

#include "rebuildfold.h"

namespace fruexport {
namespace {

using nlohmann::json;
using Kind = vexad::StreamElement::Kind;

// Every element shares this boot id unless a test replaces it. It has the full number of digits so
// that it has the length of a real one.
const std::string BOOT = std::string(vexad::BOOT_ID_DIGITS, 'a');

// Every kind gets the reason "rescan", which the first test expects to find in the folded message.
// The time stays empty unless a test measures the duration.
vexad::StreamElement element(Kind kind, std::uint64_t seq, const std::string& time = "") {
  vexad::StreamElement e;
  e.kind = kind;
  e.at = {BOOT, seq};
  e.time = time;
  e.reason = "rescan";
  return e;
}

// The cause defaults to "rebuild", the one the fold accepts, so a test has to name another cause
// to get a unit change refused.
vexad::StreamElement unit(std::uint64_t seq, const std::string& name, const char* change,
                          const char* cause = "rebuild") {
  vexad::StreamElement e = element(Kind::Unit, seq);
  e.unit = name;
  e.change = change;
  e.unitKind = "cpu";
  e.causeType = cause;
  return e;
}

TEST(RebuildFold, FoldsTheRebuildsRecordsOnly) {
  RebuildFold f;
  EXPECT_FALSE(f.absorb(unit(1, "EXB0", "inserted"))) << "no fold open: a record of its own";
  f.begin(element(Kind::RebuildBegin, 2, "2026-12-31T10:00:00Z"));
  EXPECT_TRUE(f.open());
  EXPECT_TRUE(f.absorb(unit(3, "EXB0", "removed")));
  EXPECT_TRUE(f.absorb(unit(4, "EXB0", "inserted")));
  EXPECT_FALSE(f.absorb(unit(5, "EXB1", "powered-off", "hot-plug"))) << "not the rebuild's";
  EXPECT_FALSE(f.absorb(element(Kind::TreeEvent, 6))) << "tree events are not folded";
  vexad::StreamElement other = unit(7, "EXB2", "inserted");
  // Kind and cause would both be accepted here, so the boot id alone decides the refusal.
  other.at.boot = std::string(vexad::BOOT_ID_DIGITS, 'b');
  EXPECT_FALSE(f.absorb(other)) << "another boot's";
  EXPECT_TRUE(f.absorb(unit(8, "EXB3", "build-failed")));
  // The fraction matters: a begin at a whole second and an end 2.5 seconds later must give 2500
  // ms, not 2000.
  vexad::StreamElement end = element(Kind::RebuildEnd, 9, "2026-12-31T10:00:02.5Z");
  end.units = 130;
  end.modules = 771;
  const json m = json::parse(f.end(end, "m1"));
  EXPECT_FALSE(f.open());
  // Three records were absorbed: seq 3, 4 and 8. The refused ones, 5, 6 and 7, leave no trace,
  // although their numbers lie between begin and end. The message takes its own seq from the end
  // and first_seq from the begin.
  EXPECT_EQ(m, json::parse(R"({"schema": 1, "machine": "m1", "record": "rebuild",
      "boot": ")" + BOOT + R"(", "seq": 9, "first_seq": 2, "time": "2026-12-31T10:00:02.5Z",
      "started": "2026-12-31T10:00:00Z", "duration_ms": 2500, "reason": "rescan",
      "units": 130, "modules": 771, "records": 3, "failed_builds": 1,
      "failed": [{"unit": "EXB3", "kind": "cpu"}]})"));
}

// An end whose begin was not seen (the exporter started inside the rebuild, or a resync
// discarded the fold) still makes the message, with what the end alone says.
TEST(RebuildFold, AnEndWithoutItsBeginSaysOnlyWhatItKnows) {
  RebuildFold f;
  vexad::StreamElement end = element(Kind::RebuildEnd, 9, "2026-12-31T10:00:02Z");
  end.units = 5;
  json m = json::parse(f.end(end, "m1"));
  EXPECT_EQ(m["units"], 5);
  for (const char* absent : {"first_seq", "started", "duration_ms", "records", "failed"})
    EXPECT_FALSE(m.contains(absent)) << absent;
  // Discarding must leave nothing of this begin behind, so the same end again gives a message
  // without first_seq.
  f.begin(element(Kind::RebuildBegin, 10, "2026-12-31T10:00:03Z"));
  f.discard();
  EXPECT_FALSE(f.open());
  EXPECT_FALSE(json::parse(f.end(end, "m1")).contains("first_seq"));
  // An end earlier than its begin (a clock stepped back): no duration rather than a wrong one.
  f.begin(element(Kind::RebuildBegin, 10, "2026-12-31T10:00:03Z"));
  // The end is at 10:00:02, one second before the begin. Only the duration is dropped; first_seq
  // still shows that the begin was folded.
  m = json::parse(f.end(end, "m1"));
  EXPECT_EQ(m["first_seq"], 10);
  EXPECT_FALSE(m.contains("duration_ms"));
}

TEST(RebuildFold, FailedBuildsAreNamedUpToTheBound) {
  RebuildFold f;
  f.begin(element(Kind::RebuildBegin, 1));
  // The ten failures past the bound must be absorbed too, or they would go out as records of their
  // own. They add to failed_builds but not to the list of names.
  for (std::size_t i = 0; i < MAX_FAILED_NAMED + 10; ++i)
    ASSERT_TRUE(f.absorb(unit(2 + i, "U" + std::to_string(i), "build-failed")));
  const json m = json::parse(f.end(element(Kind::RebuildEnd, 9999), "m1"));
  EXPECT_EQ(m["failed_builds"], MAX_FAILED_NAMED + 10);
  EXPECT_EQ(m["failed"].size(), MAX_FAILED_NAMED);
}

}  // namespace
}  // namespace fruexport
