// The threshold and the message-log file come from the environment at first use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TempDir.h"
#include "tmvlog.h"

TEST(LogEnvironment, LevelAndFileReadAtFirstUse) {
  tmvtest::TempDir dir("log-env");
  std::string path = dir / "messages";
  setenv("TMV_LOG_LEVEL", "2", 1);
  setenv("TMV_LOG_FILE", path.c_str(), 1);

  EXPECT_EQ(tmv::log::level(), 2);
  EXPECT_TRUE(logThisLevel(2));
  EXPECT_FALSE(logThisLevel(3));
  TMV_REPORT(2, GET_ROOT_FAILED, 5);
  TMV_REPORT(3, GET_ROOT_FAILED, 6);  // above the threshold: written nowhere

  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("GET_ROOT_FAILED: ptree_get_root failed, error 5\n"), std::string::npos)
      << all;
  EXPECT_EQ(all.find("error 6"), std::string::npos) << all;

  // Later changes of the environment are not read again.
  setenv("TMV_LOG_LEVEL", "9", 1);
  EXPECT_EQ(tmv::log::level(), 2);
  tmv::log::setLogFile("");
}
