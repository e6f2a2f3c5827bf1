// The kept parses of configuration files: a kept parse builds the same tree as a fresh
// one, and every way a file can change (rewritten in place, times set back, replaced by
// rename, removed, a symbolic link moved) is noticed at the next use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "config_cache.h"
#include "ptree.h"
#include "tree_test_util.h"
#include "vexa.h"

namespace vexa {
namespace {

using test::handleOf;
using test::renderTree;
using test::rootHandle;
using test::TempDir;

struct timespec stat_ctime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ctim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets the file's modification time an hour back, so that a later write always moves
// it, whatever the granularity of file times.
void ageModificationTime(const std::string& path) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTree();
    setSysroot("/");
    clearConfigCache();
    // Files written by the test are kept at once; the settle time has a test of its own.
    setConfigSettleTime(std::chrono::nanoseconds(0));
  }
  void TearDown() override {
    setConfigSettleTime(kConfigSettleTime);
    clearConfigCache();
  }

  // Parses `path` below a fresh top-level node `under`; the result code.
  int parseUnder(const std::string& under, const std::string& path) {
    std::string top = dir_.write("top-" + under + ".conf", "node " + under + " c {}\n");
    // The helper files must not count in the statistics the tests check.
    int rc = vexad_pluginutil_parse_config_file(rootHandle(), top.c_str());
    EXPECT_EQ(rc, PTREE_SUCCESS) << lastParseError();
    base_ = configCacheStats();
    return vexad_pluginutil_parse_config_file(handleOf("/" + under), path.c_str());
  }
  std::uint64_t hits() { return configCacheStats().hits - base_.hits; }
  std::uint64_t reads() { return configCacheStats().reads - base_.reads; }

  // The sub-tree the file built below `under`, rendered.
  std::string built(const std::string& under) {
    NodeView v;
    EXPECT_EQ(snapshot("/" + under, v), PTREE_SUCCESS);
    return test::render(v);
  }

  TempDir dir_{"config-cache"};
  ConfigCacheStats base_;
};

const char* const kUnit =
    "node cpu fru {\n"
    "  prop STATE int32 0\n"
    "  prop ContainerInfo uint32 0x05000100\n"
    "  node ecache0 location { node ecache fru { prop Label string \"E-cache 0\" } }\n"
    "  node dimm0 location { prop STATE int32 -1 }\n"
    "}\n";

TEST_F(ConfigCacheTest, KeptParseBuildsTheSameTreeAsAFreshOne) {
  std::string path = dir_.write("unit.conf", kUnit);
  ASSERT_EQ(parseUnder("a", path), PTREE_SUCCESS) << lastParseError();
  EXPECT_EQ(reads(), 1u);
  ASSERT_EQ(parseUnder("b", path), PTREE_SUCCESS) << lastParseError();
  EXPECT_EQ(hits(), 1u);
  EXPECT_EQ(reads(), 0u);
  clearConfigCache();
  ASSERT_EQ(parseUnder("c", path), PTREE_SUCCESS) << lastParseError();
  EXPECT_EQ(reads(), 1u);

  const std::string expected =
      "(c){cpu(fru)[STATE=i0,ContainerInfo=u83886336]{ecache0(location){ecache(fru)[Label=s'E-"
      "cache 0']} dimm0(location)[STATE=i-1]}}";
  EXPECT_EQ(built("a"), "a" + expected);
  EXPECT_EQ(built("b"), "b" + expected);
  EXPECT_EQ(built("c"), "c" + expected);
  // A copy, not shared nodes: each sub-tree has handles of its own, and a change to one
  // leaves the other (and the kept parse) as it was.
  EXPECT_NE(handleOf("/a/cpu"), handleOf("/b/cpu"));
  const std::int32_t one = 1;
  ASSERT_EQ(ptree_update_propval_by_name(handleOf("/a/cpu"), "STATE", &one, 4), PTREE_SUCCESS);
  ASSERT_EQ(parseUnder("d", path), PTREE_SUCCESS);
  EXPECT_EQ(built("d"), "d" + expected);
  EXPECT_EQ(built("b"), "b" + expected);

  // A kept parse attaches atomically like a fresh one: the collision is reported with
  // the file, the line and the node, and nothing is added.
  const std::size_t live = liveNodeCount();
  EXPECT_EQ(vexad_pluginutil_parse_config_file(handleOf("/a"), path.c_str()), PTREE_EPARSE);
  EXPECT_EQ(lastParseError(), path + ":1: node \"cpu\" already exists under /a");
  EXPECT_EQ(liveNodeCount(), live);
}

