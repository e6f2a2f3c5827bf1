// The summary's model of the units: the census of a snapshot, power changes applied in
// place, a change of what the tree holds asking for a census again, failed builds kept
// from the records; and the summary payload.
#include <gtest/gtest.h>

#include "ContainerLayout.h"
#include "ackwindow.h"
#include "unitmodel.h"

namespace fruexport {
namespace {

using nlohmann::json;
namespace layout = tmv::layout;
using Effect = UnitModel::Effect;

const std::string BOOT = std::string(vexad::BOOT_ID_DIGITS, 'b');

std::uint32_t info(unsigned kind, unsigned unit, unsigned index, unsigned detail) {
  return layout::infoOf(layout::Address{kind, unit, index, detail});
}

// A node as vexad's snapshot writes it.
json node(const std::string& path, const std::string& cls, json children = json::array(),
          std::optional<std::uint32_t> ci = std::nullopt, std::optional<int> state = 0) {
  json props = json::array();
  if (state) props.push_back({{"name", "STATE"}, {"type", "int32"}, {"value", *state}});
  if (ci) props.push_back({{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", *ci}});
  return {{"name", path.substr(path.rfind('/') + 1)},
          {"class", cls},
          {"path", path},
          {"handle", 1u},
          {"props", props},
          {"children", std::move(children)}};
}
json location(const std::string& path, json fru = nullptr) {
  return node(path, "location", fru.is_null() ? json::array() : json::array({fru}), std::nullopt,
              fru.is_null() ? 0 : 1);
}

// FT0 off, FT1 on, EXB5 with a CPU board holding two DIMMs, and EXB6 empty.
json tree(bool withFt1 = true) {
  const std::string c = "/frutree/chassis";
  json cpu =
      node(c + "/EXB5/exb/SB0/cpu", "cpu",
           json::array({location(c + "/EXB5/exb/SB0/cpu/DIMM0",
                                 node(c + "/EXB5/exb/SB0/cpu/DIMM0/dimm", "dimm", json::array(),
                                      info(layout::K_CPU_DIMM, 5, 0, 23), 1)),
                        location(c + "/EXB5/exb/SB0/cpu/DIMM1",
                                 node(c + "/EXB5/exb/SB0/cpu/DIMM1/dimm", "dimm", json::array(),
                                      info(layout::K_CPU_DIMM, 5, 1, 23), 1))}),
           info(layout::K_SLOT0, 5, 0, 1), 1);
  json exb = node(c + "/EXB5/exb", "exb", json::array({location(c + "/EXB5/exb/SB0", cpu)}),
                  info(layout::K_EXB, 5, 0, 10), 1);
  json children = json::array(
      {location(c + "/FT0", node(c + "/FT0/fan-tray", "fan-tray", json::array(),
                                 info(layout::K_FT, 0, 0, 13), 0)),
       withFt1 ? location(c + "/FT1", node(c + "/FT1/fan-tray", "fan-tray", json::array(),
                                           info(layout::K_FT, 1, 0, 13), 1))
               : location(c + "/FT1"),
       location(c + "/EXB5", exb), location(c + "/EXB6")});
  return node("/frutree", "frutree",
              json::array({node(c, "chassis", children, std::nullopt, std::nullopt)}), std::nullopt,
              std::nullopt);
}

vexad::StreamElement record(const std::string& unit, const char* change, std::uint64_t seq = 9) {
  vexad::StreamElement e;
  e.kind = vexad::StreamElement::Kind::Unit;
  e.at = {BOOT, seq};
  e.time = "2026-12-31T10:00:00.000000Z";
  e.unit = unit;
  e.change = change;
  e.causeType = "hot-plug";
  return e;
}

const UnitRow* rowOf(const UnitModel& m, const std::string& unit) {
  for (const UnitRow& r : m.rows())
    if (r.unit == unit) return &r;
  return nullptr;
}

TEST(UnitModel, TheCensusOfASnapshotWithEveryUnitsState) {
  UnitModel m;
  m.reset(tree());
  struct Expect {
    const char* unit;
    const char* state;
    const char* kind;
    const char* type;
  } rows[] = {
      {"FT0", "off", "fan-tray", "fan-tray"}, {"FT1", "on", "fan-tray", "fan-tray"},
      {"EXB5", "on", "exb", "exb"},           {"EXB5/SB0", "on", "slot0", "cpu"},
      {"EXB6", "absent", "exb", ""},
  };
  for (const Expect& e : rows) {
    SCOPED_TRACE(e.unit);
    const UnitRow* r = rowOf(m, e.unit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, e.state);
    EXPECT_STREQ(r->kindName(), e.kind);
    EXPECT_EQ(r->type, e.type);
  }
  EXPECT_EQ(rowOf(m, "EXB5/SB0")->modules, (std::map<std::string, std::size_t>{{"dimm", 2}}));
  EXPECT_EQ(m.counts().units, 4u);
  EXPECT_EQ(m.counts().modules, 2u);
  const json s = json::parse(m.summaryPayload("m1", Cursor{BOOT, 7}));
  EXPECT_EQ(s["schema"], SUMMARY_SCHEMA_VERSION);
  EXPECT_EQ(s["seq"], 7);
  EXPECT_EQ(s["boot"], BOOT);
  EXPECT_EQ(s["unit_count"], 4) << "units, as fructl list counts them: modules apart";
  EXPECT_EQ(s["module_count"], 2);
  EXPECT_EQ(s["state_counts"], json::parse(R"({"on": 3, "off": 1, "absent": 3})"))
      << "EXB6 and the two slots every expander has";
  EXPECT_EQ(s["units"][0]["unit"], "FT0");
  EXPECT_EQ(s["units"][0]["container_info"], info(layout::K_FT, 0, 0, 13));
  for (const json& u : s["units"])
    for (const char* key : {"unit", "location", "path", "kind", "type", "state", "modules"})
      EXPECT_TRUE(u.contains(key)) << key << " in " << u.dump();
  // Garbage in place of a tree gives an empty model, not a crash.
  for (const json& bad : {json(nullptr), json(5), json::array(), json{{"children", 3}}}) {
    m.reset(bad);
    EXPECT_TRUE(m.rows().empty()) << bad.dump();
    EXPECT_EQ(json::parse(m.summaryPayload("m1", Cursor{}))["unit_count"], 0);
  }
}

// Each element's effect on the model: a power change in place, anything that changes what
// the tree holds a census again.
TEST(UnitModel, RecordsKeepTheStatesAndAskForACensusWhenTheTreeChanges) {
  UnitModel m;
  m.reset(tree());
  struct Case {
    const char* name;
    vexad::StreamElement e;
    Effect effect;
    const char* unit;   // the row looked at after it ("" : none)
    const char* state;  // its state then
  };
  vexad::StreamElement added;
  added.kind = vexad::StreamElement::Kind::TreeEvent;
  added.name = "vexa-fru-added";
  vexad::StreamElement other = added;
  other.name = "vexa-state-change";
  vexad::StreamElement end;
  end.kind = vexad::StreamElement::Kind::RebuildEnd;
  const Case cases[] = {
      {"a power-off", record("FT1", "powered-off"), Effect::CHANGED, "FT1", "off"},
      {"a power-on", record("FT0", "powered-on"), Effect::CHANGED, "FT0", "on"},
      {"a power change of a unit not seen", record("EXB9", "powered-on"), Effect::NEEDS_CENSUS, "",
       ""},
      {"an insertion, power not told yet", record("EXB6", "inserted"), Effect::NEEDS_CENSUS, "EXB6",
       "inserted"},
      {"a removal", record("EXB5/SB0", "removed"), Effect::NEEDS_CENSUS, "EXB5/SB0", "absent"},
      {"a failed build", record("FT1", "build-failed"), Effect::NEEDS_CENSUS, "FT1",
       "build-failed"},
      {"a FRU added, seen by its tree event", added, Effect::NEEDS_CENSUS, "", ""},
      {"another tree event", other, Effect::NONE, "", ""},
      {"a rebuild's end", end, Effect::NEEDS_CENSUS, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.apply(c.e), c.effect);
    if (*c.unit != '\0') {
      ASSERT_NE(rowOf(m, c.unit), nullptr);
      EXPECT_EQ(rowOf(m, c.unit)->state, c.state);
    }
  }
  // Until the census is taken again, a row says what its records said.
  EXPECT_EQ(rowOf(m, "EXB5/SB0")->path, "");
  EXPECT_TRUE(rowOf(m, "EXB5/SB0")->modules.empty());
  // The last change of a unit goes into the summary.
  const json s = json::parse(m.summaryPayload("m1", Cursor{BOOT, 9}));
  for (const json& u : s["units"])
    if (u["unit"] == "FT0") {
      EXPECT_EQ(u["last_change"], json::parse(R"({"change": "powered-on",
                "time": "2026-12-31T10:00:00.000000Z", "seq": 9})"));
    }
}

// "build-failed" only the records tell: the tree shows an empty location. It holds across
// snapshots until the unit is next inserted.
TEST(UnitModel, AFailedBuildHoldsUntilTheUnitIsInsertedAgain) {
  UnitModel m;
  m.reset(tree());
  m.apply(record("FT1", "build-failed"));
  m.reset(tree(/* withFt1 = */ false));
  EXPECT_EQ(rowOf(m, "FT1")->state, UNIT_STATE_BUILD_FAILED);
  EXPECT_EQ(m.stateCounts().at(UNIT_STATE_BUILD_FAILED), 1u);
  m.reset(tree(false));
  EXPECT_EQ(rowOf(m, "FT1")->state, UNIT_STATE_BUILD_FAILED) << "another snapshot";
  m.apply(record("FT1", "inserted"));
  m.reset(tree(false));  // inserted, but the snapshot was taken before
  EXPECT_EQ(rowOf(m, "FT1")->state, "absent");
  // A unit the tree shows built is no failed build, whatever the records said.
  m.apply(record("FT1", "build-failed"));
  m.reset(tree(true));
  EXPECT_EQ(rowOf(m, "FT1")->state, "on");
  m.reset(tree(false));
  EXPECT_EQ(rowOf(m, "FT1")->state, "absent");
}

TEST(AckWindow, CursorMovesOnlyOverAnAcknowledgedPrefix) {
  AckWindow w(3);
  w.push(1, Cursor{"b", 1});
  w.push(2, std::nullopt);  // a summary
  w.push(3, Cursor{"b", 2});
  EXPECT_TRUE(w.full());
  EXPECT_FALSE(w.ack(3)) << "3 acked before 1 and 2 must not move the cursor";
  EXPECT_FALSE(w.acked());
  EXPECT_TRUE(w.ack(1));
  EXPECT_EQ(*w.acked(), (Cursor{"b", 1}));
  EXPECT_FALSE(w.ack(99)) << "an unknown id is ignored";
  EXPECT_TRUE(w.ack(2)) << "acking the summary releases 3, which is acked already";
  EXPECT_EQ(*w.acked(), (Cursor{"b", 2}));
  EXPECT_TRUE(w.empty());
  w.push(4, Cursor{"b", 3});
  w.clear();
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(*w.acked(), (Cursor{"b", 2})) << "a lost connection keeps the acked cursor";
}

}  // namespace
}  // namespace fruexport
