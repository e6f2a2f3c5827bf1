// The tree's text written node by node as the walk goes, against the whole document it
// replaced: the same bytes for every tree (the default machine after its rebuild, and
// names and values of any bytes), the same replies through vexad's door, and a client
// that stops reading its reply holds no lock of the tree.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DoorIo.h"
#include "DoorWire.h"
#include "door.h"
#include "doornames.h"
#include "harness.h"
#include "ptree.h"
#include "treejson.h"
#include "vexa.h"
#include "vexadproto.h"
#include "vexadservice.h"

namespace vexad {
namespace {

using tmv::door::Value;

// What the service served before it wrote as it walked: the tree copied, then its whole
// document serialised.
std::string wholeText(const std::string& path, int depth) {
  vexa::NodeView view;
  EXPECT_EQ(vexa::snapshot(path, view, depth), 0) << path;
  return toWire(nodeToJson(view, /* withChildren = */ true));
}

// The writer's text, its chunks checked to be of `chunkBytes` but the last.
std::string walkedText(const std::string& path, int depth, std::size_t chunkBytes) {
  TreeJsonWriter writer(chunkBytes, MAX_SNAPSHOT_BYTES);
  EXPECT_EQ(vexa::visit(path, writer, depth), 0) << path;
  EXPECT_TRUE(writer.kept());
  const std::vector<std::string> chunks = writer.takeChunks();
  std::string text;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(chunks[i].size(), chunkBytes) << "chunk " << i;
    }
    EXPECT_FALSE(chunks[i].empty()) << "chunk " << i;
    text += chunks[i];
  }
  EXPECT_EQ(text.size(), writer.bytes());
  return text;
}

// The default machine's tree, learned by the real plug-in from the in-process simulator,
// and vexad's client door serving it in this process.
class TreeTextTest : public fruevent_test::PluginHarness {
 protected:
  void SetUp() override {
    PluginHarness::SetUp();
    ASSERT_EQ(0, startSimulator());
    initPlugin();
    waitForRebuild();
    drain();
    ASSERT_GT(vexa::liveNodeCount(), 1000u);
    ASSERT_EQ(server_.registerObj(&service_, 0), 0);
    ASSERT_EQ(server_.doorCreate(VEXAD_DOOR, 0), 0);
  }
  void TearDown() override {
    service_.shutdown();
    server_.shutdown();
    PluginHarness::TearDown();
  }

  VexadService service_;
  DoorServer server_{0};
};

TEST_F(TreeTextTest, WrittenAsWalkedItIsTheWholeDocumentByteForByte) {
  struct Case {
    std::string path;
    int depth;
  };
  const Case cases[] = {
      {"/", -1}, {"/", 0}, {"/", 1}, {"/", 3}, {"/frutree", -1}, {"/frutree", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " depth " + std::to_string(c.depth));
    const std::string whole = wholeText(c.path, c.depth);
    // Cut at the served size and at a size that splits names, escapes and numbers.
    EXPECT_EQ(walkedText(c.path, c.depth, SNAPSHOT_CHUNK_BYTES), whole);
    EXPECT_EQ(walkedText(c.path, c.depth, 977), whole);
  }
}

const vexa::NodeView* firstWithProps(const vexa::NodeView& n) {
  if (!n.props.empty()) return &n;
  for (const vexa::NodeView& c : n.children)
    if (const vexa::NodeView* found = firstWithProps(c)) return found;
  return nullptr;
}

