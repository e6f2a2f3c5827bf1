// The metrics text as Prometheus reads it: histogram buckets are cumulative over ascending
// "le" bounds ending with "+Inf", "_count" is the total of every bucket, "_sum" is the sum
// given; each labelled series keeps its own figures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PromText.h"
#include "ReadFile.h"
#include "TempDir.h"
#include "door.h"
#include "doormetrics.h"
#include "metrics.h"
#include "promfile.h"

namespace {

using tmv::metrics::Labels;
using tmv::metrics::Registry;

// The registry takes counts per bucket and the text shows running totals, so a case gives both.
// cumulative needs bounds.size() + 1 entries, the extra one for +Inf, because the test indexes it
// by output bucket and takes its last entry as the expected _count; buckets may be shorter.
struct HistogramCase {
  const char* what;
  std::vector<double> bounds;
  std::vector<std::uint64_t> buckets;  // per bucket, as the registry takes them
  std::vector<double> cumulative;      // the "_bucket" figures, the last one "+Inf"
};

// In the second row the counts 1, 0, 4, 2 sum step by step to 1, 1, 5, 7: the empty bucket repeats
// the figure before it, and 7 is also the expected _count. In the fourth row the one count of 2
// carries through every later bucket.
const HistogramCase kHistograms[] = {
    {"one bound", {1}, {3, 2}, {3, 5}},
    {"an empty bucket between full ones", {0.001, 0.01, 0.1}, {1, 0, 4, 2}, {1, 1, 5, 7}},
    {"everything above the last bound", {1, 2}, {0, 0, 9}, {0, 0, 9}},
    {"fewer counts than buckets: the rest are empty", {1, 2, 3}, {2}, {2, 2, 2, 2}},
    {"no bounds: the +Inf bucket alone", {}, {4}, {4}},
    {"nothing observed", {0.5, 5}, {}, {0, 0, 0}},
};

TEST(MetricsText, HistogramBucketsAreCumulativeAndCountIsTheTotal) {
  for (const HistogramCase& c : kHistograms) {
    SCOPED_TRACE(c.what);
    Registry r;
    // Two series in one family, so that a figure carried from one into the other shows.
    const Labels first = {{"door", "/run/a \"quoted\""}, {"method", "1"}};
    const Labels second = {{"door", "/run/b"}, {"method", "2"}};
    r.histogram("t_seconds", "A histogram", c.bounds, c.buckets, 2.5, first);
    // The single 7 falls in the first bucket and the rest count as empty, so each cumulative
    // figure of this series is 7 whatever the row's bounds are, even with +Inf alone. That lets
    // the checks below use one number for every row.
    r.histogram("t_seconds", "", c.bounds, {7}, 0.25, second);
    const std::string text = r.prometheusText();
    EXPECT_EQ(tmvtest::histogramFaults(text), std::vector<std::string>{}) << text;

    const auto series = tmvtest::histograms(text, "t_seconds");
    ASSERT_EQ(series.size(), 2u) << text;
    ASSERT_TRUE(series.count(first)) << text;
    const tmvtest::PromHistogram& h = series.at(first);
    ASSERT_EQ(h.buckets.size(), c.cumulative.size()) << text;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
      EXPECT_EQ(h.buckets[i].first, i < c.bounds.size() ? c.bounds[i] : INFINITY) << text;
      EXPECT_EQ(h.buckets[i].second, c.cumulative[i]) << "bucket " << i << "\n" << text;
    }
    EXPECT_EQ(h.count, c.cumulative.back()) << text;
    EXPECT_EQ(h.sum, 2.5) << text;

    const tmvtest::PromHistogram& other = series.at(second);
    // An empty bucket list would let the loop below pass without checking a thing.
    ASSERT_FALSE(other.buckets.empty()) << text;
    for (const auto& [le, n] : other.buckets) EXPECT_EQ(n, 7) << "le " << le << "\n" << text;
    EXPECT_EQ(other.count, 7) << text;
    EXPECT_EQ(other.sum, 0.25) << text;

    if (!tmvtest::promtool().empty()) {
      tmvtest::TempDir dir("metrics");
      std::string said;
      EXPECT_EQ(tmvtest::promtoolCheck(dir, text, said), 0) << said << text;
    }
  }
}

