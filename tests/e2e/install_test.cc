// The install layout: `cmake --install` into a temporary prefix lays out the programs, the
// libraries, the plug-in, the configuration files and the service units, and the
// installed daemons run from the prefix alone, with the installed plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = run({TMV_E2E_CMAKE, "--install", TMV_E2E_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  std::string at(const std::string& rel) const { return prefix.path() + "/" + rel; }
  TempDir prefix{"install"};
};

TEST_F(Install, LaysOutProgramsLibrariesPluginConfigurationAndUnits) {
  const char* executables[] = {"bin/vexad", "bin/platsim", "bin/fructl"};
  for (const char* f : executables) EXPECT_EQ(::access(at(f).c_str(), X_OK), 0) << f;
  const char* files[] = {
      "lib/tmv/plugins/libtmvfruevent.so",
      "lib/tmv/libtmvlog.so",
      "lib/tmv/libtmvdoor.so",
      "lib/tmv/libtmvcomp.so",
      "lib/tmv/libtmvproxies.so",
      "lib/tmv/libvexatree.so",
      "etc/opt/KRLQTMV/TMV1.5/config/fru/vexafrutree.conf",  // the root file
      "etc/opt/KRLQTMV/TMV1.5/config/fru/cpu.conf",          // a per-type file
      "etc/opt/KRLQTMV/TMV1.5/config/fru/exb17.conf",        // a per-unit file
      "etc/opt/KRLQTMV/TMV1.5/config/fru/csb1.conf",
      "lib/systemd/system/vexad.service",
      "lib/systemd/system/platsim.service",
      "lib/sysusers.d/tmv.conf",
  };
  for (const char* f : files) EXPECT_TRUE(fs::is_regular_file(at(f))) << f;

  // The units run the installed programs in the foreground as the dedicated user.
  for (const char* unit : {"vexad", "platsim"}) {
    const std::string text = slurp(at(std::string("lib/systemd/system/") + unit + ".service"));
    SCOPED_TRACE(unit);
    EXPECT_NE(text.find("ExecStart=" + at(std::string("bin/") + unit) + " --foreground"),
              std::string::npos)
        << text;
    for (const char* line : {"Restart=on-failure", "User=tmv", "RuntimeDirectory=tmv",
                             "RuntimeDirectoryPreserve=yes", "--run-dir /run/tmv"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("@TMV_"), std::string::npos) << "a placeholder was left in:\n" << text;
  }
  const std::string vexadUnit = slurp(at("lib/systemd/system/vexad.service"));
  EXPECT_NE(vexadUnit.find("--plugin-dir " + at("lib/tmv/plugins")), std::string::npos)
      << vexadUnit;
}

// Every shared object an installed daemon maps must come from the prefix (or the system),
// never from the build tree.
void expectMapsFromPrefix(pid_t pid, const std::string& prefix, const char* name) {
  const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
  std::istringstream in(maps);
  bool sawPlugin = false;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find("/libtmv") == std::string::npos && path.find("/libvexa") == std::string::npos &&
        path.find("/libplatsim") == std::string::npos)
      continue;
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << name << " maps " << path;
    sawPlugin = sawPlugin || path.find("plugins/libtmvfruevent.so") != std::string::npos;
  }
  if (std::string(name) == "vexad") {
    EXPECT_TRUE(sawPlugin) << maps;
  }
}

TEST_F(Install, InstalledDaemonsRunWithTheInstalledPlugin) {
  TempDir runDir("install-run");
  std::string error;
  Process platsim, vexad;
  ASSERT_TRUE(platsim.start({at("bin/platsim"), "--foreground", "--run-dir", runDir.path()},
                            prefix.path() + "/platsim.log", error, {}, {"TMV_RUN_DIR"}))
      << error;
  auto fructl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {at("bin/fructl"), "--run-dir", runDir.path()});
    return run(args);
  };
  ASSERT_TRUE(waitFor([&] {
    return !platsim.running() || fructl({"sim", "show"}).exitCode == 0;
  })) << platsim.logTail();
  ASSERT_TRUE(platsim.running()) << platsim.logTail();
  // The installed prefix is a system root as it stands: its etc/ holds the files.
  ASSERT_TRUE(vexad.start({at("bin/vexad"), "--foreground", "--run-dir", runDir.path(), "--sysroot",
                           prefix.path(), "--plugin-dir", at("lib/tmv/plugins")},
                          prefix.path() + "/vexad.log", error, {},
                          {"FRUEVENT_DEBUG", "VEXA_SYSROOT", "TMV_RUN_DIR"}))
      << error;
  // The plug-in's door answers and its rebuild learns the machine from platsim.
  RunResult r;
  ASSERT_TRUE(waitFor([&] {
    r = fructl({"ready", "slot0", "3"});
    return !vexad.running() || r.out.find(": yes") != std::string::npos;
  })) << r.out
      << r.err << vexad.logTail();
  ASSERT_TRUE(vexad.running()) << vexad.logTail();
  expectMapsFromPrefix(vexad.pid(), prefix.path(), "vexad");
  expectMapsFromPrefix(platsim.pid(), prefix.path(), "platsim");

  int v = vexad.terminate(), p = platsim.terminate();
  EXPECT_TRUE(v >= 0 && WIFEXITED(v) && WEXITSTATUS(v) == 0) << v << vexad.logTail();
  EXPECT_TRUE(p >= 0 && WIFEXITED(p) && WEXITSTATUS(p) == 0) << p << platsim.logTail();
}

}  // namespace
}  // namespace e2e