// A socket closed however the test ends, so that a failure does not leave vexad's
// workers waiting on it.
struct Socket {
  int fd = ::socket(AF_UNIX, tmv::door::io::SOCKET_TYPE | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the tree at `path` through the door as fructl does: opened, then its chunks in
// order, concatenated.
std::string readThroughDoor(const std::string& path, int depth) {
  tmv::door::DoorClient door(VEXAD_DOOR);
  std::vector<Value> results;
  EXPECT_EQ(door.call(METHOD_SNAPSHOT_OPEN, {path, std::int32_t{depth}}, results), 0);
  if (results.size() != 2 || std::get<std::int32_t>(results[0]) != VEXAD_OK) {
    ADD_FAILURE() << "snapshot_open refused";
    return "";
  }
  const auto opened = nlohmann::json::parse(std::get<std::string>(results[1]));
  const unsigned id = opened["snapshot"];
  const std::size_t chunks = opened["chunks"];
  std::string text;
  for (std::size_t i = 0; i < chunks; ++i) {
    EXPECT_EQ(door.call(METHOD_SNAPSHOT_CHUNK,
                        {std::uint32_t{id}, std::uint32_t{static_cast<std::uint32_t>(i)}}, results),
              0);
    if (results.size() != 2 || std::get<std::int32_t>(results[0]) != VEXAD_OK) {
      ADD_FAILURE() << "chunk " << i << " refused";
      return "";
    }
    text += std::get<std::string>(results[1]);
  }
  EXPECT_EQ(text.size(), opened["bytes"].get<std::size_t>());
  return text;
}

TEST_F(TreeTextTest, TheDoorServesTheSameBytesWholeAndInChunks) {
  EXPECT_EQ(readThroughDoor("/", -1), wholeText("/", -1));
  EXPECT_EQ(readThroughDoor("/frutree", 3), wholeText("/frutree", 3));
  EXPECT_EQ(service_.snapshots().held(), 0u);
  // The one-reply method, for a sub-tree that fits one reply.
  tmv::door::DoorClient door(VEXAD_DOOR);
  std::vector<Value> results;
  for (const char* path : {"/", "/frutree"}) {
    ASSERT_EQ(door.call(METHOD_SNAPSHOT, {std::string(path), std::int32_t{-1}}, results), 0);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(std::get<std::int32_t>(results[0]), VEXAD_OK);
    EXPECT_EQ(std::get<std::string>(results[1]), wholeText(path, -1)) << path;
  }
}

// A client asks for a reply larger than the socket takes at once and reads none of it.
// vexad's worker waits on that socket, and nothing else does: the tree's writers go on,
// and other clients are served.
TEST_F(TreeTextTest, AClientThatStopsReadingHoldsNoLockOfTheTree) {
  // Far more than a socket holds unread (about 200 KiB).
  ASSERT_GT(wholeText("/", -1).size(), 400u * 1024);
  Socket first, second;
  const int fd = first.fd, fd2 = second.fd;
  ASSERT_GE(fd, 0);
  sockaddr_un addr;
  socklen_t len = 0;
  ASSERT_TRUE(tmv::door::io::makeAddress(VEXAD_DOOR, addr, len));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  int small = 4096;  // the least the kernel allows: the reply cannot sit in the buffer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Open the whole tree and ask for its first chunk; never read the answer.
  tmv::door::DoorClient door(VEXAD_DOOR);
  std::vector<Value> results;
  ASSERT_EQ(door.call(METHOD_SNAPSHOT_OPEN, {std::string("/"), std::int32_t{-1}}, results), 0);
  const unsigned id = nlohmann::json::parse(std::get<std::string>(results[1]))["snapshot"];
  std::string request;
  ASSERT_EQ(tmv::door::wire::encode(tmv::door::wire::KIND_REQUEST, METHOD_SNAPSHOT_CHUNK,
                                    {std::uint32_t{id}, std::uint32_t{0}}, request),
            0);
  ASSERT_EQ(tmv::door::io::writeFull(fd, request.data(), request.size(),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            tmv::door::io::IO_OK);
  // The same for the one-reply method over a second stalled connection.
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(::connect(fd2, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::setsockopt(fd2, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(tmv::door::wire::encode(tmv::door::wire::KIND_REQUEST, METHOD_SNAPSHOT,
                                    {std::string("/"), std::int32_t{-1}}, request),
            0);
  ASSERT_EQ(tmv::door::io::writeFull(fd2, request.data(), request.size(),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            tmv::door::io::IO_OK);
  // Wait until both calls are being answered (their workers are sending), not a guess.
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto pending = [](int s) {
    int queued = 0;
    return ::recv(s, &queued, sizeof queued, MSG_PEEK | MSG_DONTWAIT) > 0;
  };
  while (!(pending(fd) && pending(fd2)) && std::chrono::steady_clock::now() < busyUntil)
    std::this_thread::yield();
  ASSERT_TRUE(pending(fd) && pending(fd2)) << "the stalled calls were not answered at all";
  // A writer of the tree, on its own thread, must finish well before the replies' write
  // timeout lets the workers go.
  vexa::NodeView tree;
  ASSERT_EQ(vexa::snapshot("/", tree, -1), 0);
  const vexa::NodeView* holder = firstWithProps(tree);
  ASSERT_NE(holder, nullptr);
  const vexa_nodehdl_t handle = holder->handle;
  const vexa::PropView prop = holder->props.front();
  auto write = std::async(std::launch::async, [handle, &prop] {
    // The same value written again: the tree's write lock all the same.
    if (const auto* s = std::get_if<std::string>(&prop.value))
      return ptree_update_propval_by_name(handle, prop.name.c_str(), s->c_str(), s->size() + 1);
    return std::visit(
        [&](const auto& v) {
          return ptree_update_propval_by_name(handle, prop.name.c_str(), &v, sizeof v);
        },
        prop.value);
  });
  ASSERT_EQ(write.wait_for(std::chrono::milliseconds(tmv::door::REPLY_WRITE_TIMEOUT_MS / 2)),
            std::future_status::ready)
      << "a tree writer waited on a stalled client";
  EXPECT_EQ(write.get(), 0);
  // And another client is served meanwhile.
  ASSERT_EQ(door.call(METHOD_SNAPSHOT, {std::string("/"), std::int32_t{0}}, results), 0);
  EXPECT_EQ(std::get<std::int32_t>(results[0]), VEXAD_OK);
}

// Names and values of any bytes, numbers at their limits, nodes without properties or
// children: the writer escapes and replaces exactly as the document's serialiser does.
class TreeTextBytesTest : public fruevent_test::PluginHarness {};

TEST_F(TreeTextBytesTest, AnyBytesComeOutAsTheDocumentWritesThem) {
  // A string property keeps its size and holds no NUL: each value gets a property of its
  // length, declared in the file and then written with the value's bytes.
  const std::string values[] = {
      "quote \" backslash \\ slash /",
      "controls \x01\x07\b\f\n\r\t\x1f del \x7f",
      "utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "invalid \xff \xc3 \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf \xfe",
      "truncated at the end \xe2\x82",
      std::string(3000, 'w'),
  };
  std::string conf =
      "node top c {\n"
      "  node empty c {\n"
      "  }\n"
      "  node n1 c {\n"
      "    prop lo int32 -2147483648\n"
      "    prop hi int32 2147483647\n"
      "    prop u uint32 0xffffffff\n"
      "    prop z uint32 0\n";
  for (std::size_t i = 0; i < std::size(values); ++i)
    conf += "    prop s" + std::to_string(i) + " string \"" + std::string(values[i].size(), 'x') +
            "\"\n";
  conf +=
      "    node deep c {\n"
      "      node deeper c {\n"
      "        prop s string \"\"\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}\n";
  {
    FILE* f = fopen((runDir() + "/bytes.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(conf.c_str(), f);
    fclose(f);
  }
  vexa::setSysroot(runDir());  // the harness puts it back for the next test
  vexa_nodehdl_t root = 0, n1 = 0;
  ASSERT_EQ(ptree_get_root(&root), 0);
  ASSERT_EQ(vexad_pluginutil_parse_config_file(root, "/bytes.conf"), 0);
  ASSERT_EQ(ptree_get_node_by_path("/top/n1", &n1), 0);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_EQ(
        ptree_update_propval_by_name(n1, name.c_str(), values[i].c_str(), values[i].size() + 1), 0)
        << name;
  }
  const std::string whole = wholeText("/top", -1);
  // Every value is in it as written (the replaced bytes aside).
  EXPECT_NE(whole.find(R"(quote \" backslash \\ slash /)"), std::string::npos) << whole;
  EXPECT_NE(whole.find(R"(\u0001\u0007\b\f\n\r\t\u001f del )"), std::string::npos) << whole;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{13}, SNAPSHOT_CHUNK_BYTES}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(walkedText("/top", -1, chunk), whole);
    EXPECT_EQ(walkedText("/top", 1, chunk), wholeText("/top", 1));
    EXPECT_EQ(walkedText("/top/n1/deep", 0, chunk), wholeText("/top/n1/deep", 0));
    EXPECT_EQ(walkedText("/top/empty", -1, chunk), wholeText("/top/empty", -1));
  }
}

TEST_F(TreeTextBytesTest, PastItsLimitTheWriterKeepsNothingAndCountsAll) {
  const std::string whole = wholeText("/", -1);
  struct Case {
    std::size_t limit;
    bool kept;
  };
  const Case cases[] = {{whole.size(), true}, {whole.size() - 1, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TreeJsonWriter writer(7, c.limit);
    ASSERT_EQ(vexa::visit("/", writer, -1), 0);
    EXPECT_EQ(writer.bytes(), whole.size());
    EXPECT_EQ(writer.kept(), c.kept);
    EXPECT_EQ(writer.takeChunks().empty(), !c.kept);
  }
  TreeJsonWriter writer(7, MAX_SNAPSHOT_BYTES);
  EXPECT_EQ(vexa::visit("/nowhere", writer, -1), PTREE_ENODE_NOT_FOUND);
  EXPECT_EQ(vexa::visit("nowhere", writer, -1), PTREE_EINVAL);
  EXPECT_EQ(writer.bytes(), 0u);
}

}  // namespace
}  // namespace vexad
