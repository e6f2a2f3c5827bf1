// The daemons refuse, before serving anything, the paths a root daemon must not be led
// through: a run directory that is a symbolic link or that others may write, a symbolic
// link at a door name, and a message log that is a symbolic link. Each refusal names the
// path and the reason, and nothing is created or written through the link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ReadFile.h"
#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using tmvtest::readFile;

std::string privateRun(const e2e::TempDir& w) {
  fs::create_directory(w / "run");
  return w / "run";
}

struct Case {
  const char* name;
  const char* daemon;  // "platsim" or "vexad"
  // Prepares the work directory; returns the run directory to give.
  std::function<std::string(const e2e::TempDir& work)> make;
  const char* refusal;            // part of the message on standard error
  const char* logFile = nullptr;  // vexad's --log-file below the work directory
  bool rootOnly = false;          // only root can give a directory to root or a group
};

// The run directory with `mode`, given to root (uid) and `gid` when running as root.
std::string runWithMode(const e2e::TempDir& w, mode_t mode, gid_t gid = static_cast<gid_t>(-1)) {
  const std::string run = privateRun(w);
  if (gid != static_cast<gid_t>(-1)) (void)!chown(run.c_str(), 0, gid);
  chmod(run.c_str(), mode);
  return run;
}

constexpr gid_t kOtherGroup = 65534;  // nogroup

const Case kCases[] = {
    {"platsim on a symbolic link to a run directory", "platsim",
     [](const e2e::TempDir& w) {
       privateRun(w);
       fs::create_directory_symlink(w / "run", w / "link");
       return w / "link";
     },
     "is a symbolic link: give the directory itself"},
    {"platsim on a world-writable run directory", "platsim",
     [](const e2e::TempDir& w) {
       const std::string run = privateRun(w);
       chmod(run.c_str(), 0777);
       return run;
     },
     "is writable by others"},
    {"platsim with a symbolic link at a door name", "platsim",
     [](const e2e::TempDir& w) {
       const std::string run = privateRun(w);
       fs::create_symlink(w / "victim", run + "/sepd_door");
       return run;
     },
     "sepd_door is a symbolic link"},
    {"vexad on a world-writable run directory", "vexad",
     [](const e2e::TempDir& w) {
       const std::string run = privateRun(w);
       chmod(run.c_str(), 0777);
       return run;
     },
     "is writable by others"},
    // Another user could create the door names first: sticky or not, root's or a group's.
    {"platsim on a sticky world-writable run directory of root's", "platsim",
     [](const e2e::TempDir& w) { return runWithMode(w, 01777, 0); },
     "is writable by others (mode 1777)", nullptr, /*rootOnly=*/true},
    {"vexad on a sticky world-writable run directory of root's", "vexad",
     [](const e2e::TempDir& w) { return runWithMode(w, 01777, 0); },
     "is writable by others (mode 1777)", nullptr, /*rootOnly=*/true},
    {"platsim on a run directory writable by another group", "platsim",
     [](const e2e::TempDir& w) { return runWithMode(w, 0770, kOtherGroup); },
     "is writable by its group", nullptr, /*rootOnly=*/true},
    {"vexad on a run directory writable by another group", "vexad",
     [](const e2e::TempDir& w) { return runWithMode(w, 0770, kOtherGroup); },
     "is writable by its group", nullptr, /*rootOnly=*/true},
    {"vexad on a sticky world-writable run directory of its own user", "vexad",
     [](const e2e::TempDir& w) { return runWithMode(w, 01777); },
     "is writable by others (mode 1777)"},
    {"vexad with a symbolic link at its own door", "vexad",
     [](const e2e::TempDir& w) {
       const std::string run = privateRun(w);
       fs::create_symlink(w / "victim", run + "/vexad_door");
       return run;
     },
     "vexad_door is a symbolic link"},
    {"vexad with a symbolic link at the plug-in's door", "vexad",
     [](const e2e::TempDir& w) {
       const std::string run = privateRun(w);
       fs::create_symlink(w / "victim", run + "/fruevent_door");
       return run;
     },
     "fruevent_door is a symbolic link"},
    {"vexad with a message log that is a symbolic link", "vexad",
     [](const e2e::TempDir& w) {
       std::ofstream(w / "victim") << "precious\n";
       fs::create_symlink(w / "victim", w / "messages.log");
       return privateRun(w);
     },
     "messages.log is a symbolic link", "messages.log"},
};

