// The message-log file rules (LogPath.h): one table of log paths a daemon running as
// root may be given, each made the way a hostile user or a careless deployment would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "LogPath.h"
#include "ReadFile.h"
#include "TempDir.h"
#include "tmvlog.h"

namespace {

using tmvtest::readFile;

// The refusal text expected in the table spells this number out, so the two must change together.
constexpr uid_t kOtherUid = 65534;  // nobody

// One row drives two functions: checkLogFile explains a refusal in words, openLogFile reports it
// through errno. The make function runs in a fresh directory for each row, so rows cannot affect
// each other.
struct Case {
  const char* name;
  // Prepares tmp and returns the log path to open.
  std::function<std::string(const tmvtest::TempDir& tmp)> make;
  const char* refusal;  // "" when accepted, else a part of checkLogFile's message
  int openErrno;        // 0 when openLogFile succeeds
  bool rootOnly = false;
};

const Case kCases[] = {
    {"a new file in a private directory", [](const tmvtest::TempDir& t) { return t / "log"; }, "",
     0},
    {"an existing file", [](const tmvtest::TempDir& t) { return t.write("log", "old\n"); }, "", 0},
    {"a symbolic link to another file",
     [](const tmvtest::TempDir& t) {
       t.write("victim", "precious\n");
       std::filesystem::create_symlink(t / "victim", t / "log");
       return t / "log";
     },
     "is a symbolic link", ELOOP},
    {"a dangling symbolic link",
     [](const tmvtest::TempDir& t) {
       // The victim is never created here. An open that followed the link would create it, and the
       // content check in the test would then fail.
       std::filesystem::create_symlink(t / "victim", t / "log");
       return t / "log";
     },
     "is a symbolic link", ELOOP},
    {"a second hard link to another file",
     [](const tmvtest::TempDir& t) {
       t.write("victim", "precious\n");
       // A hard link looks like an ordinary file; only its link count of 2 gives it away.
       std::filesystem::create_hard_link(t / "victim", t / "log");
       return t / "log";
     },
     "not a regular file with a single link", EINVAL},
    {"a FIFO (opening it must not hang)",
     [](const tmvtest::TempDir& t) {
       // The FIFO has no reader, so a blocking open for writing would wait for one, while a
       // non-blocking one fails at once with ENXIO.
       mkfifo((t / "log").c_str(), 0600);
       return t / "log";
     },
     "not a regular file", ENXIO},
    {"a file in a world-writable directory",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "open");
       // The mode is set separately because the umask would strip bits from the one given at
       // creation.
       chmod((t / "open").c_str(), 0777);
       return t / "open/log";
     },
     "is writable by others and not sticky", EPERM},
    {"this user's file in a sticky shared directory",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "tmp");
       // The sticky bit stops users from removing or renaming each other's files, so here
       // acceptance turns on who owns the file.
       chmod((t / "tmp").c_str(), 01777);
       return t.write("tmp/log", "");
     },
     "", 0},
    {"another user's file in a sticky shared directory",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "tmp");
       chmod((t / "tmp").c_str(), 01777);
       const std::string p = t.write("tmp/log", "");
       (void)chown(p.c_str(), kOtherUid, kOtherUid);
       return p;
     },
     "belongs to uid 65534 in the shared directory", EPERM, /*rootOnly=*/true},
};

// Each path is first judged by checkLogFile and then really opened, so the explanation and the
// actual behaviour are held to the same verdict.
TEST(LogPathTest, UnsafeLogPathsAreRefusedAndNothingIsWrittenThrough) {
  for (const Case& c : kCases) {
    if (c.rootOnly && geteuid() != 0) continue;  // only root can give a file away
    tmvtest::TempDir tmp("logpath");
    const std::string path = c.make(tmp);
    const std::string err = tmv::log::checkLogFile(path);
    if (*c.refusal == '\0') {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.refusal), std::string::npos) << c.name << ": \"" << err << "\"";
      EXPECT_NE(err.find(path), std::string::npos) << c.name << ": the message names no path";
    }

    // Cleared so that a value left by the preceding calls cannot pass for the result of
    // openLogFile.
    errno = 0;
    const int fd = tmv::log::openLogFile(path);
    if (c.openErrno == 0) {
      EXPECT_GE(fd, 0) << c.name << ": " << std::strerror(errno);
      if (fd >= 0) {
        EXPECT_EQ(write(fd, "x\n", 2), 2) << c.name;
        // Non-blocking mode helps only while opening; on the returned descriptor the flag must be
        // off.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name << ": left non-blocking";
        close(fd);
      }
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(errno, c.openErrno) << c.name << ": " << std::strerror(errno);
      // Reached with a valid descriptor only when the expectation above failed; closing it keeps
      // later rows unaffected.
      if (fd >= 0) close(fd);
    }
    // Also catches a victim created through the dangling link, whose content would not match.
    if (std::filesystem::exists(tmp / "victim")) {
      EXPECT_EQ(readFile(tmp / "victim"), "precious\n") << c.name << ": written through";
    }
    // Only the row with the unsafe directory matches. Its file did not exist beforehand, so
    // finding it now would mean the directory was checked after the file was created.
    if (std::string(c.refusal).find("writable by others") != std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": created before refusing";
    }
  }
}

// setLogFile returns the error number itself, not -1, so the symbolic link shows up directly as
// ELOOP. An empty name is accepted and returns 0.
TEST(LogPathTest, SetLogFileRefusesASymbolicLinkAndKeepsTheLogItHad) {
  tmvtest::TempDir tmp("logpath");
  ASSERT_EQ(tmv::log::setLogFile(tmp / "good"), 0);
  tmp.write("victim", "precious\n");
  std::filesystem::create_symlink(tmp / "victim", tmp / "link");
  EXPECT_EQ(tmv::log::setLogFile(tmp / "link"), ELOOP);
  EXPECT_EQ(readFile(tmp / "victim"), "precious\n");
  EXPECT_EQ(tmv::log::setLogFile(""), 0);
}

}  // namespace
