// The unit records' writer and reader together, in-process against the real tree: the
// tree calls a plug-in makes for a unit become the records vexad keeps in its ring, and
// every element of the ring reads back through decodeStreamElement as it was meant.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TempDir.h"
#include "nvpost.h"
#include "ptree.h"
#include "streamelement.h"
#include "unitrecords.h"
#include "vexa.h"
#include "vexadproto.h"
#include "watchers.h"

namespace vexad {
namespace {

using namespace std::chrono_literals;
using Kind = StreamElement::Kind;

// A location path alternates location names with the nodes of the FRUs they hold. The name drops
// "/frutree/chassis/" and keeps every other part: "EXB5/exb/SB1/hpci/IOC3" loses "exb" and "hpci"
// and becomes "EXB5/SB1/IOC3".
TEST(UnitNames, AreTheLocationNamesBelowTheChassis) {
  const struct {
    const char* location;
    const char* unit;
  } rows[] = {
      {"/frutree/chassis/FT3", "FT3"},                               // a unit with no parent unit
      {"/frutree/chassis/EXB5/exb/SB0", "EXB5/SB0"},                 // a slot board
      {"/frutree/chassis/EXB5/exb/SB1/hpci/IOC3", "EXB5/SB1/IOC3"},  // a card on a board
      {"/elsewhere/X", "/elsewhere/X"},  // outside the chassis: as it is
  };
  for (const auto& r : rows) EXPECT_EQ(UnitRecorder::unitName(r.location), r.unit) << r.location;
}

// The tree, its event queue and the NVRAM completions are state of the process, not of the
// fixture, so each test must start by resetting them.
class UnitRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drained before the reset, so that no event of an earlier test is delivered into the new
    // tree.
    vexa::drainEvents();
    vexa::resetTree();
    // Configuration paths are taken below the sysroot. With "/" the temporary directory's full
    // paths work as they are.
    vexa::setSysroot("/");
    vexa::setConfigSettleTime(0ns);
    test::resetNvCompletions();
  }
  void TearDown() override { vexa::drainEvents(); }

