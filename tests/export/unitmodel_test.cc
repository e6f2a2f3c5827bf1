// The summary's model of the units: built from a snapshot, kept by the events, and
// brought back to the tree by a replay over a snapshot that was ahead of it.
#include <gtest/gtest.h>

#include "ackwindow.h"
#include "unitmodel.h"

namespace fruexport {
namespace {

using nlohmann::json;

json node(const std::string& path, const std::string& cls, std::uint64_t handle,
          json children = json::array(), std::optional<std::uint32_t> ci = std::nullopt) {
  json props = json::array();
  if (ci) props.push_back({{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", *ci}});
  return {{"name", path.substr(path.rfind('/') + 1)},
          {"class", cls},
          {"path", path},
          {"handle", handle},
          {"props", props},
          {"children", std::move(children)}};
}

// /frutree/chassis with SB0 holding a cpu (with two DIMM locations, one filled) and an
// empty location SB1.
json tree() {
  json dimm = node("/frutree/chassis/SB0/cpu/D0/dimm", "dimm", 12, json::array(), 0x0300);
  json d0 = node("/frutree/chassis/SB0/cpu/D0", "location", 11, json::array({dimm}));
  json d1 = node("/frutree/chassis/SB0/cpu/D1", "location", 13);
  json cpu = node("/frutree/chassis/SB0/cpu", "cpu", 10, json::array({d0, d1}), 0x0500);
  json sb0 = node("/frutree/chassis/SB0", "location", 9, json::array({cpu}));
  json sb1 = node("/frutree/chassis/SB1", "location", 14);
  json chassis = node("/frutree/chassis", "chassis", 2, json::array({sb0, sb1}));
  return node("/frutree", "frutree", 1, json::array({chassis}));
}

json event(const std::string& name, std::uint64_t handle, const std::string& path,
           const std::string& cls, std::optional<std::uint32_t> ci = std::nullopt) {
  json fru = {{"name", "vexa-fru-handle"}, {"type", "uint64"}, {"value", handle}};
  fru["node"] = path.empty()
                    ? json{{"name", cls}, {"path", ""}, {"class", cls}, {"attached", false}}
                    : json{{"name", path.substr(path.rfind('/') + 1)},
                           {"path", path},
                           {"class", cls},
                           {"attached", true}};
  json attrs = json::array({fru});
  if (ci) attrs.push_back({{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", *ci}});
  return {{"name", name}, {"seq", 1}, {"attrs", attrs}};
}

// Applies `element` as the exporter does: decoded by the stream's reader first (an element
// it refuses changes nothing).
bool apply(UnitModel& m, json element) {
  if (element.is_object()) {
    element["seq"] = std::uint64_t{1};
    element.emplace("boot", std::string(vexad::BOOT_ID_DIGITS, 'b'));
    element.emplace("time", "2026-12-31T10:00:00.000000Z");
  }
  vexad::StreamElement e;
  std::string error;
  return vexad::decodeStreamElement(element, e, error) && m.apply(e);
}

std::vector<std::string> paths(const UnitModel& m) {
  std::vector<std::string> out;
  for (const auto& [h, u] : m.units()) out.push_back(u.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnitModel, SnapshotGivesTheUnitsInLocations) {
  UnitModel m;
  m.reset(tree());
  EXPECT_EQ(paths(m), (std::vector<std::string>{"/frutree/chassis/SB0/cpu",
                                                "/frutree/chassis/SB0/cpu/D0/dimm"}));
  EXPECT_EQ(m.units().at(10).containerInfo, 0x0500u);
  json s = json::parse(m.summaryPayload("m1", Cursor{"", 7}));
  EXPECT_EQ(s["unit_count"], 2);
  EXPECT_EQ(s["seq"], 7);
  EXPECT_EQ(s["units"][0]["path"], "/frutree/chassis/SB0/cpu");  // path order
  EXPECT_EQ(s["units"][0]["container_info"], 0x0500);
  // Garbage in place of a tree gives an empty model, not a crash.
  for (const json& bad : {json(nullptr), json(5), json::array(), json{{"children", 3}}}) {
    m.reset(bad);
    EXPECT_TRUE(m.units().empty()) << bad.dump();
  }
}

TEST(UnitModel, EventsKeepTheModel) {
  UnitModel m;
  m.reset(tree());
  // A removal names a detached node (path ""): the model finds it by handle, and takes
  // everything below it along even without the children's own events.
  EXPECT_TRUE(apply(m, event("vexa-fru-removed", 10, "", "cpu")));
  EXPECT_TRUE(m.units().empty());
  EXPECT_FALSE(apply(m, event("vexa-fru-removed", 10, "", "cpu"))) << "a second removal is a no-op";
  // Insertion and the power-on announce the same node twice.
  EXPECT_TRUE(apply(m, event("vexa-fru-added", 20, "/frutree/chassis/SB1/cpu", "cpu", 0x0501)));
  EXPECT_FALSE(apply(m, event("vexa-fru-added", 20, "/frutree/chassis/SB1/cpu", "cpu", 0x0501)));
  EXPECT_EQ(paths(m), (std::vector<std::string>{"/frutree/chassis/SB1/cpu"}));
  // A new node at a known path replaces the old one (one unit per path).
  EXPECT_TRUE(apply(m, event("vexa-fru-added", 21, "/frutree/chassis/SB1/cpu", "cpu", 0x0501)));
  EXPECT_EQ(m.units().size(), 1u);
  EXPECT_EQ(m.units().count(21), 1u);
  // Other events and malformed ones change nothing.
  EXPECT_FALSE(apply(m, {{"name", "vexa-state-change"}}));
  EXPECT_FALSE(apply(m, {{"name", "vexa-fru-added"}, {"attrs", 3}}));
  EXPECT_FALSE(apply(m, event("vexa-fru-added", 22, "", "cpu")));  // added without a path
  EXPECT_FALSE(apply(m, json::array()));
}

// A snapshot taken after the events of the replay (the unit was removed and re-inserted
// under a new handle): the replay passes through older states and ends at the tree.
TEST(UnitModel, ReplayOverANewerSnapshotConverges) {
  UnitModel m;
  json t = tree();
  m.reset(t);
  const std::vector<json> replay = {
      event("vexa-fru-removed", 12, "", "dimm"),
      event("vexa-fru-added", 30, "/frutree/chassis/SB0/cpu/D0/dimm", "dimm", 0x0300),
  };
  // The snapshot already shows handle 12 replaced by 30.
  t["children"][0]["children"][0]["children"][0]["children"][0]["children"][0]["handle"] = 30;
  m.reset(t);
  // Replayed from before the removal: an older add of 12 first, then the two events.
  apply(m, event("vexa-fru-added", 12, "/frutree/chassis/SB0/cpu/D0/dimm", "dimm", 0x0300));
  for (const json& e : replay) apply(m, e);
  EXPECT_EQ(m.units().count(30), 1u);
  EXPECT_EQ(m.units().count(12), 0u);
  EXPECT_EQ(m.units().size(), 2u);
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