struct Change {
  const char* what;
  // Turns the file at `path` (kept in the cache) into a version holding `text`.
  std::function<void(const TempDir& dir, const std::string& path, const std::string& text)> make;
};

TEST_F(ConfigCacheTest, EveryKindOfChangeIsSeenAtTheNextUse) {
  // Versions of the same size, so that only the stamp's other fields can tell them apart.
  const std::string v1 = "node one c { prop STATE int32 1 }\n";
  const std::string v2 = "node two c { prop STATE int32 2 }\n";
  const Change changes[] = {
      // The same inode and size; the write moves the modification time.
      {"rewritten in place",
       [](const TempDir&, const std::string& p, const std::string& t) {
         ASSERT_TRUE(std::ofstream(p, std::ios::binary | std::ios::trunc) << t);
       }},
      // Rewritten, then its modification time put back as it was (as tar or cp -p
      // would): only the status-change time differs. Written again until that time
      // has moved on from the kept version's, since it is kept to a clock tick.
      {"rewritten, times put back",
       [](const TempDir&, const std::string& p, const std::string& t) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         do {
           ASSERT_TRUE(std::ofstream(p, std::ios::binary | std::ios::trunc) << t);
           struct timespec times[2] = {before.st_atim, before.st_mtim};
           ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         } while (sameTime(stat_ctime(p), before.st_ctim));
       }},
      // A new file renamed over the old one: a new inode, with the old times.
      {"replaced by rename",
       [](const TempDir& d, const std::string& p, const std::string& t) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::string fresh = d.write("fresh.tmp", t);
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
         ASSERT_EQ(std::rename(fresh.c_str(), p.c_str()), 0);
       }},
      // Removed, then written anew.
      {"removed and written again",
       [](const TempDir& d, const std::string& p, const std::string& t) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         d.write(std::filesystem::path(p).filename().string(), t);
       }},
  };
  int round = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string name = "file" + std::to_string(round) + ".conf";
    std::string path = dir_.write(name, v1);
    ageModificationTime(path);
    const std::string p = "p" + std::to_string(round++);
    ASSERT_EQ(parseUnder(p + "a", path), PTREE_SUCCESS) << lastParseError();
    ASSERT_EQ(parseUnder(p + "b", path), PTREE_SUCCESS);
    ASSERT_EQ(hits(), 1u) << "the unchanged file is not served from the kept parse";

    c.make(dir_, path, v2);
    ASSERT_EQ(parseUnder(p + "c", path), PTREE_SUCCESS) << lastParseError();
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(built(p + "c"), p + "c(c){two(c)[STATE=i2]}");
    // The new version is kept in turn.
    ageModificationTime(path);
    ASSERT_EQ(parseUnder(p + "d", path), PTREE_SUCCESS);
    ASSERT_EQ(parseUnder(p + "e", path), PTREE_SUCCESS);
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(built(p + "e"), p + "e(c){two(c)[STATE=i2]}");
  }
}

