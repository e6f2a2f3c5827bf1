// The staged configuration files build the tree that the plug-in relies on: the root
// file makes the skeleton, and every unit's and sub-FRU's file, parsed under its
// location node, makes its FRU node and the locations of everything below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ContainerNum.h"
#include "machine_fixture.h"
#include "ptree.h"
#include "vexa.h"

using namespace tmv;

namespace {

const std::string kConfDir = "/etc/opt/KRLQTMV/TMV1.5/config/fru/";

// The file each component is built from, by the plug-in's rule (per-unit names for
// CSB and expander boards, one file per type otherwise).
std::string fileOf(const TMVComponent& c) {
  switch (c.typeCode) {
    case TYPE_FANTRAY:
      return "fantray.conf";
    case TYPE_PS_A:
    case TYPE_PS_B:
      return "powersupply.conf";
    case TYPE_CSB:
      return "csb" + std::to_string(c.number) + ".conf";
    case TYPE_SC:
      return "sc.conf";
    case TYPE_SCPER:
      return "scper.conf";
    case TYPE_EXB:
      return "exb" + std::to_string(c.number) + ".conf";
    case TYPE_CPU:
      return "cpu.conf";
    case TYPE_MCPU:
      return "mcpu.conf";
    case TYPE_HPCI:
      return "hpci.conf";
    case TYPE_HPCIX:
      return "hpcix.conf";
    case TYPE_V2HPCIX:
      return "v2hpcix.conf";
    case TYPE_WPCI:
      return "wpci.conf";
    case TYPE_C3V:
      return "c3v.conf";
    case TYPE_C3VX:
      return "c3vx.conf";
    case TYPE_C5V:
      return "c5v.conf";
    case TYPE_PAROLI:
      return "pars.conf";
    case TYPE_ECACHE:
      return "ecache.conf";
    case TYPE_DIMM:
      return "dimm.conf";
    case TYPE_CDCDIMM:
      return "cdcdimm.conf";
    case TYPE_MEZZ:
      return "mezz.conf";
    case TYPE_MEZZX:
      return "mezzx.conf";
    case TYPE_WCIDIMM:
      return "wcidimm.conf";
    default:
      return "";
  }
}

std::string locationOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// A node at `path` with the 4-byte properties named; fills `handle` when it is there.
::testing::AssertionResult hasNode(const std::string& path,
                                   std::initializer_list<const char*> props,
                                   vexa_nodehdl_t* handle = nullptr) {
  vexa_nodehdl_t node = 0;
  if (int rc = ptree_get_node_by_path(path.c_str(), &node); rc != PTREE_SUCCESS) {
    return ::testing::AssertionFailure() << "no node " << path << " (" << rc << ")";
  }
  for (const char* prop : props) {
    std::uint32_t value = 0;
    if (int rc = ptree_get_propval_by_name(node, prop, &value, sizeof value); rc != 0) {
      return ::testing::AssertionFailure()
             << path << " has no 4-byte " << prop << " (" << rc << ")";
    }
  }
  if (handle != nullptr) *handle = node;
  return ::testing::AssertionSuccess();
}

int parseUnder(const std::string& path, const std::string& file) {
  vexa_nodehdl_t node = 0;
  if (int rc = ptree_get_node_by_path(path.c_str(), &node); rc != 0) return rc;
  return vexad_pluginutil_parse_config_file(node, (kConfDir + file).c_str());
}

class ConfTree : public ::testing::TestWithParam<tmvtest::Assignment> {
 protected:
  void SetUp() override {
    vexa::resetTree();
    vexa::setSysroot(TMV_TEST_SYSROOT);
    vexa_nodehdl_t root = 0;
    ASSERT_EQ(ptree_get_root(&root), PTREE_SUCCESS);
    ASSERT_EQ(vexad_pluginutil_parse_config_file(root, (kConfDir + "vexafrutree.conf").c_str()),
              PTREE_SUCCESS)
        << vexa::lastParseError();
  }
  void TearDown() override {
    vexa::resetTree();
    vexa::setSysroot("/");
  }

