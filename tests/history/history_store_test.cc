// The history's store, reader and writer engine on a real SQLite file: how each stream
// element is classified (tree events today, unit records from the stream's contract),
// positions and duplicates, gap records from resync notices, retention by age and size,
// the query filters, and reading while the writer writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "TempDir.h"
#include "fixtures.h"
#include "histreader.h"
#include "histstore.h"
#include "histwriter.h"

namespace {

using namespace histtest;
using tmv::history::Filter;
using tmv::history::HistoryReader;
using tmv::history::HistoryStore;
using tmv::history::Position;
using tmv::history::Row;

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. If opening
// fails, the failure is recorded and the caller still gets the pointer, which may be null.
std::unique_ptr<HistoryStore> openStore(const std::string& path, tmv::history::Limits limits = {}) {
  std::unique_ptr<HistoryStore> s;
  std::string error;
  EXPECT_EQ(HistoryStore::open(path, limits, s, error), 0) << error;
  return s;
}

// A refused element is reported with its reason and left out, so the result can be shorter than
// the input. The storing time passed is 0, which would show up as the row's time if an element had
// an unreadable one.
std::vector<Row> rowsOf(const std::vector<json>& elements) {
  std::vector<Row> rows;
  for (const auto& e : elements) {
    std::string why;
    auto r = tmv::history::rowOf(e, 0, why);
    EXPECT_TRUE(r) << why << ": " << e.dump();
    if (r) rows.push_back(*r);
  }
  return rows;
}

// Opens a new reader on the file for each call, so the result is what has been committed to disk
// and not what a HistoryStore object holds in memory. An open that fails gives an empty vector
// along with the recorded failure.
std::vector<Row> readAll(const std::string& path, const Filter& f = {}) {
  std::unique_ptr<HistoryReader> reader;
  std::string error;
  EXPECT_EQ(HistoryReader::open(path, reader, error), 0) << error;
  std::vector<Row> out;
  if (reader) {
    EXPECT_EQ(reader->query(
                  f,
                  [&](const Row& r) {
                    // The row is copied out, and returning true asks for the next one.
                    out.push_back(r);
                    return true;
                  },
                  error),
              0)
        << error;
  }
  return out;
}

TEST(HistoryRow, EachElementKindGetsItsColumnsAndIsKeptWhole) {
  struct Case {
    const char* what;
    json element;
    // The columns expected in the row, where "" means that the column must be empty, not that it
    // goes unchecked.
    const char *record, *unit, *path, *location, *kind, *change, *cause;
  };
  const std::string sb0 = "/frutree/chassis/EXB5/exb/SB0";
  // A tree event fills path and location from its two nodes but leaves unit, kind, change and
  // cause empty, and this is why the filters have to find tree events by location. The last case
  // sends an element that calls itself "gap": its record column becomes "stream-gap", so that
  // readers cannot take it for a real gap record, yet its JSON is kept as it came.
  const Case cases[] = {
      {"a tree event: the FRU node and its parent",
       treeEvent(BOOT_A, 4, at(0), "vexa-fru-added", sb0, sb0 + "/cpu"), "event", "",
       "/frutree/chassis/EXB5/exb/SB0/cpu", "/frutree/chassis/EXB5/exb/SB0", "", "", ""},
      {"a removal: the FRU node is detached and has no path",
       treeEvent(BOOT_A, 8, at(0), "vexa-fru-removed", sb0, ""), "event", "", "",
       "/frutree/chassis/EXB5/exb/SB0", "", "", ""},
      {"a unit record of a hot-plug",
       unitRecord(BOOT_A, 7, at(0), "powered-off", "EXB5/SB0", sb0, "cpu", hotPlugCause("poweroff"),
                  1, 0),
       "unit", "EXB5/SB0", "/frutree/chassis/EXB5/exb/SB0/cpu", "/frutree/chassis/EXB5/exb/SB0",
       "cpu", "powered-off", "hot-plug"},
      {"a unit record of a reset",
       unitRecord(BOOT_A, 9, at(0), "powered-off", "EXB5/SB0", sb0, "cpu", {{"type", "reset"}}, 1,
                  0),
       "unit", "EXB5/SB0", "/frutree/chassis/EXB5/exb/SB0/cpu", "/frutree/chassis/EXB5/exb/SB0",
       "cpu", "powered-off", "reset"},
      {"a rebuild's begin carries the cause rebuild", rebuildBegin(BOOT_A, 1, at(0), "rescan"),
       "rebuild-begin", "", "", "", "", "", "rebuild"},
      {"a rebuild's end", rebuildEnd(BOOT_A, 9, at(0), "rescan", 71, 831), "rebuild-end", "", "",
       "", "", "", "rebuild"},
      {"a record kind the stream adds later is stored like the others",
       {{"seq", 3}, {"boot", BOOT_A}, {"time", at(0)}, {"record", "fan-speed"}, {"unit", "FT0"}},
       "fan-speed",
       "FT0",
       "",
       "",
       "",
       "",
       ""},
      {"a stream element cannot pass for the history's own gap record",
       {{"seq", 3}, {"boot", BOOT_A}, {"time", at(0)}, {"record", "gap"}},
       "stream-gap",
       "",
       "",
       "",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    // The storing time is 7 here, while the row's time must be that of at(0): an element's own
    // readable time wins over the time of storing.
    auto r = tmv::history::rowOf(c.element, 7, why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->record, c.record);
    EXPECT_EQ(r->unit, c.unit);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->location, c.location);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->change, c.change);
    EXPECT_EQ(r->cause, c.cause);
    EXPECT_EQ(r->boot, BOOT_A);
    EXPECT_EQ(r->timeUs, *tmv::parseRfc3339(at(0)));
    // Compares parsed documents and not text, so spacing and key order in the stored JSON do not
    // matter.
    EXPECT_EQ(json::parse(r->json), c.element);
  }
}