TEST_F(ConfigCacheTest, RemovedOrBrokenFileFailsAsAFreshReadWould) {
  std::string path = dir_.write("unit.conf", kUnit);
  ASSERT_EQ(parseUnder("a", path), PTREE_SUCCESS);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const std::size_t live = liveNodeCount();
  EXPECT_EQ(parseUnder("b", path), PTREE_EPARSE);
  EXPECT_EQ(lastParseError().rfind(path + ": cannot open " + path + ": No such file", 0), 0u)
      << lastParseError();
  EXPECT_EQ(hits(), 0u);
  EXPECT_EQ(liveNodeCount(), live + 1);  // only the helper's top node

  // Broken on line 2, then mended: the error names file and line, nothing is attached,
  // and the mended file is read afresh.
  dir_.write("unit.conf", "node cpu fru {\n  prop STATE int64 0\n}\n");
  EXPECT_EQ(parseUnder("c", path), PTREE_EPARSE);
  EXPECT_EQ(lastParseError(),
            path + ":2: unknown type \"int64\" of property \"STATE\" (int32, uint32 or string)");
  EXPECT_EQ(built("c"), "c(c)");
  dir_.write("unit.conf", kUnit);
  ASSERT_EQ(parseUnder("d", path), PTREE_SUCCESS);
  EXPECT_EQ(reads(), 1u);
}

TEST_F(ConfigCacheTest, SymbolicLinkMovedToAnotherFile) {
  std::string a = dir_.write("a.conf", "node fromA c {}\n");
  std::string b = dir_.write("b.conf", "node fromB c {}\n");
  std::string link = dir_.path() + "/unit.conf";
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  ASSERT_EQ(parseUnder("x", link), PTREE_SUCCESS);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(b.c_str(), link.c_str()), 0);
  ASSERT_EQ(parseUnder("y", link), PTREE_SUCCESS);
  EXPECT_EQ(built("y"), "y(c){fromB(c)}");
}

TEST_F(ConfigCacheTest, RecentlyChangedFileIsNeverKept) {
  setConfigSettleTime(kConfigSettleTime);
  // Two versions of the same size written back to back, well within one tick of the
  // file-time clock: only not keeping the first version tells them apart.
  std::string path = dir_.write("unit.conf", "node one c {}\n");
  ASSERT_EQ(parseUnder("a", path), PTREE_SUCCESS);
  dir_.write("unit.conf", "node two c {}\n");
  ASSERT_EQ(parseUnder("b", path), PTREE_SUCCESS);
  EXPECT_EQ(built("b"), "b(c){two(c)}");
  EXPECT_EQ(hits(), 0u);
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(configCacheStats().files, 0u);
}

TEST_F(ConfigCacheTest, KeepsAtMostItsBoundOfFiles) {
  vexa_nodehdl_t root = rootHandle();
  for (std::size_t i = 0; i < kMaxCachedConfigFiles + 20; ++i) {
    std::string path =
        dir_.write("f" + std::to_string(i) + ".conf", "node n" + std::to_string(i) + " c {}\n");
    ASSERT_EQ(vexad_pluginutil_parse_config_file(root, path.c_str()), PTREE_SUCCESS);
    ASSERT_LE(configCacheStats().files, kMaxCachedConfigFiles);
  }
  EXPECT_EQ(configCacheStats().files, kMaxCachedConfigFiles);
  // The most recently used file is still kept; the first one was dropped.
  base_ = configCacheStats();
  std::string last = dir_ / ("f" + std::to_string(kMaxCachedConfigFiles + 19) + ".conf");
  vexa_nodehdl_t under = 0;
  ASSERT_EQ(ptree_get_node_by_path("/n0", &under), PTREE_SUCCESS);
  ASSERT_EQ(vexad_pluginutil_parse_config_file(under, last.c_str()), PTREE_SUCCESS);
  EXPECT_EQ(hits(), 1u);
  ASSERT_EQ(vexad_pluginutil_parse_config_file(under, (dir_ / "f0.conf").c_str()), PTREE_SUCCESS);
  EXPECT_EQ(reads(), 1u);
}

}  // namespace
}  // namespace vexa
