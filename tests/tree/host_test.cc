// The plug-in host: loading a directory of libraries, registration rules, and the order
// and threads of init and fini.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ptree.h"
#include "tree_test_util.h"
#include "vexa.h"

namespace vexa {
namespace {

using test::TempDir;

// Reads the file whole, newline included. A file that cannot be opened gives an empty string, so a
// marker that was not written shows up as a failed comparison, not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostTest, LoadsGoodLibrariesAndReportsTheRest) {
  resetTree();
  clearPlugins();
  TempDir dir;
  const std::string plugDir = dir.path() + "/plugins";
  std::filesystem::create_directories(plugDir);
  // The good library sorts between two bad ones, so the load has to go on after a failure both
  // before and after it.
  std::filesystem::copy_file(TREE_TESTPLUGIN_PATH, plugDir + "/b_good.so");
  std::filesystem::copy_file(TREE_NOREGPLUGIN_PATH, plugDir + "/c_noreg.so");
  dir.write("plugins/a_junk.so", "this is not a library\n");
  dir.write("plugins/notes.txt", "ignored: not *.so\n");

  std::vector<std::string> reports;
  // The count is of plug-ins registered, not of files tried: three names end in .so, and one
  // counts. The text file adds neither to the count nor to the reports.
  int n = loadPlugins(plugDir, [&](const std::string& r) { reports.push_back(r); });
  EXPECT_EQ(n, 1);
  // Asserted because the lines below index the vector. The first report is compared by its start
  // alone, since rfind with position 0 matches only there, which leaves the rest of the message
  // open.
  ASSERT_EQ(reports.size(), 2u);
  // Sorted order: the junk file first, then the library that registered nothing.
  EXPECT_EQ(reports[0].rfind(plugDir + "/a_junk.so: cannot load", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1], plugDir + "/c_noreg.so: registered no plug-in, skipped");

  auto list = plugins();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "tree_testplugin");
  EXPECT_EQ(list[0].version, 1);
  EXPECT_EQ(list[0].critical, 0);
  EXPECT_EQ(list[0].library, plugDir + "/b_good.so");

  // init parses the file named in the environment; fini leaves its marker.
  std::string conf = dir.write("unit.conf", "node frutree fru { prop STATE int32 1 }\n");
  setenv("TESTPLUGIN_CONF", conf.c_str(), 1);
  setenv("TESTPLUGIN_INIT_MARKER", (dir.path() + "/init").c_str(), 1);
  setenv("TESTPLUGIN_FINI_MARKER", (dir.path() + "/fini").c_str(), 1);
  // The variables must be set before this call, since init reads its settings from the
  // environment.
  initPlugins();
  EXPECT_EQ(slurp(dir.path() + "/init"), "0\n");
  vexa_nodehdl_t h;
  EXPECT_EQ(ptree_get_node_by_path("/frutree", &h), PTREE_SUCCESS);
  // Init on its own must not run fini; the marker may appear only after finiPlugins.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/fini"));
  finiPlugins();
  EXPECT_EQ(slurp(dir.path() + "/fini"), "fini\n");

  // Loading the directory again registers nothing new (the library is already loaded).
  reports.clear();
  clearPlugins();
  // A directory that cannot be opened is reported through the same callback and gives a count of
  // 0.
  EXPECT_EQ(
      loadPlugins(dir.path() + "/missing", [&](const std::string& r) { reports.push_back(r); }), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind(dir.path() + "/missing: cannot open plug-in directory", 0), 0u);
  unsetenv("TESTPLUGIN_CONF");
  unsetenv("TESTPLUGIN_INIT_MARKER");
  unsetenv("TESTPLUGIN_FINI_MARKER");
}

// In-process plug-ins that record which thread ran their entries, and in what order.
std::mutex gMu;
// Guarded by gMu, because the init entries append from different threads.
std::vector<std::string> gCalls;
// A set drops repeated ids, so its size is the number of distinct threads seen.
std::set<std::thread::id> gInitThreads;

