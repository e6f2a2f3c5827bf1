// platsim as a process: it returns once its doors are served, serves them, and stops
// cleanly on SIGTERM and SIGINT, removing its door files; bad descriptions are refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "SimTestSupport.h"
#include "proxies.h"

namespace {

// Runs platsim with `args`, waits for it to return, and gives its exit status and
// standard error.
int runPlatsim(const std::vector<std::string>& args, std::string& err) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv{const_cast<char*>(PLATSIM_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PLATSIM_BINARY, argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  // The detached server keeps standard error open, so read only until the launcher has
  // exited and then what is already there.
  int status = 0;
  waitpid(pid, &status, 0);
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  close(pipefd[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until process `pid` (not our child) has exited.
bool waitForExit(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int rc = poll(&p, 1, 30000);
  close(fd);
  return rc == 1;
}

class PlatsimProcessTest : public ::testing::TestWithParam<int> {};

TEST_P(PlatsimProcessTest, ServesUntilSignalledThenRemovesItsDoors) {
  simtest::TempRunDir run;
  const std::string machine = run.path() + "/machine.json";
  std::ofstream(machine) << R"({"fanTrays": [{}, {"present": false}]})";
  std::string err;
  ASSERT_EQ(runPlatsim({"--daemon", "--run-dir", run.path(), "--machine", machine}, err), 0) << err;

  // Served at once: the launcher returned only after the doors were up.
  TMVComponent ft1(tmv::LOC_FT, 1, tmv::TYPE_NONE);
  bool present = true;
  ASSERT_EQ(DevPresentProxy(738, IOXD_DOOR, nullptr).getDevPresence(ft1, present), 0);
  EXPECT_FALSE(present) << "the machine description was used";

  const int fd = open(PMON_DOOR, doorOpenFlags());
  ASSERT_GE(fd, 0);
  door_info_t info{};
  ASSERT_EQ(door_info(fd, &info), 0);
  close(fd);
  ASSERT_GT(info.di_target, 0);
  ASSERT_EQ(kill(info.di_target, GetParam()), 0);
  ASSERT_TRUE(waitForExit(info.di_target));
  for (const char* door : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR, PLATSIM_DOOR})
    EXPECT_FALSE(std::filesystem::exists(door)) << door;
}

INSTANTIATE_TEST_SUITE_P(Signals, PlatsimProcessTest, ::testing::Values(SIGTERM, SIGINT));

TEST(PlatsimCommandTest, BadDescriptionIsRefusedNamingTheField) {
  simtest::TempRunDir run;
  const std::string machine = run.path() + "/bad.json";
  std::ofstream(machine) << R"({"expanders": [{}, {}, {}, {"slot1": {"type": 9}}]})";
  std::string err;
  EXPECT_EQ(runPlatsim({"--run-dir", run.path(), "--machine", machine}, err), 2);
  EXPECT_NE(err.find("expanders[3].slot1.type: 9 is not a slot-1 board type"), std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(PMON_DOOR));
  err.clear();
  EXPECT_EQ(runPlatsim({"--help"}, err), 0);
}

}  // namespace
