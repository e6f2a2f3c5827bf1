// Node and property operations of ptree.h on the real tree: handle lifetime, detach and
// destroy, size checks, fault injection, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ptree.h"
#include "tree_test_util.h"
#include "vexa.h"

namespace vexa {
namespace {

using test::handleOf;
using test::renderTree;
using test::rootHandle;
using test::TempDir;

// Each test starts from a reset tree that holds just the root, and writes its files to its own
// temporary directory.
class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTree();
    setSysroot("/");
  }
  // An under of 0 stands for the root, which works because 0 is not a valid handle. The assertion
  // returns from this helper only, so after a failed parse the calling test still runs on.
  void load(const std::string& text, vexa_nodehdl_t under = 0) {
    // The counter gives each load a new file name, n0.conf and then n1.conf, so a second load does
    // not overwrite the first.
    std::string path = dir_.write("n" + std::to_string(files_++) + ".conf", text);
    ASSERT_EQ(vexad_pluginutil_parse_config_file(under ? under : rootHandle(), path.c_str()),
              PTREE_SUCCESS)
        << lastParseError();
  }

  TempDir dir_;
  int files_ = 0;
};

// Four nodes, so five live ones with the root. Tests depend on the details: SB0 starts with STATE
// 0 while dimm0 has 1, and Label takes 4 bytes with its NUL.
const char* kUnit =
    "node frutree fru {\n"
    "  node exb0 loc {\n"
    "    prop STATE int32 1\n"
    "    node SB0 board {\n"
    "      prop STATE int32 0\n"
    "      prop ContainerInfo uint32 0x05000001\n"
    "      prop Label string \"SB0\"\n"
    "      node dimm0 dimm { prop STATE int32 1 }\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST_F(NodesTest, LookupAndProperties) {
  load(kUnit);
  vexa_nodehdl_t sb = handleOf("/frutree/exb0/SB0");
  std::uint32_t info = 0;
  EXPECT_EQ(ptree_get_propval_by_name(sb, "ContainerInfo", &info, 4), PTREE_SUCCESS);
  EXPECT_EQ(info, 0x05000001u);
  std::int32_t one = 1;
  EXPECT_EQ(ptree_update_propval_by_name(sb, "STATE", &one, 4), PTREE_SUCCESS);
  // Starts at a value the property never holds, so a read that reports success without writing is
  // caught.
  std::int32_t state = -1;
  EXPECT_EQ(ptree_get_propval_by_name(sb, "STATE", &state, 4), PTREE_SUCCESS);
  EXPECT_EQ(state, 1);
  char label[4] = {};
  EXPECT_EQ(ptree_get_propval_by_name(sb, "Label", label, 4), PTREE_SUCCESS);
  EXPECT_STREQ(label, "SB0");
  // The new text has the same length as the old one, because an update cannot change the size of a
  // string property.
  EXPECT_EQ(ptree_update_propval_by_name(sb, "Label", "SB9", 4), PTREE_SUCCESS);
  EXPECT_EQ(ptree_get_propval_by_name(sb, "Label", label, 4), PTREE_SUCCESS);
  EXPECT_STREQ(label, "SB9");

  EXPECT_EQ(handleOf("/"), rootHandle());
  // A missing component gives the same code whether it is the last one or further up. PTREE_EINVAL
  // is kept for paths that do not begin with a slash.
  const struct {
    const char* path;
    int rc;
  } lookups[] = {
      {"/frutree/exb0/SB0/dimm0", PTREE_SUCCESS},
      {"/frutree/exb1", PTREE_ENODE_NOT_FOUND},  // no such node: the code callers test for
      {"/frutree/exb0/SB0/x/y", PTREE_ENODE_NOT_FOUND},
      {"/frutree//exb0", PTREE_ENODE_NOT_FOUND},  // an empty component names nothing
      {"/frutree/", PTREE_ENODE_NOT_FOUND},
      {"frutree", PTREE_EINVAL},  // not absolute
      {"", PTREE_EINVAL},
  };
  for (const auto& l : lookups) {
    // A value that is not a handle from this tree, so a write to the out-parameter on failure can
    // be seen.
    vexa_nodehdl_t h = 77;
    EXPECT_EQ(ptree_get_node_by_path(l.path, &h), l.rc) << l.path;
    if (l.rc != PTREE_SUCCESS) {
      EXPECT_EQ(h, 77u) << "out-parameter touched on failure";
    }
  }
  vexa_nodehdl_t h;
  EXPECT_EQ(ptree_get_node_by_path(nullptr, &h), PTREE_EINVAL);
  EXPECT_EQ(ptree_get_node_by_path("/", nullptr), PTREE_EINVAL);
  EXPECT_EQ(ptree_get_root(nullptr), PTREE_EINVAL);
}

