// The unit census over node trees as vexad writes them (treejson.h, through the wire
// form): which FRU is a unit, a module or the fixed part, the absent rows, the state
// words and the counts; and trees of the wrong shape read as what they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CardTable.h"
#include "ContainerLayout.h"
#include "treejson.h"
#include "unitcensus.h"

namespace {

using nlohmann::json;
using tmv::layout::Address;
using tmv::layout::infoOf;
namespace layout = tmv::layout;

// A small tree built as the plug-in builds "/frutree": location nodes holding FRU nodes.
class TreeBuilder {
 public:
  TreeBuilder() {
    root_.name = "frutree";
    root_.cls = "frutree";
    root_.path = "/frutree";
    vexa::NodeView chassis;
    chassis.name = "chassis";
    chassis.cls = "chassis";
    chassis.path = "/frutree/chassis";
    root_.children.push_back(chassis);
  }
  vexa::NodeView& chassis() { return root_.children[0]; }
  const vexa::NodeView& root() const { return root_; }

  // An empty location `name` below `parent` (the chassis or a FRU node).
  static vexa::NodeView& location(vexa::NodeView& parent, const std::string& name) {
    vexa::NodeView l;
    l.name = name;
    l.cls = "location";
    l.path = parent.path + "/" + name;
    l.props = {{"STATE", vexa::PropType::Int32, std::int32_t{0}}};
    parent.children.push_back(l);
    return parent.children.back();
  }
  // A FRU node in location `loc`, powered (`state` 1) unless said otherwise.
  static vexa::NodeView& fru(vexa::NodeView& loc, const std::string& name, const std::string& cls,
                             std::uint32_t info, std::int32_t state = 1) {
    loc.props[0].value = std::int32_t{1};
    vexa::NodeView f;
    f.name = name;
    f.cls = cls;
    f.path = loc.path + "/" + name;
    f.props = {{"STATE", vexa::PropType::Int32, state},
               {"ContainerInfo", vexa::PropType::UInt32, info}};
    loc.children.push_back(f);
    return loc.children.back();
  }

  // The JSON a client receives: written by treejson, through the wire form.
  json toJson() const { return json::parse(vexad::toWire(vexad::nodeToJson(root_))); }

