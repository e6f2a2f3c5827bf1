/*
 * Follows a report from TMV_REPORT to the places it can end up: the records kept in memory, a line
 * in a log file, and the text handed to the syslog hook. The level, the recording, the log file,
 * the hook and the msgParts record are shared by the whole process, so a test that changes one has
 * to put it back before the next runs. Code that touches msgParts directly holds msgPartsMutex,
 * which the report path takes as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "tmvlog.h"
#include "tmvsyslog.h"

namespace {

using tmv::log::Arg;
using tmv::log::Args;

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    tmv::log::setLevel(4);
    tmv::log::startRecording();
  }
  // Runs even when an ASSERT ends the test early, so a lowered level or an open log file does not
  // carry over into the next test.
  void TearDown() override {
    tmv::log::stopRecording();
    tmv::log::setLogFile("");
    tmv::log::setLevel(4);
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Recording, KeepsIdentifierLevelTextAndArguments) {
  std::string op = "removeFRU";
  TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "insertFRU", 2, 9);
  TMV_REPORT(1, INSERT_FRU_FAILED, op, -3);  // a std::string argument, a negative code
  // With identifier 0 the next argument is itself the printf format. Such a record has its
  // finished text but an empty idName and no args.
  TMV_REPORT(4, 0, "free %s %u", "format", 7u);

  auto r = tmv::log::recorded();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, 105);
  EXPECT_EQ(r[0].idName, "GET_NODE_BY_PATH_FAILED");
  EXPECT_EQ(r[0].level, 4);
  EXPECT_EQ(r[0].text, "insertFRU: ptree_get_node_by_path failed at site 2, error 9");
  // The integers were passed as int but are kept as std::int64_t, so the expected values must be
  // built with that type to compare equal.
  EXPECT_EQ(r[0].args,
            (Args{Arg{std::string("insertFRU")}, Arg{std::int64_t{2}}, Arg{std::int64_t{9}}}));
  EXPECT_NE(r[0].file.find("log_test.cc"), std::string::npos);
  EXPECT_GT(r[0].line, 0);

  EXPECT_EQ(r[1].idName, "INSERT_FRU_FAILED");
  EXPECT_EQ(r[1].level, 1);
  EXPECT_EQ(r[1].text, "inserting the FRU failed for removeFRU, error -3");
  EXPECT_EQ(r[1].args, (Args{Arg{std::string("removeFRU")}, Arg{std::int64_t{-3}}}));
  // Not strictly greater, as two reports in a row can get the same clock reading.
  EXPECT_GE(r[1].time, r[0].time);

  EXPECT_EQ(r[2].id, 0);
  EXPECT_EQ(r[2].idName, "");
  EXPECT_EQ(r[2].text, "free format 7");
  EXPECT_TRUE(r[2].args.empty());

  // The shared record was released by each report.
  ASSERT_EQ(pthread_mutex_trylock(&msgPartsMutex), 0);
  // The trylock above took the mutex for this thread; keeping it would block the next report.
  pthread_mutex_unlock(&msgPartsMutex);
}

// The threshold is inclusive: at level 1, levels 0 and 1 pass and 4 does not, so only the report
// with error 2 is recorded.
TEST_F(Recording, ThresholdDecidesWhatIsReported) {
  tmv::log::setLevel(1);
  EXPECT_TRUE(logThisLevel(0));
  EXPECT_TRUE(logThisLevel(1));
  EXPECT_FALSE(logThisLevel(4));
  TMV_REPORT(4, GET_ROOT_FAILED, 1);
  TMV_REPORT(1, GET_ROOT_FAILED, 2);
  auto r = tmv::log::recorded();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "ptree_get_root failed, error 2");
}

TEST_F(Recording, LongTextIsFormattedWhole) {
  std::string big(5000, 'x');
  TMV_REPORT(4, INVALID_COMPONENT, big);
  auto r = tmv::log::recorded();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "invalid component: " + big);
}

TEST(LogFileName, KeptToLast127CharactersAndTerminated) {
  struct Case {
    std::size_t len;
    std::size_t kept;
  } cases[] = {
      {0, 0},      // empty name
      {127, 127},  // exactly fits
      {128, 127},  // one over: the first character goes
      {400, 127},  // far over
  };
  for (const Case& c : cases) {
    std::string name;
    // The letters cycle, so a tail cut at the wrong place shows up. For 400 characters the kept
    // part starts at index 273, an 'n'.
    for (std::size_t i = 0; i < c.len; ++i) name += static_cast<char>('a' + i % 26);
    pthread_mutex_lock(&msgPartsMutex);
    // Filled with a non-zero byte so that the terminator found below can only come from
    // fillMsgParts, even for the empty name.
    std::memset(msgParts.file, '#', sizeof msgParts.file);
    tmv::log::fillMsgParts(name.c_str(), 12, 4);
    std::string got(msgParts.file);
    bool terminated = msgParts.file[c.kept] == '\0';
    pthread_mutex_unlock(&msgPartsMutex);
    EXPECT_TRUE(terminated) << c.len;
    EXPECT_EQ(got, name.substr(c.len - c.kept)) << c.len;
  }
}

TEST_F(Recording, FileLineCarriesTimeLevelSourceIdentifierAndText) {
  tmvtest::TempDir dir("log");
  std::string path = dir.path() + "/messages";
  ASSERT_EQ(tmv::log::setLogFile(path), 0);
  TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "insertFRU", 2, 9);
  // An argument with a line break must not start a forged line of its own.
  TMV_REPORT(4, INVALID_COMPONENT, "a\nL0 x.cc:1 GET_ROOT_FAILED: fake");
  // Read while the log file is still set, so each line must have reached the file by the time its
  // TMV_REPORT returns.
  std::string all = slurp(path);
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z L4 \S*log_test\.cc:\d+ )"
      R"(GET_NODE_BY_PATH_FAILED: insertFRU: ptree_get_node_by_path failed at site 2, error 9\n)");
  EXPECT_TRUE(std::regex_search(all, line)) << all;
  // The line break is expected as two characters, a backslash and an n, which keeps the count
  // below at one newline per report.
  EXPECT_NE(all.find("invalid component: a\\nL0 x.cc:1"), std::string::npos) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);

  EXPECT_NE(tmv::log::setLogFile(dir.path() + "/missing/messages"), 0);
}

TEST(Catalogue, NamesEveryIdentifierByItsNumber) {
  EXPECT_STREQ(tmv::log::messageName(INVALID_ARG_RECEIVED), "INVALID_ARG_RECEIVED");
  EXPECT_STREQ(tmv::log::messageName(PTREE_POST_EVENT_FAILED.value), "PTREE_POST_EVENT_FAILED");
  // Every identifier the plug-in reports, and vexad's one (VEXAD_UNIT_CHANGE).
  EXPECT_EQ(std::size(tmv::log::kCatalogue), 29u);
  EXPECT_STREQ(tmv::log::messageName(VEXAD_UNIT_CHANGE.value), "VEXAD_UNIT_CHANGE");
  // Looking each entry up by its number also catches a number used twice: one of the two entries
  // would get the other's name back.
  for (const tmv::log::CatalogueEntry& e : tmv::log::kCatalogue)
    EXPECT_STREQ(tmv::log::messageName(e.id), e.name);
  EXPECT_EQ(tmv::log::messageName(0), nullptr);
  EXPECT_EQ(tmv::log::messageName(-1), nullptr);
}

TEST(Syslog, CaptureReceivesExactTextInsteadOfSyslog) {
  std::vector<std::pair<int, std::string>> got;
  auto previous = tmv::log::setSyslogCapture(
      [&](int prio, const std::string& text) { got.emplace_back(prio, text); });
  tmvSyslog(LOG_ERR, "pthread_create failed, rc=%d", 11);
  tmvSyslog(LOG_ERR, "Instantiate frutree object failed");
  // Restored before any ASSERT can return, because the hook refers to the local vector. The call
  // hands back the hook it replaces, here the lambda, hence the check that it is set.
  auto mine = tmv::log::setSyslogCapture(previous);
  EXPECT_TRUE(mine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<int, std::string>{LOG_ERR, "pthread_create failed, rc=11"}));
  EXPECT_EQ(got[1].second, "Instantiate frutree object failed");
}

}  // namespace