TEST_F(NodesTest, SizeAndArgumentChecks) {
  load(kUnit);
  vexa_nodehdl_t sb = handleOf("/frutree/exb0/SB0");
  // Sizes must match exactly: a buffer of 8 bytes is refused for a 4-byte integer just as one of 2
  // is. A size of zero is an invalid argument, not a mismatch, even though STATE exists.
  const struct {
    const char* what;
    const char* prop;
    std::size_t size;
    int rc;
  } cases[] = {
      {"int too small", "STATE", 2, PTREE_ESIZE},
      {"int too large", "STATE", 8, PTREE_ESIZE},
      {"uint too small", "ContainerInfo", 3, PTREE_ESIZE},
      {"string without its NUL", "Label", 3, PTREE_ESIZE},
      {"string too large", "Label", 8, PTREE_ESIZE},
      {"no such property", "Nope", 4, PTREE_EPROP_NOT_FOUND},
      {"empty name", "", 4, PTREE_EINVAL},
      {"zero size", "STATE", 0, PTREE_EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As large as the biggest size in the table, so the check of the fill pattern covers the whole
    // range a call could have written.
    unsigned char buf[8];
    std::memset(buf, 0xAB, sizeof buf);
    EXPECT_EQ(ptree_get_propval_by_name(sb, c.prop, buf, c.size), c.rc);
    for (unsigned char b : buf) EXPECT_EQ(b, 0xAB) << "buffer touched on failure";
    // The bytes are a proper NUL-terminated text, so with size 8 the refusal for Label comes from
    // the size and not from the content.
    unsigned char val[8] = {'x', 'y', 'z', 0, 0, 0, 0, 0};
    EXPECT_EQ(ptree_update_propval_by_name(sb, c.prop, val, c.size), c.rc);
  }
  EXPECT_EQ(ptree_get_propval_by_name(sb, nullptr, nullptr, 4), PTREE_EINVAL);
  // A string keeps its size; a text that does not fill it exactly is refused.
  EXPECT_EQ(ptree_update_propval_by_name(sb, "Label", "AB\0\0", 4), PTREE_EINVAL);
  // Four characters fill the property but leave no room for the NUL, while the text above ends one
  // byte too early. Only three characters and a NUL fit.
  EXPECT_EQ(ptree_update_propval_by_name(sb, "Label", "ABCD", 4), PTREE_EINVAL);
  // The values are still those from the file, so none of the refused updates took effect.
  // ContainerInfo is printed in decimal: 0x05000001 is 83886081.
  EXPECT_EQ(renderTree(),
            "frutree(fru){exb0(loc)[STATE=i1]{SB0(board)[STATE=i0,ContainerInfo=u83886081,"
            "Label=s'SB0']{dimm0(dimm)[STATE=i1]}}}");
}

TEST_F(NodesTest, DeleteThenReadThenDestroy) {
  load(kUnit);
  // The handles are taken while the nodes are attached, as their paths stop resolving after the
  // delete.
  vexa_nodehdl_t loc = handleOf("/frutree/exb0");
  vexa_nodehdl_t sb = handleOf("/frutree/exb0/SB0");
  vexa_nodehdl_t dimm = handleOf("/frutree/exb0/SB0/dimm0");
  const std::size_t live = liveNodeCount();

  EXPECT_EQ(ptree_destroy_node(sb), PTREE_EATTACHED);  // still in the tree: refused
  EXPECT_EQ(liveNodeCount(), live);
  // Delete only unlinks the sub-tree; destroy frees it. They must run in that order, and a second
  // delete is told that the node is already detached.
  EXPECT_EQ(ptree_delete_node(sb), PTREE_SUCCESS);
  EXPECT_EQ(ptree_delete_node(sb), PTREE_EDETACHED);
  vexa_nodehdl_t h;
  EXPECT_EQ(ptree_get_node_by_path("/frutree/exb0/SB0", &h), PTREE_ENODE_NOT_FOUND);
  EXPECT_EQ(ptree_get_node_by_path("/frutree/exb0/SB0/dimm0", &h), PTREE_ENODE_NOT_FOUND);

  // Detached, every handle of the sub-tree is still readable, and writable.
  std::uint32_t info = 0;
  EXPECT_EQ(ptree_get_propval_by_name(sb, "ContainerInfo", &info, 4), PTREE_SUCCESS);
  EXPECT_EQ(info, 0x05000001u);
  std::int32_t state = 0;
  EXPECT_EQ(ptree_get_propval_by_name(dimm, "STATE", &state, 4), PTREE_SUCCESS);
  EXPECT_EQ(state, 1);
  NodeView v;
  // A detached node has no path, and its children count as detached too although only their parent
  // was deleted.
  ASSERT_EQ(snapshotHandle(sb, v), PTREE_SUCCESS);
  EXPECT_FALSE(v.attached);
  EXPECT_EQ(v.path, "");
  ASSERT_EQ(v.children.size(), 1u);
  EXPECT_FALSE(v.children[0].attached);
  // A detached node cannot receive a file, and its name is free again in the tree.
  std::string f = dir_.write("again.conf", "node SB0 board { node x c {} }\n");
  // The same file is refused here and accepted under exb0 on the next line, so the target decides
  // and not the content.
  EXPECT_EQ(vexad_pluginutil_parse_config_file(sb, f.c_str()), PTREE_EDETACHED);
  EXPECT_EQ(vexad_pluginutil_parse_config_file(loc, f.c_str()), PTREE_SUCCESS);
  // The file adds SB0 and x while the detached SB0 and dimm0 still count: 5 + 2 = 7. Destroying
  // the old pair below brings the count back to 5.
  EXPECT_EQ(liveNodeCount(), live + 2);

  EXPECT_EQ(ptree_destroy_node(sb), PTREE_SUCCESS);
  EXPECT_EQ(liveNodeCount(), live);
  // Destroying SB0 took dimm0 with it, so both handles are now stale, which is a different result
  // from merely detached.
  for (vexa_nodehdl_t gone : {sb, dimm}) {
    EXPECT_EQ(ptree_get_propval_by_name(gone, "STATE", &state, 4), PTREE_ESTALE_HANDLE);
    EXPECT_EQ(ptree_destroy_node(gone), PTREE_ESTALE_HANDLE);
    EXPECT_EQ(snapshotHandle(gone, v), PTREE_ESTALE_HANDLE);
  }
  // The new SB0 is another node with another handle.
  EXPECT_NE(handleOf("/frutree/exb0/SB0"), sb);
  // The root cannot be detached; this is an invalid argument and not a question of state.
  EXPECT_EQ(ptree_delete_node(rootHandle()), PTREE_EINVAL);
}

TEST_F(NodesTest, DestroyInsideADetachedSubtree) {
  load(kUnit);
  vexa_nodehdl_t sb = handleOf("/frutree/exb0/SB0");
  vexa_nodehdl_t dimm = handleOf("/frutree/exb0/SB0/dimm0");
  ASSERT_EQ(ptree_delete_node(sb), PTREE_SUCCESS);
  // dimm0 was never deleted itself. Lying inside a detached sub-tree is enough for destroy to
  // accept it.
  ASSERT_EQ(ptree_destroy_node(dimm), PTREE_SUCCESS);
  NodeView v;
  ASSERT_EQ(snapshotHandle(sb, v), PTREE_SUCCESS);
  EXPECT_TRUE(v.children.empty()) << "the destroyed child must leave its detached parent";
  // Works only if the parent has let go of the child, which no longer exists.
  EXPECT_EQ(ptree_destroy_node(sb), PTREE_SUCCESS);
}

TEST_F(NodesTest, StaleAndMadeUpHandles) {
  load(kUnit);
  vexa_nodehdl_t sb = handleOf("/frutree/exb0/SB0");
  const vexa_nodehdl_t oldRoot = rootHandle();
  resetTree();
  std::int32_t v = 0;
  // Zero, two handles from before the reset, and two numbers that were never handed out: they all
  // get the same answer, so a caller cannot tell an old handle from an invented one.
  for (vexa_nodehdl_t bad :
       {vexa_nodehdl_t{0}, sb, oldRoot, ~vexa_nodehdl_t{0}, vexa_nodehdl_t{0x123456789abcdef}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ptree_get_propval_by_name(bad, "STATE", &v, 4), PTREE_ESTALE_HANDLE);
    EXPECT_EQ(ptree_update_propval_by_name(bad, "STATE", &v, 4), PTREE_ESTALE_HANDLE);
    EXPECT_EQ(ptree_delete_node(bad), PTREE_ESTALE_HANDLE);
    EXPECT_EQ(ptree_destroy_node(bad), PTREE_ESTALE_HANDLE);
  }
  // Handles are never reused, not even across a reset.
  EXPECT_GT(rootHandle(), sb);
  load(kUnit);
  EXPECT_GT(handleOf("/frutree/exb0/SB0"), sb);
  // The root and the four nodes of kUnit. The nodes from before the reset are no longer counted.
  EXPECT_EQ(liveNodeCount(), 5u);
}

TEST_F(NodesTest, InjectedFaultsFailBeforeAnyEffect) {
  load(kUnit);
  vexa_nodehdl_t sb = handleOf("/frutree/exb0/SB0");
  std::int32_t one = 1;

  // skip 1, count 2, only for "STATE": call 1 passes, calls 2 and 3 fail, then it is spent.
  injectFault({Op::UpdatePropval, 99, 1, 2, "STATE"});
  // Another property does not match the fault and must not use up its skip; otherwise the next
  // call, the first for STATE, would already fail.
  EXPECT_EQ(ptree_update_propval_by_name(sb, "ContainerInfo", &one, 4), PTREE_SUCCESS);
  EXPECT_EQ(ptree_update_propval_by_name(sb, "STATE", &one, 4), PTREE_SUCCESS);
  std::int32_t zero = 0;
  // 99 comes back unchanged, so a test may inject a code of its own choosing.
  EXPECT_EQ(ptree_update_propval_by_name(sb, "STATE", &zero, 4), 99);
  EXPECT_EQ(ptree_update_propval_by_name(sb, "STATE", &zero, 4), 99);
  std::int32_t state = -1;
  EXPECT_EQ(ptree_get_propval_by_name(sb, "STATE", &state, 4), PTREE_SUCCESS);
  EXPECT_EQ(state, 1) << "a failed update must change nothing";
  // Both failures are used up, so the same call now goes through.
  EXPECT_EQ(ptree_update_propval_by_name(sb, "STATE", &zero, 4), PTREE_SUCCESS);

  // The text is compared with the whole path: the lookup of /frutree/exb0 succeeds although it is
  // the beginning of this one.
  injectFault({Op::GetNodeByPath, PTREE_ENODE_NOT_FOUND, 0, 1, "/frutree/exb0/SB0"});
  vexa_nodehdl_t h = 5;
  EXPECT_EQ(ptree_get_node_by_path("/frutree/exb0", &h), PTREE_SUCCESS);
  h = 5;
  EXPECT_EQ(ptree_get_node_by_path("/frutree/exb0/SB0", &h), PTREE_ENODE_NOT_FOUND);
  EXPECT_EQ(h, 5u);

  injectFault({Op::DeleteNode, 42, 0, 1, ""});
  EXPECT_EQ(ptree_delete_node(sb), 42);
  EXPECT_EQ(handleOf("/frutree/exb0/SB0"), sb) << "a failed delete must leave the node in place";
  // The fault had a count of 1, so the repeated delete works. It is needed here because destroy
  // accepts only detached nodes.
  ASSERT_EQ(ptree_delete_node(sb), PTREE_SUCCESS);
  injectFault({Op::DestroyNode, 43, 0, 1, ""});
  EXPECT_EQ(ptree_destroy_node(sb), 43);
  // The handle still reads after the failed destroy, so the node was not freed.
  EXPECT_EQ(ptree_get_propval_by_name(sb, "STATE", &state, 4), PTREE_SUCCESS);

  std::string f = dir_.write("x.conf", "node x c {}\n");
  injectFault({Op::ParseConfigFile, PTREE_EPARSE, 0, 1, f});
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), f.c_str()), PTREE_EPARSE);
  // The absence of x shows that the parse failed before it added anything.
  EXPECT_EQ(ptree_get_node_by_path("/x", &h), PTREE_ENODE_NOT_FOUND);

  injectFault({Op::GetRoot, PTREE_FAILURE, 0, 3, ""});
  // Three failures were armed and none used. A plain success afterwards shows that clearing drops
  // what was still pending.
  clearFaults();
  EXPECT_EQ(ptree_get_root(&h), PTREE_SUCCESS);
}