 private:
  vexa::NodeView root_;
};

std::uint32_t info(unsigned kind, unsigned unit, unsigned index, unsigned detail) {
  return infoOf(Address{kind, unit, index, detail});
}

// EXB5 fully built: its CDC DIMM, a CPU board with two DIMMs and an E-cache module, and a
// wPCI board with a cassette, a Paroli card and a WCI DIMM; CSB0 with its SC and no
// SCPER; the centerplane; EXB6 empty; FT0 off.
TreeBuilder sampleMachine() {
  TreeBuilder t;
  auto& ft = TreeBuilder::location(t.chassis(), "FT0");
  TreeBuilder::fru(ft, "fan-tray", "fan-tray", info(layout::K_FT, 0, 0, 13), 0);
  auto& csb = TreeBuilder::fru(TreeBuilder::location(t.chassis(), "CSB0"), "csb", "csb",
                               info(layout::K_CSB, 0, 0, 11));
  TreeBuilder::fru(TreeBuilder::location(csb, "SC"), "sc", "sc", info(layout::K_SC, 0, 0, 12));
  TreeBuilder::location(csb, "SCPER");
  TreeBuilder::fru(TreeBuilder::location(t.chassis(), "CP"), "centerplane", "centerplane",
                   info(layout::K_CENTERPLANE, 0, 0, 16));
  auto& exb = TreeBuilder::fru(TreeBuilder::location(t.chassis(), "EXB5"), "exb", "exb",
                               info(layout::K_EXB, 5, 0, 10));
  TreeBuilder::fru(TreeBuilder::location(exb, "CDC"), "cdc-dimm", "cdc-dimm",
                   info(layout::K_CDCDIMM, 5, 0, 45));
  auto& cpu = TreeBuilder::fru(TreeBuilder::location(exb, "SB0"), "cpu", "cpu",
                               info(layout::K_SLOT0, 5, 0, 1));
  TreeBuilder::fru(TreeBuilder::location(cpu, "DIMM0"), "dimm", "dimm",
                   info(layout::K_CPU_DIMM, 5, 0, 23));
  TreeBuilder::fru(TreeBuilder::location(cpu, "DIMM1"), "dimm", "dimm",
                   info(layout::K_CPU_DIMM, 5, 1, 23));
  TreeBuilder::location(cpu, "DIMM2");  // an empty module location: nothing
  TreeBuilder::fru(TreeBuilder::location(cpu, "EC0"), "ecache", "ecache",
                   info(layout::K_CPU_ECACHE, 5, 1, 24));
  auto& wpci = TreeBuilder::fru(TreeBuilder::location(exb, "SB1"), "wpci", "wpci",
                                info(layout::K_SLOT1, 5, 0, 5));
  TreeBuilder::fru(TreeBuilder::location(wpci, "IOC0"), "c3v", "c3v",
                   info(layout::K_CARD, 5, 0, 5 << 4 | 1));
  TreeBuilder::location(wpci, "IOC1");
  TreeBuilder::fru(TreeBuilder::location(wpci, "PAR0"), "paroli", "paroli",
                   info(layout::K_CARD, 5, tmv::CARD_PAROLI_FIRST, 5 << 4 | 4), 0);
  TreeBuilder::fru(TreeBuilder::location(wpci, "WCI0"), "wci-dimm", "wci-dimm",
                   info(layout::K_WCIDIMM, 5, 0, 44));
  TreeBuilder::location(t.chassis(), "EXB6");
  return t;
}

const vexad::CensusRow* rowOf(const vexad::UnitCensus& c, const std::string& unit) {
  for (const auto& r : c.rows)
    if (r.unit == unit) return &r;
  return nullptr;
}

TEST(UnitCensus, RowsOfEveryUnitLocation) {
  const json tree = sampleMachine().toJson();
  const vexad::UnitCensus c = vexad::takeUnitCensus(tree);
  struct Expect {
    const char* unit;
    const char* kind;   // "" for none
    const char* type;   // "" when absent
    const char* state;  // the state word
    bool fixed;
    std::size_t depth;
    std::map<std::string, std::size_t> modules;
  };
  const Expect rows[] = {
      {"FT0", "fan-tray", "fan-tray", "off", false, 0, {}},
      {"CSB0", "csb", "csb", "on", false, 0, {}},
      {"CSB0/SC", "sc", "sc", "on", false, 1, {}},                  // a unit on a unit
      {"CSB0/SCPER", "sc-peripheral", "", "absent", false, 1, {}},  // its empty slot
      {"CP", "centerplane", "centerplane", "on", true, 0, {}},      // the fixed part
      {"EXB5", "exb", "exb", "on", false, 0, {{"cdc-dimm", 1}}},
      {"EXB5/SB0", "slot0", "cpu", "on", false, 1, {{"dimm", 2}, {"ecache", 1}}},
      {"EXB5/SB1", "slot1", "wpci", "on", false, 1, {{"wci-dimm", 1}}},
      {"EXB5/SB1/IOC0", "cassette", "c3v", "on", false, 2, {}},  // a card is a unit
      {"EXB5/SB1/IOC1", "cassette", "", "absent", false, 2, {}},
      {"EXB5/SB1/PAR0", "paroli", "paroli", "off", false, 2, {}},
      // An absent expander: its slots, which every expander has, are absent too.
      {"EXB6", "exb", "", "absent", false, 0, {}},
      {"EXB6/SB0", "slot0", "", "absent", false, 1, {}},
      {"EXB6/SB1", "slot1", "", "absent", false, 1, {}},
  };
  ASSERT_EQ(c.rows.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Expect& e = rows[i];
    const vexad::CensusRow& r = c.rows[i];
    SCOPED_TRACE(e.unit);
    EXPECT_EQ(r.unit, e.unit) << "rows in tree order, each unit before those it holds";
    EXPECT_STREQ(r.kindName(), e.kind);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.state, e.state);
    EXPECT_EQ(r.fixed, e.fixed);
    EXPECT_EQ(r.depth, e.depth);
    EXPECT_EQ(r.modules, e.modules);
    EXPECT_EQ(r.present, std::string(e.type) != "");
    EXPECT_EQ(r.containerInfo.has_value(), r.present);
  }
  const vexad::CensusRow* sb0 = rowOf(c, "EXB5/SB0");
  ASSERT_NE(sb0, nullptr);
  EXPECT_EQ(sb0->location, "/frutree/chassis/EXB5/exb/SB0");
  EXPECT_EQ(sb0->path, "/frutree/chassis/EXB5/exb/SB0/cpu");
  EXPECT_EQ(sb0->name, "cpu");
  EXPECT_EQ(sb0->containerInfo, info(layout::K_SLOT0, 5, 0, 1));
  const vexad::CensusRow* empty = rowOf(c, "EXB6/SB1");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->location, "/frutree/chassis/EXB6/SB1");
  EXPECT_EQ(empty->path, "");

  const vexad::CensusCounts& n = c.counts;
  EXPECT_EQ(n.units, 8u);  // FT0 CSB0 SC EXB5 SB0 SB1 IOC0 PAR0
  EXPECT_EQ(n.modules, 5u);
  EXPECT_EQ(n.absent, 5u);
  EXPECT_EQ(n.fixed, 1u);
  EXPECT_EQ(n.unitsByKind, (std::map<std::string, std::size_t>{{"fan-tray", 1},
                                                               {"csb", 1},
                                                               {"sc", 1},
                                                               {"exb", 1},
                                                               {"slot0", 1},
                                                               {"slot1", 1},
                                                               {"cassette", 1},
                                                               {"paroli", 1}}));
  EXPECT_EQ(n.modulesByName, (std::map<std::string, std::size_t>{
                                 {"cdc-dimm", 1}, {"dimm", 2}, {"ecache", 1}, {"wci-dimm", 1}}));
  EXPECT_EQ(n.byState, (std::map<std::string, std::size_t>{{"on", 6}, {"off", 2}, {"absent", 5}}))
      << "the fixed part counts in no state";
  EXPECT_FALSE(c.truncated);

  // The census of the chassis node alone is the same.
  const vexad::UnitCensus fromChassis = vexad::takeUnitCensus(tree["children"][0]);
  EXPECT_EQ(fromChassis.rows.size(), c.rows.size());
  EXPECT_EQ(fromChassis.counts.units, n.units);
}