TEST(UnsafePaths, DaemonsRefuseThemNamingThePathAndServeNothing) {
  for (const Case& c : kCases) {
    if (c.rootOnly && geteuid() != 0) continue;
    e2e::TempDir work("unsafe");
    const std::string run = c.make(work);
    std::vector<std::string> argv;
    if (std::string(c.daemon) == "platsim") {
      argv = {e2e::platsimPath(), "--run-dir", run};
    } else {
      argv = {e2e::vexadPath(), "--run-dir",     run, "--sysroot", e2e::stagedSysroot(),
              "--plugin-dir",   e2e::pluginDir()};
      if (c.logFile != nullptr) argv.insert(argv.end(), {"--log-file", work / c.logFile});
    }
    const e2e::RunResult r = e2e::run(argv);
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("another vexad"), std::string::npos) << c.name << ": " << r.err;
    for (const auto& entry : fs::recursive_directory_iterator(work.path()))
      EXPECT_FALSE(entry.is_socket()) << c.name << ": served " << entry.path();
    if (fs::exists(work / "victim")) {
      EXPECT_EQ(readFile(work / "victim"), "precious\n") << c.name;
    }
  }
}

// A daemon that cannot serve says why, naming the group or the path at fault, and says
// "another vexad" (or another server) only when one answers on the door.
TEST(UnsafePaths, DaemonsNameWhyTheyCannotServe) {
  e2e::Daemons live;
  std::string error;
  ASSERT_TRUE(live.startPlatsim(error)) << error;
  ASSERT_TRUE(live.startVexad(error)) << error << live.logs();
  e2e::TempDir work("cannot");
  // A socket path longer than a socket address holds (108 bytes).
  const std::string longRun = work / (std::string(100, 'x') + "/run");
  fs::create_directories(longRun);
  const std::vector<std::string> vexad = {e2e::vexadPath(), "--sysroot", e2e::stagedSysroot(),
                                          "--plugin-dir", e2e::pluginDir()};
  auto with = [](std::vector<std::string> argv, std::vector<std::string> more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* message;      // part of standard error
    bool anotherOne = false;  // a live server answers: the message may say so
  } cases[] = {
      {"vexad with a reader group that does not exist",
       with(vexad, {"--run-dir", work / "run", "--reader-group", "no-such-group-tmv"}),
       "reader group no-such-group-tmv: no such group"},
      {"vexad with an operator group that does not exist, by its older name",
       with(vexad, {"--run-dir", work / "run", "--allowed-group", "no-such-group-tmv"}),
       "operator group no-such-group-tmv: no such group"},
      {"platsim with an operator group that does not exist",
       {e2e::platsimPath(), "--run-dir", work / "run", "--operator-group", "no-such-group-tmv"},
       "operator group no-such-group-tmv: no such group"},
      {"vexad on a run directory whose door paths are too long",
       with(vexad, {"--run-dir", longRun}), "vexad_door: the path is too long for a socket"},
      {"platsim on a run directory whose door paths are too long",
       {e2e::platsimPath(), "--run-dir", longRun},
       "the path is too long for a socket"},
      {"vexad where another vexad serves", with(vexad, {"--run-dir", live.runDir()}),
       "another vexad answers on it", true},
      {"platsim where another platsim serves",
       {e2e::platsimPath(), "--run-dir", live.runDir()},
       "another server answers on it",
       true},
  };
  for (const Case& c : cases) {
    const e2e::RunResult r = e2e::run(c.argv);
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    if (!c.anotherOne) {
      EXPECT_EQ(r.err.find("another"), std::string::npos) << c.name << ": " << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(work / "run/vexad_door"));
  // The live daemons were left serving.
  EXPECT_EQ(live.fructl({"get", "/frutree"}).exitCode, 0);
  EXPECT_TRUE(live.stopAll(error)) << error;
}

}  // namespace