// Many threads look up, read, update, delete and destroy at once: every call gets a
// valid result code, no update is lost, and the node count adds up.
TEST_F(NodesTest, ConcurrentOperations) {
  // Each thread changes only its own location and units, so results there are fixed and checked
  // strictly. Only reads of a neighbour's units can race.
  constexpr int kThreads = 8;
  constexpr int kUnitsPerThread = 40;
  std::string text = "node frutree fru {\n";
  for (int t = 0; t < kThreads; ++t) {
    text += " node t" + std::to_string(t) + " loc {\n  prop STATE int32 0\n";
    for (int u = 0; u < kUnitsPerThread; ++u)
      text += "  node u" + std::to_string(u) +
              " unit { prop STATE int32 0 node sub c { prop STATE int32 0 } }\n";
    text += " }\n";
  }
  text += "}\n";
  load(text);
  // With the root and frutree, each of the 8 locations adds itself and 40 units of two nodes: 2 +
  // 8 * 81 = 650.
  const std::size_t live = liveNodeCount();

  std::atomic<bool> failed{false};
  // The flag is only ever set, so one bad result in any thread is still visible after the joins.
  auto check = [&](bool ok) {
    if (!ok) failed = true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string loc = "/frutree/t" + std::to_string(t);
      vexa_nodehdl_t locH = 0;
      check(ptree_get_node_by_path(loc.c_str(), &locH) == PTREE_SUCCESS);
      for (int u = 0; u < kUnitsPerThread; ++u) {
        const std::string unit = loc + "/u" + std::to_string(u);
        vexa_nodehdl_t h = 0;
        check(ptree_get_node_by_path(unit.c_str(), &h) == PTREE_SUCCESS);
        std::int32_t v = u;
        check(ptree_update_propval_by_name(h, "STATE", &v, 4) == PTREE_SUCCESS);
        check(ptree_update_propval_by_name(locH, "STATE", &v, 4) == PTREE_SUCCESS);
        // Read a neighbour's unit, which that thread may be destroying right now.
        const std::string other =
            "/frutree/t" + std::to_string((t + 1) % kThreads) + "/u" + std::to_string(u) + "/sub";
        vexa_nodehdl_t o = 0;
        int rc = ptree_get_node_by_path(other.c_str(), &o);
        check(rc == PTREE_SUCCESS || rc == PTREE_ENODE_NOT_FOUND);
        // The neighbour may destroy the unit between the lookup and this read, so a stale handle
        // is allowed. A unit that is only detached still reads normally.
        if (rc == PTREE_SUCCESS) {
          std::int32_t s;
          rc = ptree_get_propval_by_name(o, "STATE", &s, 4);
          check(rc == PTREE_SUCCESS || rc == PTREE_ESTALE_HANDLE);
        }
        NodeView snap;
        // The frutree node itself is never deleted, so this must succeed even while units below it
        // are going away.
        check(snapshot("/frutree", snap, 1) == PTREE_SUCCESS);
        if (u % 2 == 0) {
          // Even units go: detached, read through the handle, destroyed.
          check(ptree_delete_node(h) == PTREE_SUCCESS);
          std::int32_t back = -1;
          // The handle must still give the value written above, not the 0 from the file: detaching
          // keeps the properties.
          check(ptree_get_propval_by_name(h, "STATE", &back, 4) == PTREE_SUCCESS && back == u);
          check(ptree_destroy_node(h) == PTREE_SUCCESS);
          check(ptree_get_propval_by_name(h, "STATE", &back, 4) == PTREE_ESTALE_HANDLE);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  // Each thread destroys its 20 even units together with their sub nodes: 650 - 8 * 20 * 2 = 330.
  EXPECT_EQ(liveNodeCount(), live - kThreads * (kUnitsPerThread / 2) * 2);
  for (int t = 0; t < kThreads; ++t) {
    // Unit 1 is odd and so survives. Its owner wrote the unit number, so reading 1 instead of the
    // initial 0 shows that the update was kept.
    vexa_nodehdl_t h = handleOf("/frutree/t" + std::to_string(t) + "/u1");
    std::int32_t v = -1;
    EXPECT_EQ(ptree_get_propval_by_name(h, "STATE", &v, 4), PTREE_SUCCESS);
    EXPECT_EQ(v, 1);
  }
}

// Parses and lookups racing: a reader sees a file's nodes either all or not at all.
TEST_F(NodesTest, ConcurrentParsesAreAtomicToReaders) {
  constexpr int kFiles = 20;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(
        dir_.write("f" + std::to_string(i) + ".conf",
                   "node a" + std::to_string(i) + " c {}\nnode b" + std::to_string(i) + " c {}\n"));
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    while (!done) {
      for (int i = 0; i < kFiles; ++i) {
        // Both names are looked for in one snapshot. Two separate lookups could fall on either
        // side of a parse and report a split that never existed.
        NodeView root;
        if (snapshot("/", root) != PTREE_SUCCESS) torn = true;
        bool a = false, b = false;
        for (const NodeView& c : root.children) {
          // The full name is compared, so a10 is not taken for a1.
          if (c.name == "a" + std::to_string(i)) a = true;
          if (c.name == "b" + std::to_string(i)) b = true;
        }
        if (a != b) torn = true;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Steps of 4 share the files out without overlap: writer 0 takes 0, 4, 8, 12 and 16, so each
      // file is parsed once.
      for (int i = w; i < kFiles; i += 4)
        EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), files[i].c_str()),
                  PTREE_SUCCESS);
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps watching for as long as files are
  // being parsed. The reader is joined before its flags are checked.
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  // The root and two nodes from each of the 20 files make 41, so parallel parses under the same
  // parent lost nothing.
  EXPECT_EQ(liveNodeCount(), 1u + 2 * kFiles);
}

}  // namespace
}  // namespace vexa