// What decides: the FRU's ContainerInfo's role, else its location's kind, else where
// it sits. Each case is one location in the chassis or in EXB5's CPU board.
TEST(UnitCensus, TheContainerInfoDecidesWhatIsAUnit) {
  struct Case {
    const char* what;
    bool inChassis;  // else in EXB5/SB0's CPU board
    const char* location;
    const char* type;
    std::uint32_t info;
    std::size_t units, modules, fixed;
    const char* kind;  // of the row when a unit
  };
  const Case cases[] = {
      {"a module's info at a unit's location is a module", false, "DIMM0", "dimm",
       info(layout::K_CPU_DIMM, 5, 0, 23), 2, 1, 0, nullptr},
      {"a unit's info at a module's location is a unit", false, "DIMM0", "c3v",
       info(layout::K_CARD, 5, 0, 2 << 4 | 1), 3, 0, 0, "cassette"},
      {"not yet numbered at a unit's location: its kind", true, "FT3", "fan-tray", 0, 3, 0, 0,
       "fan-tray"},
      {"not yet numbered at a module's location: a module", false, "DIMM7", "dimm", 0, 2, 1, 0,
       nullptr},
      {"not yet numbered at the centerplane's: the fixed part", true, "CP", "centerplane", 0, 2, 0,
       1, "centerplane"},
      {"unknown location in the chassis: a unit of no kind", true, "XYZ", "thing", 0, 3, 0, 0, ""},
      {"a kind the layout lacks, unknown location in a unit: a module", false, "XYZ", "thing",
       0x1d000000u, 2, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeBuilder t;
    auto& exb = TreeBuilder::fru(TreeBuilder::location(t.chassis(), "EXB5"), "exb", "exb",
                                 info(layout::K_EXB, 5, 0, 10));
    auto& cpu = TreeBuilder::fru(TreeBuilder::location(exb, "SB0"), "cpu", "cpu",
                                 info(layout::K_SLOT0, 5, 0, 1));
    TreeBuilder::fru(TreeBuilder::location(c.inChassis ? t.chassis() : cpu, c.location), c.type,
                     c.type, c.info);
    const vexad::UnitCensus census = vexad::takeUnitCensus(t.toJson());
    EXPECT_EQ(census.counts.units, c.units);
    EXPECT_EQ(census.counts.modules, c.modules);
    EXPECT_EQ(census.counts.fixed, c.fixed);
    const std::string unit = c.inChassis ? c.location : std::string("EXB5/SB0/") + c.location;
    const vexad::CensusRow* r = rowOf(census, unit);
    if (c.kind == nullptr) {
      EXPECT_EQ(r, nullptr) << "a module has no row";
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->kindName(), c.kind);
    EXPECT_EQ(r->type, c.type);
  }
}

TEST(UnitCensus, StateWords) {
  struct Case {
    std::optional<std::int64_t> state;
    const char* word;
  };
  const Case cases[] = {
      {1, "on"}, {0, "off"}, {2, "unknown(2)"}, {-1, "unknown(-1)"}, {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(vexad::unitStateWord(c.state), c.word);
  const std::vector<std::string> words(vexad::unitStateWords().begin(),
                                       vexad::unitStateWords().end());
  EXPECT_EQ(words, (std::vector<std::string>{"on", "off", "absent"}));
}

// A reply of any shape reads as what it holds, never as an exception or a crash.
TEST(UnitCensus, TreesOfTheWrongShapeReadAsWhatTheyHold) {
  json machine = sampleMachine().toJson();
  // A "STATE" that is a string and a ContainerInfo of the wrong type: the fan tray is a
  // unit by its location, in no state a filter takes.
  json& fan = machine["children"][0]["children"][0]["children"][0];
  fan["props"] = json::array({{{"name", "STATE"}, {"type", "string"}, {"value", "on"}},
                              {{"name", "ContainerInfo"}, {"type", "string"}, {"value", "x"}}});
  const vexad::UnitCensus c = vexad::takeUnitCensus(machine);
  const vexad::CensusRow* ft = rowOf(c, "FT0");
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->kindName(), "fan-tray");
  EXPECT_EQ(ft->state, "unknown");
  EXPECT_FALSE(ft->containerInfo.has_value());

  const json shapes[] = {
      json(),                                                 // null
      json::array(),                                          // not an object
      json{{"name", "frutree"}},                              // no children: no chassis
      json{{"name", "frutree"}, {"children", "chassis"}},     // children not an array
      json{{"name", "frutree"}, {"children", {1, "x", {}}}},  // children not nodes
      json{{"name", "chassis"},
           {"children", json::array({json{{"name", "FT0"}, {"children", 7}}})}},
  };
  for (const json& j : shapes) {
    SCOPED_TRACE(j.dump());
    const vexad::UnitCensus e = vexad::takeUnitCensus(j);
    EXPECT_EQ(e.counts.units, 0u);
    EXPECT_EQ(e.counts.modules, 0u);
    EXPECT_FALSE(e.truncated);
  }
  // The last one's FT0 is a location holding nothing: an absent fan tray.
  EXPECT_EQ(vexad::takeUnitCensus(shapes[5]).counts.absent, 1u);
}

// Location nodes nested beyond the limit are left out and said to be, whatever the
// depth of the reply: the census's stack is bounded.
TEST(UnitCensus, NestingBeyondTheLimitIsLeftOutAndSaid) {
  for (std::size_t depth :
       {vexad::MAX_UNIT_NESTING, vexad::MAX_UNIT_NESTING + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    // Units in units at unknown locations of the chassis: "XYZ/XYZ/...", each numbered
    // as a fan tray so that each is a unit.
    json chassis = {{"name", "chassis"}, {"children", json::array()}};
    json* at = &chassis;
    for (std::size_t i = 0; i < depth; ++i) {
      json loc = {{"name", "XYZ"}, {"children", json::array()}};
      json prop = {{"name", "ContainerInfo"}, {"value", info(layout::K_FT, 0, 0, 13)}};
      json unit = {{"name", "u"}, {"props", json::array({prop})}, {"children", json::array()}};
      loc["children"].push_back(std::move(unit));
      (*at)["children"].push_back(std::move(loc));
      at = &(*at)["children"].back()["children"].back();
    }
    const vexad::UnitCensus c = vexad::takeUnitCensus(chassis);
    EXPECT_EQ(c.counts.units, std::min(depth, vexad::MAX_UNIT_NESTING));
    EXPECT_EQ(c.truncated, depth > vexad::MAX_UNIT_NESTING);
  }
}

}  // namespace
