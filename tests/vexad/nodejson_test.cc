// The node reader against the writer: what nodeToJson writes reads back field by field,
// and replies of the wrong shape read as absent, never as an exception.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "nodejson.h"
#include "treejson.h"

namespace {

using nlohmann::json;
using vexad::NodeJson;

// Three levels: a location, a fru under it and an empty location under that. The values sit at
// edges: the largest 64-bit handle, an unattached node, the largest uint32, a negative int32 and a
// byte that is not valid UTF-8. The outer node leaves attached unset, so the test that expects
// true relies on the field's default.
vexa::NodeView sampleTree() {
  vexa::NodeView loc;
  loc.handle = 7;
  loc.name = "EXB3";
  loc.cls = "location";
  loc.path = "/frutree/chassis/EXB3";
  loc.props = {{"STATE", vexa::PropType::Int32, std::int32_t{1}},
               {"Label", vexa::PropType::String, std::string("EXB3")}};
  vexa::NodeView fru;
  fru.handle = std::numeric_limits<std::uint64_t>::max();  // every bit of a handle survives
  fru.name = "exb";
  fru.cls = "exb";
  fru.path = "/frutree/chassis/EXB3/exb";
  fru.attached = false;
  fru.props = {{"ContainerInfo", vexa::PropType::UInt32, std::uint32_t{0xffffffffu}},
               {"STATE", vexa::PropType::Int32, std::int32_t{-2}},
               {"Description", vexa::PropType::String, std::string("expander \xff board")}};
  loc.children.push_back(fru);
  vexa::NodeView empty;
  empty.handle = 9;
  empty.name = "SB0";
  empty.cls = "location";
  empty.path = "/frutree/chassis/EXB3/exb/SB0";
  // push_back stored a copy of fru, so the grandchild has to go in through loc.children[0]; adding
  // it to the local fru here would not reach the returned tree.
  loc.children[0].children.push_back(empty);
  return loc;
}

TEST(NodeJson, ReadsBackWhatTheWriterWrote) {
  // Through the wire form, as a client receives it.
  const json j = json::parse(vexad::toWire(vexad::nodeToJson(sampleTree())));
  const NodeJson loc(j);
  ASSERT_TRUE(loc.isNode());
  EXPECT_EQ(loc.name(), "EXB3");
  EXPECT_EQ(loc.cls(), "location");
  EXPECT_EQ(loc.path(), "/frutree/chassis/EXB3");
  EXPECT_EQ(loc.handle(), 7u);
  EXPECT_TRUE(loc.attached());
  EXPECT_EQ(loc.intProp("STATE"), 1);
  EXPECT_EQ(loc.stringProp("Label"), "EXB3");
  EXPECT_EQ(loc.props().size(), 2u);
  // ContainerInfo exists only on the child, so this shows that a lookup stays on its own node and
  // does not descend.
  EXPECT_FALSE(loc.hasProp("ContainerInfo"));

  const auto kids = loc.children();
  ASSERT_EQ(kids.size(), 1u);
  // A reference into kids, which must therefore outlive every use of fru below.
  const NodeJson& fru = kids[0];
  EXPECT_EQ(fru.name(), "exb");
  EXPECT_EQ(fru.handle(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(fru.attached());
  EXPECT_EQ(fru.uint32Prop("ContainerInfo"), 0xffffffffu);
  EXPECT_EQ(fru.intProp("STATE"), -2);
  EXPECT_EQ(fru.uint32Prop("STATE"), std::nullopt);  // a negative is no uint32
  EXPECT_EQ(fru.stringProp("Description"), "expander \xef\xbf\xbd board");  // replaced byte
  ASSERT_EQ(fru.children().size(), 1u);
  EXPECT_EQ(fru.children()[0].path(), "/frutree/chassis/EXB3/exb/SB0");
  EXPECT_TRUE(fru.children()[0].children().empty());

  // Without children the writer leaves the member out; the reader sees none.
  const json alone = vexad::nodeToJson(sampleTree(), false);
  // The top node alone has no invalid text, and it is read straight from the writer's value
  // without passing through toWire.
  EXPECT_TRUE(NodeJson(alone).children().empty());
  EXPECT_EQ(NodeJson(alone).intProp("STATE"), 1);
}

TEST(NodeJson, WrongShapesReadAsAbsent) {
  struct Case {
    const char* what;
    const char* text;
  };
  // No row holds a single usable member, which is why one set of expectations fits all of them. A
  // new row with, say, a valid name would need its own expectations.
  const Case cases[] = {
      {"not an object", R"([1, 2])"},
      {"null", "null"},
      {"members of the wrong type",
       R"({"name": 1, "class": [], "path": {}, "handle": -1, "attached": "yes",
           "props": {"STATE": 1}, "children": "none"})"},
      {"props not objects", R"({"props": [1, "STATE", null, ["STATE", 1]]})"},
      {"a prop without a value or a name",
       R"({"props": [{"name": "STATE"}, {"value": 1}, {"name": 5, "value": 1}]})"},
      {"children not objects", R"({"children": [1, null, "x", []]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json j = json::parse(c.text);
    const NodeJson n(j);
    EXPECT_EQ(n.name(), "");
    EXPECT_EQ(n.cls(), "");
    EXPECT_EQ(n.path(), "");
    // A handle of -1 must read as absent, not wrap round to 18446744073709551615.
    EXPECT_EQ(n.handle(), std::nullopt);
    // Only a real true counts: a missing member, or the string "yes", reads as not attached.
    EXPECT_FALSE(n.attached());
    EXPECT_EQ(n.prop("STATE"), nullptr);
    EXPECT_EQ(n.intProp("STATE"), std::nullopt);
    // Entries that are not objects are dropped from the list rather than returned as empty nodes.
    EXPECT_TRUE(n.children().empty());
  }
}

TEST(NodeJson, TypedReadsRefuseOtherTypesAndRanges) {
  const json j = json::parse(R"({"props": [
      {"name": "Big", "value": 4294967296}, {"name": "Huge", "value": 18446744073709551615},
      {"name": "Text", "value": "1"}, {"name": "Real", "value": 1.5},
      {"name": "Twice", "value": 1}, {"name": "Twice", "value": 2}]})");
  const NodeJson n(j);
  // 4294967296 is 2^32, one past the largest uint32; it must not be cut down to 0, while the
  // signed read below still takes it.
  EXPECT_EQ(n.uint32Prop("Big"), std::nullopt);
  EXPECT_EQ(n.intProp("Big"), 4294967296);
  // 2^64 - 1 is above the largest signed 64-bit value, 9223372036854775807, so it must not come
  // back as -1.
  EXPECT_EQ(n.intProp("Huge"), std::nullopt);
  EXPECT_EQ(n.intProp("Text"), std::nullopt);
  EXPECT_EQ(n.stringProp("Text"), "1");
  // A fraction is refused, not truncated to 1.
  EXPECT_EQ(n.intProp("Real"), std::nullopt);
  EXPECT_EQ(n.stringProp("Real"), std::nullopt);
  EXPECT_EQ(n.intProp("Twice"), 1);  // the first of a name
}

}  // namespace