  // Builds every component of the machine the way the plug-in does, parents first.
  void buildMachine(const std::vector<TMVComponent>& all) {
    for (const TMVComponent& c : all) {
      SCOPED_TRACE(c.msgString());
      const std::string path = c.vexaFruPath();
      ASSERT_TRUE(hasNode(locationOf(path), {"STATE"}));
      ASSERT_EQ(parseUnder(locationOf(path), fileOf(c)), PTREE_SUCCESS) << vexa::lastParseError();
      ASSERT_TRUE(hasNode(path, {"STATE", "ContainerInfo"}));
    }
  }
};

TEST_P(ConfTree, EveryUnitAndSubFRUBuildsUnderItsLocation) {
  buildMachine(machineComponents(GetParam().types));
}

INSTANTIATE_TEST_SUITE_P(Assignments, ConfTree, ::testing::ValuesIn(tmvtest::assignments()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConfTree, RootFileHoldsTheCenterplaneWithItsContainerInfo) {
  const TMVComponent cp = centerplaneComponent();
  vexa_nodehdl_t node = 0;
  ASSERT_TRUE(hasNode(locationOf(cp.vexaFruPath()), {"STATE"}));
  ASSERT_TRUE(hasNode(cp.vexaFruPath(), {"STATE", "ContainerInfo"}, &node));
  std::uint32_t info = 0;
  ASSERT_EQ(ptree_get_propval_by_name(node, "ContainerInfo", &info, sizeof info), 0);
  EXPECT_EQ(info, tmvtest::infoOf(cp));
  std::int32_t state = -1;
  ASSERT_EQ(ptree_get_propval_by_name(node, "STATE", &state, sizeof state), 0);
  EXPECT_EQ(state, 0);
}

// A cassette whose type is settled to 35 builds from c3vx.conf at the same location.
TEST_F(ConfTree, SettledCassetteBuildsAtTheSameLocation) {
  for (TMVComponentType_t board : {TYPE_HPCIX, TYPE_V2HPCIX}) {
    const int exb = board == TYPE_HPCIX ? 2 : 3;
    TMVComponent slot1(LOC_SLOT1, exb, board);
    ASSERT_NO_FATAL_FAILURE(buildMachine({TMVComponent(LOC_EXB, exb, TYPE_EXB), slot1}));
    for (TMVComponent c : cardComponents(exb, board)) {
      if (c.typeCode == TYPE_C3V) c.typeCode = TYPE_C3VX;
      ASSERT_NO_FATAL_FAILURE(buildMachine({c}));
    }
  }
}

// A unit that is removed and inserted again builds from the same file at the same
// location: nothing a unit's file creates is left behind outside its own node.
TEST_F(ConfTree, UnitsRebuildAfterTheirNodeIsRemoved) {
  const std::vector<TMVComponent> all = machineComponents();
  ASSERT_NO_FATAL_FAILURE(buildMachine(all));
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    SCOPED_TRACE(it->msgString());
    vexa_nodehdl_t node = 0;
    ASSERT_TRUE(hasNode(it->vexaFruPath(), {}, &node));
    ASSERT_EQ(ptree_delete_node(node), 0);
    ASSERT_EQ(ptree_destroy_node(node), 0);
    ASSERT_EQ(parseUnder(locationOf(it->vexaFruPath()), fileOf(*it)), PTREE_SUCCESS)
        << vexa::lastParseError();
    ASSERT_TRUE(hasNode(it->vexaFruPath(), {"STATE", "ContainerInfo"}));
  }
}

// Every staged file parses, including those no unit of the machine above uses.
TEST_F(ConfTree, EveryStagedFileParses) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TMV_TEST_SYSROOT + kConfDir)) {
    const std::string name = entry.path().filename();
    if (name == "vexafrutree.conf") continue;
    SCOPED_TRACE(name);
    vexa::resetTree();
    vexa_nodehdl_t root = 0;
    ASSERT_EQ(ptree_get_root(&root), 0);
    EXPECT_EQ(vexad_pluginutil_parse_config_file(root, (kConfDir + name).c_str()), 0)
        << vexa::lastParseError();
    ++files;
  }
  EXPECT_EQ(files, 41);
}

}  // namespace