  std::string file(const std::string& name, const std::string& text) {
    return dir_.write(name, text);
  }
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A path not found
  // fails the test and gives handle 0.
  vexa_nodehdl_t node(const char* path) {
    vexa_nodehdl_t h = 0;
    EXPECT_EQ(ptree_get_node_by_path(path, &h), 0) << path;
    return h;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void setState(vexa_nodehdl_t n, const char* name, std::int32_t v) {
    ASSERT_EQ(ptree_update_propval_by_name(n, name, &v, 4), 0) << name;
  }
  void setInfo(vexa_nodehdl_t n, std::uint32_t v) {
    ASSERT_EQ(ptree_update_propval_by_name(n, "ContainerInfo", &v, 4), 0);
  }
  void post(const char* name, vexa_nodehdl_t parent, vexa_nodehdl_t fru) {
    ASSERT_EQ(test::postNv(name, {{"vexa-parent-handle", parent}, {"vexa-fru-handle", fru}}), 0);
  }

  tmvtest::TempDir dir_{"vexad-records"};
};

TEST_F(UnitRecordsTest, TheTreeCallsOfAUnitsLifeBecomeItsRecordsAndReadBack) {
  WatcherSet set;
  // Attached before the first tree call, so that the rebuild's begin is in the ring as element 1.
  set.attach();
  vexa_nodehdl_t root = 0;
  ASSERT_EQ(ptree_get_root(&root), 0);
  // The plug-in's root file, outside a door call: a rebuild begins.
  ASSERT_EQ(vexad_pluginutil_parse_config_file(
                root, file("vexafrutree.conf",
                           "node frutree frutree {\n node chassis chassis {\n"
                           "  node FT3 location {\n   prop STATE int32 0\n  }\n }\n}\n")
                          .c_str()),
            0);
  // Both properties are declared here because the later calls update them by name, at the size
  // they were declared with.
  const std::string unitFile =
      file("fantray.conf",
           "node fan-tray fan-tray {\n prop STATE int32 0\n prop ContainerInfo uint32 0\n}\n");
  const vexa_nodehdl_t loc = node("/frutree/chassis/FT3");
  // Built, announced, powered on and announced, powered off, removed and announced.
  ASSERT_EQ(vexad_pluginutil_parse_config_file(loc, unitFile.c_str()), 0);
  setState(loc, "STATE", 1);
  const vexa_nodehdl_t fru = node("/frutree/chassis/FT3/fan-tray");
  // Numbered before it is announced: the inserted record must already carry this value.
  setInfo(fru, 0x0103000d);
  post("vexa-fru-added", loc, fru);
  // The STATE write alone gives no powered-on record ahead of the event: the post below is element
  // 4 and the record, citing it, element 5. The power-off further down is recorded with no event
  // at all.
  setState(fru, "STATE", 1);
  post("vexa-fru-added", loc, fru);
  setState(fru, "STATE", 0);
  // Deleting takes the node out of the tree but leaves its handle usable for the post below. The
  // removed record must still give the path and ContainerInfo the node had.
  ASSERT_EQ(ptree_delete_node(fru), 0);
  post("vexa-fru-removed", loc, fru);
  setState(loc, "STATE", 0);
  // A file that does not parse: the build failed.
  ASSERT_NE(vexad_pluginutil_parse_config_file(loc, file("fantray.conf", "node {\n").c_str()), 0);
  // The plug-in's work is over: the rebuild ends.
  ASSERT_EQ(vexad_plugin_busy("test rebuild", 1), 0);
  ASSERT_EQ(vexad_plugin_busy("test rebuild", 0), 0);
  // Events are delivered on their own; without this wait the poll could run before the last
  // elements are in the ring.
  vexa::drainEvents();

  unsigned w = 0;
  // Subscribed only after everything has happened: a cursor at seq 0 stands before element 1, so
  // the ring replays from its start.
  ASSERT_EQ(set.subscribe(w, Cursor{"", 0}), VEXAD_OK);
  WatcherSet::PollResult r;
  ASSERT_EQ(set.poll(w, 0ms, MAX_PAYLOAD_BYTES, r), VEXAD_OK);
  std::vector<StreamElement> all;
  for (const auto& text : r.events) {
    StreamElement e;
    std::string error;
    ASSERT_TRUE(decodeStreamElement(nlohmann::json::parse(*text), e, error)) << error << *text;
    EXPECT_EQ(e.at.boot, set.boot());
    EXPECT_EQ(e.at.seq, all.size() + 1) << *text;  // one gap-free sequence for both kinds
    all.push_back(std::move(e));
  }
  // Row i is the element with seq i + 1, and `events` holds the seqs of the tree events a record
  // cites: "removed" is element 8 and cites 7, the event just before it.
  struct Want {
    Kind kind;
    const char* what;  // the tree event's name or the record's change
    std::vector<std::uint64_t> events;
    std::int64_t oldState = 0, newState = 0;
  };
  const Want want[] = {
      {Kind::RebuildBegin, "", {}},
      {Kind::TreeEvent, "vexa-fru-added", {}},
      {Kind::Unit, "inserted", {2}, 0, 1},
      {Kind::TreeEvent, "vexa-fru-added", {}},
      {Kind::Unit, "powered-on", {4}, 0, 1},
      {Kind::Unit, "powered-off", {}, 1, 0},
      {Kind::TreeEvent, "vexa-fru-removed", {}},
      {Kind::Unit, "removed", {7}, 1, 0},
      {Kind::Unit, "build-failed", {}, 0, 0},
      {Kind::RebuildEnd, "", {}},
  };
  ASSERT_EQ(all.size(), std::size(want));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const StreamElement& e = all[i];
    SCOPED_TRACE("element " + std::to_string(i + 1));
    ASSERT_EQ(e.kind, want[i].kind);
    if (e.kind == Kind::TreeEvent) {
      EXPECT_EQ(e.name, want[i].what);
    }
    if (e.kind == Kind::RebuildBegin || e.kind == Kind::RebuildEnd) {
      EXPECT_EQ(e.reason, "monitor-up");
    }
    if (e.kind != Kind::Unit) continue;
    EXPECT_EQ(e.change, want[i].what);
    EXPECT_EQ(e.events, want[i].events);
    EXPECT_EQ(e.oldState, want[i].oldState);
    EXPECT_EQ(e.newState, want[i].newState);
    EXPECT_EQ(e.unit, "FT3");
    EXPECT_EQ(e.location, "/frutree/chassis/FT3");
    EXPECT_EQ(e.unitKind, "fan-tray");
    // A failed build leaves no FRU node, so its record has a location and a unit but no path or
    // ContainerInfo.
    EXPECT_EQ(e.path, e.change == "build-failed" ? "" : "/frutree/chassis/FT3/fan-tray");
    EXPECT_EQ(e.containerInfo, e.change == "build-failed" ? 0u : 0x0103000du);
    EXPECT_EQ(e.causeType, "rebuild");
    EXPECT_EQ(e.reason, "monitor-up");
  }
  // The rebuild's end counts the fan tray although it was removed before the rebuild was over.
  EXPECT_EQ(all.back().units, 1u);
  EXPECT_EQ(all.back().modules, 0u);
  // The deleted node still exists behind its handle until it is destroyed here.
  ASSERT_EQ(ptree_destroy_node(fru), 0);
}

TEST(StreamElements, WhatVexadWouldNotWriteIsRefusedNamingWhy) {
  const std::string boot(32, 'a');
  // A well-formed start shared by the later rows, so that each is refused for its own fault and
  // not for its seq, boot or time.
  const std::string env = "\"seq\":3,\"boot\":\"" + boot + "\",\"time\":\"t\",";
  const struct {
    std::string text;
    const char* says;
  } rows[] = {
      {"[]", "not a JSON object"},
      {"{\"notice\":\"other\"}", "unknown notice"},
      {"{\"notice\":\"resync\",\"seq\":1}", "resync notice without"},
      {"{\"seq\":3,\"boot\":\"XYZ\",\"time\":\"t\",\"name\":\"n\"}", "malformed boot id"},
      {"{" + env + "\"attrs\":[]}", "tree event without a name"},
      {"{" + env + "\"record\":\"gap\"}", "unknown record"},
      {"{" + env + "\"record\":\"rebuild-end\",\"reason\":\"rescan\"}", "without its counts"},
      {"{" + env + "\"record\":\"unit\",\"change\":\"inserted\"}", "without one of its fields"},
  };
  for (const auto& r : rows) {
    StreamElement e;
    // Set beforehand to show that a refused element leaves the caller's struct as it was, with no
    // field half filled in.
    e.name = "untouched";
    std::string error;
    EXPECT_FALSE(decodeStreamElement(nlohmann::json::parse(r.text), e, error)) << r.text;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.text << ": " << error;
    EXPECT_EQ(e.name, "untouched") << r.text;
  }
  // The length must be exactly 32 and the letters lower case; a longer id is refused, not cut.
  EXPECT_TRUE(isBootId(boot));
  EXPECT_FALSE(isBootId(std::string(31, 'a')));
  EXPECT_FALSE(isBootId(std::string(32, 'A')));
  EXPECT_FALSE(isBootId(std::string(64, 'a')));
}

}  // namespace
}  // namespace vexad
