// The real vexad as a process: it hosts the tree's test plug-in (registered, initialised,
// its file parsed and visible through the client door, finalised on SIGTERM), reports and
// skips libraries that are broken, and refuses bad options naming the path at fault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "vexad_test_util.h"
#include "vexadclient.h"

namespace vexad {
namespace {

using test::Child;
using test::readFile;
using test::retryUntil;
using test::TempDir;

// Ready means the door answers a real call.
bool waitReady(const VexadClient& client) {
  return retryUntil([&] {
    nlohmann::json j;
    std::string error;
    return client.get("/", j, error) == 0;
  });
}

TEST(VexadHostTest, HostsPluginsFromStartToStop) {
  TempDir t;
  const std::string run = t / "run/sub";  // neither level exists yet
  t.write("root/etc/test/plugin.conf",
          "node testtree platform {\n  node unit fru {\n    prop STATE int32 1\n"
          "    prop ContainerInfo uint32 0x0a0b0c0d\n  }\n}\n");
  t.write("plugins/0-garbage.so", "not an ELF file\n");
  std::filesystem::create_directories(t / "plugins");
  std::filesystem::copy_file(TREE_TESTPLUGIN_PATH, t / "plugins/1-testplugin.so");
  std::filesystem::copy_file(TREE_NOREGPLUGIN_PATH, t / "plugins/2-noreg.so");
  ::setenv("TESTPLUGIN_NAME", "vexad_host_test", 1);
  ::setenv("TESTPLUGIN_CONF", "/etc/test/plugin.conf", 1);
  ::setenv("TESTPLUGIN_INIT_MARKER", (t / "init.marker").c_str(), 1);
  ::setenv("TESTPLUGIN_FINI_MARKER", (t / "fini.marker").c_str(), 1);

  Child daemon(
      {VEXAD_BIN, "--run-dir", run, "--sysroot", t / "root", "--plugin-dir", t / "plugins"},
      t / "out.log", t / "err.log");
  VexadClient client(run + "/vexad_door");
  ASSERT_TRUE(waitReady(client)) << readFile(t / "err.log");

  // The run directory was made private.
  struct stat st;
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The door serves before the plug-ins' init has finished: wait for the file's nodes.
  nlohmann::json node;
  std::string error;
  ASSERT_TRUE(retryUntil([&] { return client.get("/testtree/unit", node, error) == 0; })) << error;
  EXPECT_EQ(node["props"][0]["name"], "STATE");
  EXPECT_EQ(node["props"][1]["value"], 0x0a0b0c0du);
  // The marker is written after the parse, at the end of init.
  EXPECT_TRUE(retryUntil([&] { return readFile(t / "init.marker") == "0\n"; }))
      << readFile(t / "init.marker");
  EXPECT_FALSE(std::filesystem::exists(t / "fini.marker"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << readFile(t / "err.log");
  EXPECT_EQ(readFile(t / "fini.marker"), "fini\n");
  const std::string err = readFile(t / "err.log");
  // Both broken libraries are named with their paths and skipped.
  EXPECT_NE(err.find(t / "plugins/0-garbage.so"), std::string::npos) << err;
  EXPECT_NE(err.find(t / "plugins/2-noreg.so"), std::string::npos) << err;
  EXPECT_NE(err.find("1 plug-in(s) loaded"), std::string::npos) << err;
  // The door file is gone with the daemon.
  EXPECT_FALSE(std::filesystem::exists(run + "/vexad_door"));
}

struct BadStart {
  const char* what;
  std::vector<std::string> args;  // after the binary; "@" stands for the temporary dir
  std::string named;              // what the error must name ("@" as above)
};

TEST(VexadHostTest, BadSettingsStopTheStartNamingThePath) {
  const BadStart cases[] = {
      {"plug-in directory missing", {"--plugin-dir", "@/no-plugins"}, "@/no-plugins"},
      // A file where the run directory's parent should be.
      {"run directory not creatable", {"--run-dir", "@/file/run"}, "@/file"},
      {"system root missing", {"--sysroot", "@/no-root"}, "@/no-root"},
      {"message log not writable", {"--log-file", "@/file/log"}, "@/file/log"},
      {"unknown group", {"--allowed-group", "no-such-group-vexad"}, "no-such-group-vexad"},
  };
  for (const auto& c : cases) {
    TempDir t;
    t.write("file", "");
    std::filesystem::create_directories(t / "plugins");
    auto fill = [&](std::string s) {
      if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, t.path());
      return s;
    };
    // Defaults that work, unless the row gives its own value.
    std::vector<std::string> argv = {VEXAD_BIN};
    for (auto [opt, value] : {std::pair<std::string, std::string>{"--run-dir", t / "run"},
                              {"--plugin-dir", t / "plugins"}})
      if (std::find(c.args.begin(), c.args.end(), opt) == c.args.end())
        argv.insert(argv.end(), {opt, value});
    for (const auto& a : c.args) argv.push_back(fill(a));
    Child daemon(argv, t / "out.log", t / "err.log");
    EXPECT_NE(daemon.wait(), 0) << c.what;
    const std::string err = readFile(t / "err.log");
    EXPECT_NE(err.find(fill(c.named)), std::string::npos) << c.what << ": " << err;
  }
}

}  // namespace
}  // namespace vexad
