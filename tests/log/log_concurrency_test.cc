// Many threads reporting at once: every report is one whole line of the message log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "tmvlog.h"

namespace {

// Twelve threads each write 200 reports, and every report carries its own (thread, index) pair.
// The 2400 expected lines can then be checked for loss, duplication and mixing.
TEST(LogConcurrency, ConcurrentReportsLeaveWholeLines) {
  tmvtest::TempDir tmp("log");
  const std::string& dir = tmp.path();
  tmv::log::setLevel(4);
  tmv::log::startRecording();
  std::string path = dir + "/messages";
  ASSERT_EQ(tmv::log::setLogFile(path), 0);
  constexpr int threads = 12, each = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      // The operation text and the site argument carry the same number, so a line mixing two
      // threads' reports would show, say, thread3 with site 7.
      std::string op = "thread" + std::to_string(t);
      for (int i = 0; i < each; ++i) TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, op, t, i);
    });
  for (auto& t : ts) t.join();

  std::ifstream in(path);
  std::regex shape(R"(^\S+ L4 \S+:\d+ GET_NODE_BY_PATH_FAILED: thread(\d+): )"
                   R"(ptree_get_node_by_path failed at site (\d+), error (\d+)$)");
  // A repeated report could hide a lost one in the line count; the set drops repeats, so both
  // totals must reach 2400.
  std::set<std::pair<int, int>> seen;
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    ASSERT_EQ(m[1], m[2]);  // the operation and site of one report stay together
    seen.emplace(std::stoi(m[1]), std::stoi(m[3]));
  }
  EXPECT_EQ(lines, threads * each);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * each));
  EXPECT_EQ(tmv::log::recorded().size(), static_cast<std::size_t>(threads * each));
  tmv::log::stopRecording();
  // The log setting outlives this test, so it is reset while tmp still exists.
  tmv::log::setLogFile("");
}

}  // namespace