// The checker itself finds each broken rule (so that a pass above means something).
TEST(MetricsText, TheHistogramCheckerFindsEachBrokenRule) {
  const std::string head = "# HELP h_seconds x\n# TYPE h_seconds histogram\n";
  const struct {
    const char* what;
    std::string body;
    const char* fault;
  } cases[] = {
      {"counts per bucket, not cumulative",
       "h_seconds_bucket{le=\"1\"} 3\nh_seconds_bucket{le=\"+Inf\"} 2\nh_seconds_sum 1\n"
       "h_seconds_count 2\n",
       "not cumulative"},
      {"_count short of the +Inf bucket",
       "h_seconds_bucket{le=\"1\"} 3\nh_seconds_bucket{le=\"+Inf\"} 5\nh_seconds_sum 1\n"
       "h_seconds_count 2\n",
       "_count"},
      {"no +Inf bucket", "h_seconds_bucket{le=\"1\"} 3\nh_seconds_sum 1\nh_seconds_count 3\n",
       "+Inf"},
      {"bounds out of order",
       "h_seconds_bucket{le=\"2\"} 3\nh_seconds_bucket{le=\"1\"} 3\n"
       "h_seconds_bucket{le=\"+Inf\"} 3\nh_seconds_sum 1\nh_seconds_count 3\n",
       "ascending"},
      {"no _sum", "h_seconds_bucket{le=\"+Inf\"} 3\nh_seconds_count 3\n", "_sum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> faults = tmvtest::histogramFaults(head + c.body);
    // Exactly one fault is required, so each body breaks one rule and keeps the others. In the
    // first row _count equals the +Inf bucket, 2, and only the fall from 3 to 2 is wrong; in the
    // out-of-order row every bucket holds 3, so the totals do not fall.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
  }
}

// The door framework's latency histogram, from real calls: per door and method, its
// "_count" is the number of calls the counter reports.
TEST(MetricsText, DoorLatencyHistogramCountsEveryCall) {
  // Answers every method number with 0, so calls to methods 1 and 2 succeed alike and differ only
  // in the label they are counted under.
  class Echo : public DoorService {
   public:
    Echo() : DoorService(true) {}
    void methodDispatch() override {
      setReturn(0);
      doorReturn();
    }
  } service;
  tmvtest::TempDir dir("metrics");
  const std::string path = dir / "door";
  // Declared after the service and the directory, so it is destroyed before the object it
  // dispatches to and before the folder holding its door file.
  DoorServer server(1);
  ASSERT_EQ(server.registerObj(&service, 0), 0);
  ASSERT_EQ(server.doorCreate(path.c_str(), 0), 0);
  const tmv::door::DoorClient client(path);
  const struct {
    unsigned method;
    int calls;
  } methods[] = {{1, 5}, {2, 3}};
  for (const auto& m : methods)
    for (int i = 0; i < m.calls; ++i) {
      std::vector<tmv::door::Value> results;
      ASSERT_EQ(client.call(m.method, {}, results), 0);
    }
  Registry r;
  tmv::metrics::addDoorMetrics(r);
  const std::string text = r.prometheusText();
  EXPECT_EQ(tmvtest::histogramFaults(text), std::vector<std::string>{}) << text;
  const auto series = tmvtest::histograms(text, "tmv_door_call_duration_seconds");
  for (const auto& m : methods) {
    const Labels labels = {{"door", path}, {"method", std::to_string(m.method)}};
    ASSERT_TRUE(series.count(labels)) << text;
    EXPECT_EQ(series.at(labels).count, m.calls) << text;
    // The last bucket is +Inf and cumulative, so it must hold every call however long each took.
    EXPECT_EQ(series.at(labels).buckets.back().second, m.calls) << text;
    std::string counter =
        "tmv_door_calls_total{door=\"" + path + "\",method=\"" + std::to_string(m.method) + "\"}";
    EXPECT_EQ(tmvtest::sampleValue(text, counter), m.calls) << text;
  }
}

// The --metrics-dir writer: the file at once and on every interval; a write that fails is
// reported once however often it fails again, and the recovery once.
TEST(PromFileWriter, WritesAtOnceReportsAFailureOnceAndTheRecovery) {
  tmvtest::TempDir dir("promfile");
  const std::string folder = dir / "later";  // missing at first: every write fails
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  int produced = 0;
  // The predicate runs with mu held, so it may read produced and reports directly but must not
  // lock mu itself. The 20 s limit turns a writer that stalls into a failed assertion instead of a
  // hang.
  auto waitUntil = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), done);
  };
  // Declared after everything its callbacks capture by reference, so the writer is destroyed
  // first, also when an assertion leaves the test early.
  tmv::metrics::PromFileWriter writer;
  writer.start(
      folder + "/x.prom", std::chrono::milliseconds(5),
      [&] {
        Registry r;
        std::lock_guard<std::mutex> l(mu);
        r.counter("x_writes_total", "Writes", ++produced);
        cv.notify_all();
        return r;
      },
      [&](const std::string& msg) {
        std::lock_guard<std::mutex> l(mu);
        reports.push_back(msg);
        cv.notify_all();
      });
  // Five texts produced at a 5 ms interval mean repeated attempts at the missing folder, yet one
  // report is expected.
  ASSERT_TRUE(waitUntil([&] { return produced >= 5; }));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(folder), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("the metrics file is not updated"), std::string::npos);
  }
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(waitUntil([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports[1], "metrics file " + folder + "/x.prom written again");
  // Three more texts after this snapshot show that the writer keeps going after the recovery; the
  // last check then expects these writes to have added no report.
  const int now = [&] {
    std::lock_guard<std::mutex> l(mu);
    return produced;
  }();
  ASSERT_TRUE(waitUntil([&] { return produced >= now + 3; }));
  writer.stop();
  const std::string text = tmvtest::readFile(folder + "/x.prom");
  EXPECT_GT(tmvtest::sampleValue(text, "x_writes_total"), 0) << text;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