// The entries are plain functions without arguments, so they can record what happened only in
// globals.
void initA() {
  std::lock_guard<std::mutex> l(gMu);
  gCalls.push_back("initA");
  gInitThreads.insert(std::this_thread::get_id());
}
void initB() {
  std::lock_guard<std::mutex> l(gMu);
  gCalls.push_back("initB");
  gInitThreads.insert(std::this_thread::get_id());
}
void finiA() {
  std::lock_guard<std::mutex> l(gMu);
  gCalls.push_back("finiA");
}
void finiB() {
  std::lock_guard<std::mutex> l(gMu);
  gCalls.push_back("finiB");
}

char kNameA[] = "plugin-a";
char kNameB[] = "plugin-b";
char kEmpty[] = "";

TEST(HostTest, RegistrationRules) {
  clearPlugins();
  clearFaults();
  // Each rejected registration below breaks one rule. sameName brings other entries than this one,
  // so the name alone makes it a duplicate.
  vexad_plugin_reg_t good = {VEXAD_PLUGIN_VERSION_1, 1, kNameA, initA, finiA};
  vexad_plugin_reg_t badVersion = {2, 0, kNameB, initB, finiB};
  vexad_plugin_reg_t noName = {VEXAD_PLUGIN_VERSION_1, 0, nullptr, initB, finiB};
  vexad_plugin_reg_t emptyName = {VEXAD_PLUGIN_VERSION_1, 0, kEmpty, initB, finiB};
  vexad_plugin_reg_t noInit = {VEXAD_PLUGIN_VERSION_1, 0, kNameB, nullptr, finiB};
  vexad_plugin_reg_t noFini = {VEXAD_PLUGIN_VERSION_1, 0, kNameB, initB, nullptr};
  vexad_plugin_reg_t sameName = {VEXAD_PLUGIN_VERSION_1, 0, kNameA, initB, finiB};
  // Must come first: sameName is refused only because plugin-a is already there.
  EXPECT_EQ(vexad_plugin_register(&good), PTREE_SUCCESS);
  for (vexad_plugin_reg_t* r : {static_cast<vexad_plugin_reg_t*>(nullptr), &badVersion, &noName,
                                &emptyName, &noInit, &noFini, &sameName})
    EXPECT_EQ(vexad_plugin_register(r), PTREE_EREGISTER);
  vexad_plugin_reg_t b = {VEXAD_PLUGIN_VERSION_1, 0, kNameB, initB, finiB};
  // Skip 0 and count 1 make the first call for plugin-b fail and let the second through. That the
  // same struct is then accepted shows that neither the injected failure nor the earlier refusals
  // left the name taken.
  injectFault({Op::Register, PTREE_EREGISTER, 0, 1, "plugin-b"});
  EXPECT_EQ(vexad_plugin_register(&b), PTREE_EREGISTER);
  EXPECT_EQ(vexad_plugin_register(&b), PTREE_SUCCESS);
  auto list = plugins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "plugin-a");
  EXPECT_EQ(list[0].critical, 1);
  EXPECT_EQ(list[0].library, "");  // registered in-process
  EXPECT_EQ(list[1].name, "plugin-b");
}

TEST(HostTest, InitOnOwnThreadsFiniInReverse) {
  clearPlugins();
  gCalls.clear();
  gInitThreads.clear();
  vexad_plugin_reg_t a = {VEXAD_PLUGIN_VERSION_1, 0, kNameA, initA, finiA};
  vexad_plugin_reg_t b = {VEXAD_PLUGIN_VERSION_1, 0, kNameB, initB, finiB};
  ASSERT_EQ(vexad_plugin_register(&a), PTREE_SUCCESS);
  ASSERT_EQ(vexad_plugin_register(&b), PTREE_SUCCESS);
  initPlugins();
  {
    std::lock_guard<std::mutex> l(gMu);
    // Both entries have finished by the time initPlugins returns. Only the number of calls is
    // checked, as separate threads may record in either order.
    EXPECT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gInitThreads.size(), 2u);
    EXPECT_EQ(gInitThreads.count(std::this_thread::get_id()), 0u);
    // Emptied so that the comparison below sees fini calls alone.
    gCalls.clear();
  }
  finiPlugins();
  EXPECT_EQ(gCalls, (std::vector<std::string>{"finiB", "finiA"}));
  // The list of plug-ins outlives the test, so it is left empty for the next one.
  clearPlugins();
}

}  // namespace
}  // namespace vexa