TEST(HistoryRow, ElementsWithoutAPositionAreRefusedAndABadTimeIsTheStoringTime) {
  struct Case {
    const char* what;
    json element;
  };
  // A row is placed by boot and seq together, so an element with either one missing or malformed
  // has no place in the history.
  const Case refused[] = {
      {"not an object", json::array({1, 2})},
      {"no seq", {{"boot", BOOT_A}, {"name", "x"}}},
      {"a negative seq", {{"seq", -1}, {"boot", BOOT_A}, {"name", "x"}}},
      {"a seq as a string", {{"seq", "3"}, {"boot", BOOT_A}, {"name", "x"}}},
      {"no boot", {{"seq", 3}, {"name", "x"}}},
      {"a boot of upper-case digits", {{"seq", 3}, {"boot", "5F0C2A9E8D7B41C3A6E2F10B9C8D7E6A"}}},
      {"a short boot", {{"seq", 3}, {"boot", "5f0c"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(tmv::history::rowOf(c.element, 0, why));
    // A refusal has to come with a reason.
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  // "yesterday" cannot be parsed, but boot and seq are good, so the element is kept and gets the
  // storing time, 42. A bad time costs an element its time, not its place.
  auto r = tmv::history::rowOf({{"seq", 3}, {"boot", BOOT_A}, {"time", "yesterday"}}, 42, why);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->timeUs, 42);
}

TEST(HistoryStore, StoresInOrderOnceEachAndKnowsWhereItIsCompleteTo) {
  tmvtest::TempDir dir("hist");
  const std::string path = dir / "h.db";
  {
    auto s = openStore(path);
    // An empty history has no position at all, which is different from position 0.
    EXPECT_FALSE(s->last());
    std::string error;
    ASSERT_EQ(s->append(rowsOf(aDay()), error), 0) << error;
    EXPECT_EQ(s->last(), (Position{BOOT_A, 14}));
    // A resumed stream repeats what it had sent: stored once, the position not moved back.
    ASSERT_EQ(s->append(rowsOf({aDay()[3], aDay()[4]}), error), 0) << error;
    EXPECT_EQ(s->last(), (Position{BOOT_A, 14}));
    // Sixteen elements were offered and 14 are stored: the repeated seqs 4 and 5 added no rows.
    EXPECT_EQ(s->rowCount(), aDay().size());
    // A gap record accounts for the positions it names.
    ASSERT_EQ(s->append({tmv::history::gapRow(BOOT_A, 15, 40, "expired", 0)}, error), 0);
    // The gap 15..40 moves the position to 40 although none of those events is stored. Without
    // that, a resumed writer would ask for them again and record the same loss twice.
    EXPECT_EQ(s->last(), (Position{BOOT_A, 40}));
    // A gap with no known end names no last position, so the position stays at 40.
    ASSERT_EQ(s->append({tmv::history::gapRow(BOOT_A, 41, std::nullopt, "boot", 0)}, error), 0);
    EXPECT_EQ(s->last(), (Position{BOOT_A, 40}));
  }
  // Opened again (a restart): the same position, the same rows in the same order.
  auto s = openStore(path);
  EXPECT_EQ(s->last(), (Position{BOOT_A, 40}));
  const auto rows = readAll(path);
  // The 14 elements and the two gap records make 16 rows, with the gap records last because rows
  // come back in the order they were stored.
  ASSERT_EQ(rows.size(), aDay().size() + 2);
  for (std::size_t i = 0; i < aDay().size(); ++i) EXPECT_EQ(json::parse(rows[i].json), aDay()[i]);
  EXPECT_EQ(rows.back().record, "gap");
  EXPECT_TRUE(json::parse(rows.back().json)["to_seq"].is_null());
}

// The store is opened and closed once to create a valid file. A plain SQLite handle then raises
// `user_version`, the number SQLite keeps in the file header for the application's use, to 99.
// Opening the file again must fail and leave the pointer null.
TEST(HistoryStore, RefusesAFileOfANewerLayout) {
  tmvtest::TempDir dir("hist");
  const std::string path = dir / "h.db";
  { auto s = openStore(path); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  // The handle is closed before the store opens the file, so the refusal cannot come from a second
  // connection.
  sqlite3_close(db);
  std::unique_ptr<HistoryStore> s;
  std::string error;
  EXPECT_NE(HistoryStore::open(path, {}, s, error), 0);
  // The message has to name the layout found, so that an operator can tell a newer file from a
  // damaged one.
  EXPECT_NE(error.find("layout 99"), std::string::npos) << error;
  EXPECT_FALSE(s);
}

// Retention: `rows` elements of about `bytes` of JSON each, one second apart.
std::vector<Row> filler(std::uint64_t firstSeq, int rows, std::size_t bytes, std::int64_t t0) {
  std::vector<Row> out;
  for (int i = 0; i < rows; ++i) {
    // Row i has seq `firstSeq` + i and lies i seconds after `t0`, in microseconds. The LL suffix
    // matters: with 7200 rows the offset reaches about 7.2e9, more than a 32-bit int can hold. The
    // pad alone sets the size, and the other fields come on top of `bytes`.
    json e = {{"seq", firstSeq + static_cast<std::uint64_t>(i)},
              {"boot", BOOT_A},
              {"time", tmv::formatRfc3339(t0 + i * 1000000LL)},
              {"name", "vexa-fru-added"},
              {"pad", std::string(bytes, 'x')}};
    std::string why;
    // Dereferenced without a check because seq and boot are well formed by construction. If
    // `rowOf` comes to demand more of an element, this is the place that breaks.
    out.push_back(*tmv::history::rowOf(e, 0, why));
  }
  return out;
}

// Rows lie at t0 + 0 s to t0 + 7199 s, and the trim is told that it is now t0 + 7200 s. With an
// hour's bound the limit falls on t0 + 3600 s.
TEST(HistoryRetention, ElementsOlderThanTheAgeBoundGoTheRestStay) {
  tmvtest::TempDir dir("hist");
  tmv::history::Limits limits;
  limits.maxAgeUs = 3600LL * 1000000;  // an hour
  auto s = openStore(dir / "h.db", limits);
  const std::int64_t t0 = *tmv::parseRfc3339("2026-12-31T10:00:00Z");
  std::string error;
  ASSERT_EQ(s->append(filler(1, 7200, 100, t0), error), 0) << error;  // two hours
  std::uint64_t deleted = 0;
  // At 12:00, what is older than 11:00 goes: the first hour.
  ASSERT_EQ(s->trim(t0 + 7200LL * 1000000, deleted, error), 0) << error;
  // Seqs 1 to 3600 lie at 0 to 3599 s and go. Seq 3601 is exactly an hour old and stays, so the
  // bound deletes only what is strictly older.
  EXPECT_EQ(deleted, 3600u);
  const auto rows = readAll(dir / "h.db");
  ASSERT_EQ(rows.size(), 3600u);
  EXPECT_EQ(*rows.front().seq, 3601u);
  EXPECT_EQ(*rows.back().seq, 7200u);
  // The position the writer resumes from is the history's, not the trim's.
  EXPECT_EQ(s->last(), (Position{BOOT_A, 7200}));
}

TEST(HistoryRetention, TheSizeBoundKeepsTheNewestAndTheFileShrinks) {
  tmvtest::TempDir dir("hist");
  tmv::history::Limits limits;
  limits.maxBytes = 1 << 20;  // 1 MiB
  const std::string path = dir / "h.db";
  auto s = openStore(path, limits);
  // The trim below is given this same `t0`, and no row has an earlier time. Age therefore cannot
  // delete anything, and what goes is due to the size bound.
  const std::int64_t t0 = tmv::nowMicros();
  std::string error;
  // About 5 MiB of rows, trimmed after each MiB, as the writer trims as it goes.
  for (int batch = 0; batch < 5; ++batch) {
    // Batches hold seqs 1..1000, 1001..2000 and so on up to 5000, but the times start again at
    // `t0` in each batch. Which rows are the oldest is thus decided by storage order here, not by
    // time.
    ASSERT_EQ(s->append(filler(1 + batch * 1000u, 1000, 1000, t0), error), 0) << error;
    std::uint64_t deleted = 0;
    ASSERT_EQ(s->trim(t0, deleted, error), 0) << error;
    // Checked after each batch and not just at the end, since the writer must stay within the
    // bound all along.
    EXPECT_LE(s->usedBytes(), limits.maxBytes) << "after batch " << batch;
  }
  struct stat sb = {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // Deleting rows in SQLite frees pages inside the file without making it smaller, so the size on
  // disk is checked apart from `usedBytes`. The allowance is 64 KiB over the 1 MiB bound.
  EXPECT_LE(static_cast<std::uint64_t>(sb.st_size), limits.maxBytes + (64u << 10))
      << "the freed pages went back to the file system";
  const auto rows = readAll(path);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(*rows.back().seq, 5000u) << "the newest stay";
  // Each row takes more than 1049 bytes of JSON, so a batch of 1000 is larger than 1 MiB. Not even
  // the last batch fits whole, and the first row left must come from 4001..5000.
  EXPECT_GT(*rows.front().seq, 4000u) << "the oldest went";
  // Trimming may cut only from the old end: a missing seq between two rows that stayed would be a
  // hole no gap record explains.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(*rows[i].seq, *rows[i - 1].seq + 1);
}

// The history holds the 14 elements of the day in boot A, a gap record for 15..20 at 10:03:20, and
// one record of boot B at 10:05:00. The filters are run over that one file, so a new row here
// changes several expected lists.
TEST(HistoryReader, FiltersSelectTheUnitBelowAPathOrByNameByKindCauseTimeAndBoot) {
  tmvtest::TempDir dir("hist");
  const std::string path = dir / "h.db";
  {
    auto s = openStore(path);
    std::string error;
    ASSERT_EQ(s->append(rowsOf(aDay(BOOT_A)), error), 0) << error;
    ASSERT_EQ(
        s->append({tmv::history::gapRow(BOOT_A, 15, 20, "expired", *tmv::parseRfc3339(at(200)))},
                  error),
        0);
    ASSERT_EQ(s->append(rowsOf({unitRecord(BOOT_B, 1, at(300), "inserted", "EXB5/SB0",
                                           "/frutree/chassis/EXB5/exb/SB0", "cpu",
                                           rebuildCause("start-up"), 0, 1)}),
                        error),
              0);
  }
  auto seqs = [&](Filter f) {
    std::vector<std::string> out;
    // A row's label is the first digit of its boot and then its seq: "510" is boot A, seq 10, and
    // "01" is boot B, seq 1. Gap rows are sorted out first, before the seq is read.
    for (const Row& r : readAll(path, f))
      out.push_back(r.record == "gap" ? "gap" : r.boot.substr(0, 1) + std::to_string(*r.seq));
    return out;
  };
  using V = std::vector<std::string>;
  auto t = [](int s) { return *tmv::parseRfc3339(at(s)); };
  struct Case {
    const char* what;
    Filter f;
    V want;
  };
  Filter unitPath, unitName, unitParent, sibling, kinds, causes, window, boot, events, records;
  unitPath.unit = "/frutree/chassis/EXB5/exb/SB0";
  // Tree events have no unit column, so a name has to be matched against their location as well.
  // That is how "54", "58" and "510" get into the result.
  unitName.unit = "EXB5/SB0";
  unitParent.unit = "EXB5";
  // The record at EXB10, seq 14, starts with the same characters, so a plain prefix match would
  // return it too.
  sibling.unit = "/frutree/chassis/EXB1";  // not EXB10
  // Tree events have no kind, so "52" stays out although it belongs to the exb. Gap rows pass the
  // unit, kind and cause filters, since a matching change may be among the lost events.
  kinds.kinds = {"hpci", "exb"};
  causes.causes = {"reset"};
  window.sinceUs = t(60);
  // Both ends count: seq 7 at 60 s and seqs 10 and 11 at 80 s are in. The gap record at 200 s is
  // out, so a time window does apply to gaps.
  window.untilUs = t(80);
  // A boot filter applies to gap records too: the gap is boot A's and drops out.
  boot.boots = {BOOT_B};
  events.records = false;
  records.treeEvents = false;
  // The begin and end of a rebuild have no `cause` object, but their rows carry the cause
  // "rebuild", so seqs 1 and 6 come back together with the unit records 3 and 5.
  records.causes = {"rebuild"};
  const Case cases[] = {
      {"no filter: everything in storage order",
       {},
       {"51", "52", "53", "54", "55", "56", "57", "58", "59", "510", "511", "512", "513", "514",
        "gap", "01"}},
      {"a tree path: its records and tree events, gaps kept",
       unitPath,
       {"54", "55", "57", "58", "59", "510", "511", "512", "gap", "01"}},
      {"a unit name: the same, its tree events found by its location",
       unitName,
       {"54", "55", "57", "58", "59", "510", "511", "512", "gap", "01"}},
      {"a unit name takes the units below it",
       unitParent,
       {"52", "53", "54", "55", "57", "58", "59", "510", "511", "512", "gap", "01"}},
      {"a path prefix stops at a name's end: EXB1 is not EXB10", sibling, {"513", "gap"}},
      {"kinds", kinds, {"53", "513", "gap"}},
      {"a cause", causes, {"514", "gap"}},
      {"a time window, both ends included", window, {"57", "58", "59", "510", "511"}},
      {"a boot", boot, {"01"}},
      {"tree events alone", events, {"52", "54", "58", "510", "gap"}},
      {"records of a cause, a rebuild's begin and end among them",
       records,
       {"51", "53", "55", "56", "gap", "01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(seqs(c.f), c.want);
  }
}

TEST(HistoryReader, AMissingFileIsNamed) {
  std::unique_ptr<HistoryReader> reader;
  std::string error;
  EXPECT_EQ(HistoryReader::open("/nonexistent/h.db", reader, error), SQLITE_CANTOPEN);
  // The whole message is compared, because an operator sees it as it is.
  EXPECT_EQ(error, "no history at /nonexistent/h.db");
}

// Readers read while the writer writes: each query sees whole transactions only, and
// never waits for the writer (nor the writer for it).
TEST(HistoryReader, QueriesWhileTheWriterWritesSeeWholeBatches) {
  tmvtest::TempDir dir("hist");
  const std::string path = dir / "h.db";
  auto s = openStore(path);
  // 200 transactions of 50 rows make seqs 1 to 10000. Batch b starts at 1 + b * 50, so the last
  // one holds 9951..10000.
  constexpr int BATCHES = 200, BATCH = 50;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::string error;
    for (int b = 0; b < BATCHES; ++b)
      ASSERT_EQ(s->append(filler(1 + b * BATCH, BATCH, 200, 0), error), 0) << error;
    // Set after the last append has returned, so a query that starts after the flag is seen must
    // find all the rows.
    done = true;
  });
  // One reader serves all the queries, so each query has to take a new view of the file. A reader
  // stuck on its first snapshot would keep the loop below from ending.
  std::unique_ptr<HistoryReader> reader;
  std::string error;
  ASSERT_EQ(HistoryReader::open(path, reader, error), 0) << error;
  int queries = 0;
  std::size_t n = 0;
  // Runs until the writer is done and the latest query has seen all 10000 rows. The flag alone
  // would not do, as it may be set while a query with an older view is still running.
  do {
    n = 0;
    std::uint64_t expect = 1;
    bool ordered = true;
    ASSERT_EQ(reader->query(
                  {},
                  [&](const Row& r) {
                    // Once a row is out of order the && skips the comparison, so `ordered` stays
                    // false and `expect` stops counting.
                    ordered = ordered && *r.seq == expect++;
                    ++n;
                    return true;
                  },
                  error),
              0)
        << error;
    EXPECT_TRUE(ordered);
    // Rows are committed 50 at a time, so a remainder means that part of a batch was visible. A
    // query before the first commit sees 0 rows and passes.
    EXPECT_EQ(n % BATCH, 0u) << "a query saw half a transaction";
    ++queries;
  } while (!done || n < static_cast<std::size_t>(BATCHES * BATCH));
  writer.join();
  // One query would mean that the writer had finished before the reading began, and the test would
  // have shown nothing about the two at once.
  EXPECT_GT(queries, 1);
}

// The writer engine against a scripted stream: what it stores of each batch, and the
// gap records its resync notices become.
// Each subscription gets its own stream (as vexad replays from the cursor it is given).
class ScriptedSource : public tmv::history::StreamSource {
 public:
  // Outer level: subscriptions in the order they are made. Middle: polls. Inner: the elements one
  // poll returns.
  std::deque<std::deque<std::vector<json>>> streams;  // per subscription: a batch per poll
  std::deque<std::vector<json>> batches;              // the current subscription's
  // The cursor passed with each subscription, kept so that a test can check where the writer
  // resumed.
  std::vector<std::optional<Position>> subscriptions;
  // Batches of the old subscription that were not polled are dropped. With no scripted stream
  // left, subscribing still succeeds but the stream stays silent.
  int subscribe(const std::optional<Position>& after, std::string&) override {
    subscriptions.push_back(after);
    batches.clear();
    if (!streams.empty()) {
      batches = std::move(streams.front());
      streams.pop_front();
    }
    return 0;
  }
  int poll(int, std::vector<json>& out, std::string&) override {
    // A quiet stream is a success without new elements, not an error, and `out` is left untouched.
    if (batches.empty()) return 0;
    out = std::move(batches.front());
    batches.pop_front();
    // The string "ENDED" alone in a batch stands for the stream's orderly end. It is recognised
    // only by itself, so events that come before the end need a batch of their own.
    if (out.size() == 1 && out[0] == json("ENDED")) return tmv::history::STREAM_ENDED;
    return 0;
  }
  void unsubscribe() override {}
};

// What a reader, who may only read the files, can do to the writer: a read lock on the
// WAL index's write byte (a reader's fd cannot take a write lock at all) makes commits
// wait and then fail, naming the lock, with nothing stored; once it goes, the same batch
// is stored whole. The lock is held by another process, as locks of one process never
// conflict with each other.
TEST(HistoryStore, AReadersLockMakesCommitsWaitAndNeverChangesTheFile) {
  tmvtest::TempDir dir("hist");
  const std::string path = dir / "h.db";
  auto s = openStore(path);
  std::string error;
  // Gives the child an existing index file to lock, and a count of 10 rows to compare with after
  // the failed commit.
  ASSERT_EQ(s->append(filler(1, 10, 100, 0), error), 0) << error;
  // SQLite's Unix locks on the index: WAL_WRITE_LOCK is the first, at byte 120.
  constexpr off_t WAL_WRITE_LOCK_BYTE = 120;
  // One pipe carries the child's report and the other the parent's word to let go, so the steps
  // follow each other without sleeps.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const std::string shm = path + "-shm";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here. Says 'E' when a write lock was granted, 'L'
    // once the read lock is held, then waits for the parent's word to let it go.
    const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock l = {};
    l.l_whence = SEEK_SET;
    l.l_start = WAL_WRITE_LOCK_BYTE;
    l.l_len = 1;
    l.l_type = F_WRLCK;
    // The write lock is tried first and has to fail, because fcntl grants F_WRLCK only on a
    // descriptor open for writing. `said` stays 0 in that case, or if the open failed, and the
    // read lock is tried next.
    char said = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 'E' : 0;
    l.l_type = F_RDLCK;
    if (said == 0) said = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 'L' : 'F';
    (void)!::write(fromChild[1], &said, 1);
    // The read below blocks until the parent writes its byte. The lock lasts as long as the child
    // lives with the descriptor open, so the child must not close it or exit before then.
    char go;
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  char said = 0;
  // Waits for the child's report, so the commit below cannot run before the lock is in place.
  ASSERT_EQ(::read(fromChild[0], &said, 1), 1);
  EXPECT_EQ(said, 'L') << "E: a read-only descriptor took a write lock; F: no read lock";
  const int rc = s->append(filler(11, 10, 200, 0), error);
  // The commit has to give up with an error and not hang for as long as a reader keeps its lock.
  EXPECT_EQ(rc, SQLITE_BUSY);
  EXPECT_NE(error.find("cannot store in the history " + path +
                       ": another process holds a lock on it (a reader of the history?)"),
            std::string::npos)
      << error;
  // Reading still works while the lock is held, and shows the first 10 rows alone: the failed
  // batch was rolled back whole.
  EXPECT_EQ(readAll(path).size(), 10u) << "a failed batch left rows behind";
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  // The kernel drops the child's lock when the process ends, so once waitpid returns the next
  // commit cannot meet it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
  // The same seqs, 11 to 20, are offered again. If the failed try had moved the store's position,
  // they would be taken for repeats and lost.
  ASSERT_EQ(s->append(filler(11, 10, 200, 0), error), 0) << error;
  const auto rows = readAll(path);
  ASSERT_EQ(rows.size(), 20u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(*rows[i].seq, i + 1);
}

// Each case prepares a history as an earlier run left it, plays scripted streams through a real
// writer and store, and compares the rows that end up in the file.
TEST(HistoryWriter, ResyncNoticesBecomeOneGapRecordEachNeverASilentHole) {
  struct Case {
    const char* what;
    std::vector<json> before;  // stored first (a history as an earlier run left it)
    bool endedCleanly;         // that run saw the boot's stream end
    std::vector<std::vector<std::vector<json>>> streams;  // per subscription
    std::vector<std::string> want;                        // "A5", "gap A 3..9 expired", ...
    // The cursor of the last subscription, or empty where the case does not check it.
    std::optional<Position> resubscribedAt;
  };
  const json a1 = treeEvent(BOOT_A, 1, at(0), "vexa-fru-added", "/l", "/l/f");
  const json a2 = treeEvent(BOOT_A, 2, at(0), "vexa-fru-added", "/l", "/l/f");
  const json a10 = treeEvent(BOOT_A, 10, at(0), "vexa-fru-added", "/l", "/l/f");
  const json b1 = treeEvent(BOOT_B, 1, at(0), "vexa-fru-added", "/l", "/l/f");
  const json b8 = treeEvent(BOOT_B, 8, at(0), "vexa-fru-added", "/l", "/l/f");
  // The gap starts after the last stored seq and ends at the notice's seq: with A2 stored, a
  // notice at 9 gives 3..9, and one at 2 gives nothing. Notices with no event between them merge,
  // so 5 and then 9 give one record 3..9 with the first reason, "expired". With a new boot, the
  // old boot's end counts as unknown unless its stream was seen to end, hence "3.." with no upper
  // end. The 40 in those notices belongs to boot B and appears in no record.
  const Case cases[] = {
      {"expired in the middle of a boot: the missed seqs",
       {a1, a2},
       false,
       {{{resync(BOOT_A, 9, "expired"), a10}}},
       {"A1", "A2", "gap A 3..9 expired", "A10"},
       {}},
      {"overflow the same way",
       {a1, a2},
       false,
       {{{resync(BOOT_A, 9, "overflow"), a10}}},
       {"A1", "A2", "gap A 3..9 overflow", "A10"},
       {}},
      {"an empty history that starts late: from 1",
       {},
       false,
       {{{resync(BOOT_A, 9, "expired"), a10}}},
       {"gap A 1..9 expired", "A10"},
       {}},
      {"the ring passing the writer again before any event: one hole, one record",
       {a1, a2},
       false,
       {{{resync(BOOT_A, 5, "expired")}, {resync(BOOT_A, 9, "overflow"), a10}}},
       {"A1", "A2", "gap A 3..9 expired", "A10"},
       {}},
      {"two losses with an event between: two records",
       {},
       false,
       {{{resync(BOOT_A, 1, "expired"), a2, resync(BOOT_A, 9, "overflow"), a10}}},
       {"gap A 1..1 expired", "A2", "gap A 3..9 overflow", "A10"},
       {}},
      {"a notice that misses nothing adds nothing",
       {a1, a2},
       false,
       {{{resync(BOOT_A, 2, "expired"), treeEvent(BOOT_A, 3, at(0), "x", "/l", "")}}},
       {"A1", "A2", "A3"},
       {}},
      {"a new boot after a crash: the old one's end is unknown",
       {a1, a2},
       false,
       {{{resync(BOOT_B, 40, "boot")}}, {{b1}}},
       {"A1", "A2", "gap A 3.. boot", "B1"},
       Position{BOOT_B, 0}},
      {"a new boot after a stop in good order: nothing missing",
       {a1, a2},
       true,
       {{{resync(BOOT_B, 40, "boot")}}, {{b1}}},
       {"A1", "A2", "B1"},
       Position{BOOT_B, 0}},
      {"a new boot whose start the ring no longer holds",
       {a1, a2},
       true,
       {{{resync(BOOT_B, 40, "boot")}}, {{resync(BOOT_B, 7, "expired"), b8}}},
       {"A1", "A2", "gap B 1..7 expired", "B8"},
       Position{BOOT_B, 0}},
      {"the stream's end in good order, then a new boot: no gap",
       {a1},
       false,
       {{{a2}, {json("ENDED")}}, {{resync(BOOT_B, 40, "boot")}}, {{b1}}},
       {"A1", "A2", "B1"},
       Position{BOOT_B, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmvtest::TempDir dir("hist");
    auto s = openStore(dir / "h.db");
    std::string error;
    ASSERT_EQ(s->append(rowsOf(c.before), error), 0);
    if (c.endedCleanly && s->last()) {
      // Leaves the mark of an orderly end as boot and last seq parted by a space, with seq 2 in
      // these cases. It is what separates "nothing missing" from a gap with an open end.
      ASSERT_EQ(s->setMeta(tmv::history::META_ENDED,
                           s->last()->boot + " " + std::to_string(s->last()->seq), error),
                0);
    }
    ScriptedSource src;
    for (const auto& stream : c.streams) src.streams.emplace_back(stream.begin(), stream.end());
    // The messages the writer would log are thrown away; the test judges by the stored rows.
    tmv::history::HistoryWriter w(*s, src, [](const std::string&) {});
    // Until the script is played and the writer has stored what it gathered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Empty queues are not enough to stop on, because the writer may still hold elements it has
    // polled but not stored; hence `caughtUp`. The deadline turns a writer that is stuck into a
    // failed comparison below instead of an endless loop.
    while ((!src.streams.empty() || !src.batches.empty() || !w.caughtUp()) &&
           std::chrono::steady_clock::now() < deadline)
      w.step();
    std::vector<std::string> got;
    for (const Row& r : readAll(dir / "h.db")) {
      const std::string b = r.boot == BOOT_A ? "A" : "B";
      if (r.record != "gap") {
        got.push_back(b + std::to_string(*r.seq));
        continue;
      }
      const json j = json::parse(r.json);
      // A closed gap prints as "gap A 3..9 expired" and one with an unknown end as "gap A 3..
      // boot".
      got.push_back("gap " + b + " " + j["from_seq"].dump() + ".." +
                    (j["to_seq"].is_null() ? "" : j["to_seq"].dump()) + " " +
                    j["reason"].get<std::string>());
    }
    EXPECT_EQ(got, c.want);
    if (c.resubscribedAt) {
      // Stops the test before `back()` is used to judge a writer that stayed on its first
      // subscription.
      ASSERT_GE(src.subscriptions.size(), 2u);
      // Seq 0 of boot B lies before its first event, so the new stream starts at seq 1. Resuming
      // at the notice's 40 would skip all that came before it.
      EXPECT_EQ(src.subscriptions.back(), c.resubscribedAt);
    }
  }
}

}  // namespace
