// Container numbering over whole machines: round trips, uniqueness, the parent and
// child relations, and sub-FRU information, for every slot-1 type at every expander.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <set>

#include "ContainerNum.h"
#include "machine_fixture.h"

using namespace tmv;
using tmvtest::infoOf;
using tmvtest::numberOf;

namespace {

// The parent each component must have, by the machine's structure.
std::optional<TMVComponent> expectedParent(const TMVComponent& c, const Slot1Types& types) {
  const int n = c.number;
  switch (c.location) {
    case LOC_SC:
    case LOC_SCPER:
      return TMVComponent(LOC_CSB, n, TYPE_CSB);
    case LOC_SLOT0:
      if (c.typeCode == TYPE_CPU) return TMVComponent(LOC_EXB, n, TYPE_EXB);
      return TMVComponent(LOC_SLOT0, n, TYPE_CPU);
    case LOC_SLOT1:
      if (isUnit(c) && c.parentType == TYPE_NONE) return TMVComponent(LOC_EXB, n, TYPE_EXB);
      return TMVComponent(LOC_SLOT1, n, types[n]);
    case LOC_EXB:
      if (c.typeCode == TYPE_CDCDIMM) return TMVComponent(LOC_EXB, n, TYPE_EXB);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool rangesContain(const std::list<ContainerNumRange_t>& ranges, unsigned short n) {
  return std::any_of(ranges.begin(), ranges.end(), [n](const ContainerNumRange_t& r) {
    return n >= r.first && n < r.first + r.rangeLength;
  });
}

class MachineNumbering : public ::testing::TestWithParam<tmvtest::Assignment> {};

TEST_P(MachineNumbering, EveryComponentRoundTripsToAUniqueNumber) {
  ContainerNum cn;
  std::map<unsigned short, std::string> seen;
  std::vector<TMVComponent> all = machineComponents(GetParam().types);
  all.push_back(centerplaneComponent());
  for (const TMVComponent& c : all) {
    SCOPED_TRACE(c.msgString());
    ASSERT_EQ(c.validate(), SUCCESS);
    ContainerInfo_t info = 0;
    ASSERT_EQ(cn.getContainerInfo(c, info), SUCCESS);
    EXPECT_LT(info >> 24, CONTAINER_INFO_LIMIT);
    unsigned short n = 0;
    ASSERT_EQ(cn.calcContainerNum(info, n), SUCCESS);
    EXPECT_NE(n, 0);
    EXPECT_TRUE(seen.emplace(n, c.msgString()).second)
        << "number " << n << " also used by " << seen[n];

    // The inverse gives back the component (a sub-FRU's word carries no parentType).
    TMVComponent back(LOC_NONE, -1, TYPE_NONE);
    ASSERT_EQ(cn.getTMVComponent(info, back), SUCCESS);
    TMVComponent expected = c;
    if (isSubFRU(c)) expected.parentType = TYPE_NONE;
    EXPECT_EQ(back, expected) << back.msgString();
    ContainerInfo_t again = 0;
    ASSERT_EQ(cn.getContainerInfo(back, again), SUCCESS);
    EXPECT_EQ(again, info);
    EXPECT_EQ(back.vexaFruPath(), c.vexaFruPath());
  }
}

TEST_P(MachineNumbering, ParentsAndChildrenAgreeWithTheMachine) {
  ContainerNum cn;
  const std::vector<TMVComponent> all = machineComponents(GetParam().types);
  std::set<unsigned short> earlier;
  for (const TMVComponent& c : all) {
    SCOPED_TRACE(c.msgString());
    const unsigned short n = numberOf(c);
    const std::optional<TMVComponent> parent = expectedParent(c, GetParam().types);
    const unsigned short p = parent ? numberOf(*parent) : 0;
    if (parent) {
      ASSERT_NE(p, 0) << parent->msgString();
    }
    EXPECT_EQ(cn.getParentContainerNum(n), p);
    if (p != 0) {
      EXPECT_TRUE(earlier.count(p)) << "parent listed after its child";
      std::list<ContainerNumRange_t> children;
      ASSERT_EQ(cn.getChildContainerNum(p, children), SUCCESS);
      EXPECT_TRUE(rangesContain(children, n));
    }
    earlier.insert(n);
  }
}

TEST_P(MachineNumbering, SubFRUInformationMatchesTheComponent) {
  ContainerNum cn;
  int subFRUs = 0;
  for (const TMVComponent& c : machineComponents(GetParam().types)) {
    ContainerType_t type;
    int index = 0;
    if (!tmvtest::subContainer(c, type, index)) continue;
    SCOPED_TRACE(c.msgString());
    ++subFRUs;
    EXPECT_TRUE(isSubFRU(c));
    unsigned info = 0;
    cn.getContainerNumInfo(type, static_cast<char>(c.number), static_cast<char>(index), info);
    EXPECT_EQ(info, infoOf(c));
  }
  EXPECT_GT(subFRUs, MAX_EXP_BOARDS * 41);
}

TEST_P(MachineNumbering, PathsAreUniqueAndCutToTheLocation) {
  std::set<std::string> paths;
  std::map<unsigned short, std::string> fruPathOf;
  std::vector<TMVComponent> all = machineComponents(GetParam().types);
  all.push_back(centerplaneComponent());
  for (const TMVComponent& c : all) fruPathOf[numberOf(c)] = c.vexaFruPath();
  for (const TMVComponent& c : all) {
    SCOPED_TRACE(c.msgString());
    const std::string path = c.vexaFruPath();
    ASSERT_EQ(path.rfind("/frutree/chassis/", 0), 0u) << path;
    EXPECT_TRUE(paths.insert(path).second) << path;
    const std::string loc = path.substr(0, path.rfind('/'));
    // The location node sits directly below the parent's node, or below the chassis
    // node for units without a parent (those the root file creates).
    ContainerNum cn;
    const unsigned short p = cn.getParentContainerNum(numberOf(c));
    const std::string above = p == 0 ? "/frutree/chassis" : fruPathOf.at(p);
    ASSERT_EQ(loc.rfind(above + "/", 0), 0u) << loc << " not below " << above;
    EXPECT_EQ(loc.find('/', above.size() + 1), std::string::npos) << loc;
  }
}

INSTANTIATE_TEST_SUITE_P(Assignments, MachineNumbering, ::testing::ValuesIn(tmvtest::assignments()),
                         [](const auto& info) { return info.param.name; });

// Every number in the 16-bit space: a number either names no container (no parent,
// no children) or its relations are mutually consistent.
TEST(ContainerNumbers, ParentAndChildRelationsAgreeOverTheWholeNumberSpace) {
  ContainerNum cn;
  int containers = 0;
  for (unsigned v = 0; v <= 0xffff; ++v) {
    const auto n = static_cast<unsigned short>(v);
    std::list<ContainerNumRange_t> children{{1, 1}};
    const int rc = cn.getChildContainerNum(n, children);
    const unsigned short p = cn.getParentContainerNum(n);
    if (rc != SUCCESS) {
      EXPECT_TRUE(children.empty()) << n;
      EXPECT_EQ(p, 0) << n;
      continue;
    }
    ++containers;
    for (const ContainerNumRange_t& r : children) {
      ASSERT_GT(r.rangeLength, 0);
      for (int i = 0; i < r.rangeLength; ++i) {
        EXPECT_EQ(cn.getParentContainerNum(static_cast<unsigned short>(r.first + i)), n);
      }
    }
    if (p != 0) {
      std::list<ContainerNumRange_t> siblings;
      ASSERT_EQ(cn.getChildContainerNum(p, siblings), SUCCESS) << n;
      EXPECT_TRUE(rangesContain(siblings, n)) << n;
    }
  }
  EXPECT_GT(containers, 0);
}

// A slot board's and a card's number must not depend on the type: the registry looks
// a unit up before its type is settled, and a board may be swapped for another type.
TEST(ContainerNumbers, SlotBoardAndCardNumbersIgnoreTheirTypes) {
  ContainerNum cn;
  for (int e : {0, 17}) {
    const unsigned short board = numberOf(TMVComponent(LOC_SLOT1, e, TYPE_HPCI));
    for (TMVComponentType_t t : tmvtest::kSlot1Types) {
      EXPECT_EQ(numberOf(TMVComponent(LOC_SLOT1, e, t)), board) << t;
      // The word still says which board it is, so the inverse keeps the type.
      TMVComponent back(LOC_NONE, -1, TYPE_NONE);
      ASSERT_EQ(cn.getTMVComponent(infoOf(TMVComponent(LOC_SLOT1, e, t)), back), SUCCESS);
      EXPECT_EQ(back.typeCode, t);
    }
  }
  // A cassette settled from 33 to 35 after it was numbered keeps number and location.
  for (TMVComponentType_t board : {TYPE_HPCI, TYPE_HPCIX, TYPE_V2HPCIX, TYPE_WPCI}) {
    for (TMVComponent c : cardComponents(4, board)) {
      if (c.typeCode != TYPE_C3V) continue;
      SCOPED_TRACE(c.msgString());
      TMVComponent settled = c;
      settled.typeCode = TYPE_C3VX;
      ASSERT_EQ(settled.validate(), SUCCESS);
      EXPECT_EQ(numberOf(settled), numberOf(c));
      const std::string a = c.vexaFruPath(), b = settled.vexaFruPath();
      EXPECT_EQ(a.substr(0, a.rfind('/')), b.substr(0, b.rfind('/')));
      TMVComponent back(LOC_NONE, -1, TYPE_NONE);
      ASSERT_EQ(cn.getTMVComponent(infoOf(settled), back), SUCCESS);
      EXPECT_EQ(back, settled);
    }
  }
  // The same card slot is one container whichever board and table put a card there:
  // slot 3 holds a 34 on hPCI boards and the third 33 on hPCIX boards.
  TMVComponent onHPCI(LOC_SLOT1, 9, TYPE_C5V), onHPCIX(LOC_SLOT1, 9, TYPE_C3V);
  onHPCI.unitIndex = 1, onHPCI.parentType = TYPE_HPCI;
  onHPCIX.unitIndex = 2, onHPCIX.parentType = TYPE_HPCIX;
  EXPECT_NE(numberOf(onHPCI), 0);
  EXPECT_EQ(numberOf(onHPCI), numberOf(onHPCIX));
}

TEST(ContainerNumbers, WordsThatNameNoContainerAreRejectedWithoutTouchingOutputs) {
  ContainerNum cn;
  const ContainerInfo_t cpu = infoOf(TMVComponent(LOC_SLOT0, 3, TYPE_CPU));
  const ContainerInfo_t card = infoOf(cardComponents(3, TYPE_HPCI).front());
  const ContainerInfo_t cases[] = {
      0,                                                    // kind 0
      NO_CONTAINER_INFO,                                    // the "no container" word
      38u << 24 | (cpu & 0xffffff),                         // top byte at the limit
      12u << 24,                                            // unused kind
      (cpu & 0xff00ffff) | 18u << 16,                       // expander 18
      cpu | 1u << 8,                                        // index 1 of a single container
      (cpu & 0xffffff00) | TYPE_HPCI,                       // slot-0 board word with a slot-1 type
      (card & 0xffffff00) | (4u << 4 | 1),                  // a cassette on an MCPU board
      (card & 0xffffff00) | (2u << 4 | 4),                  // a Paroli card on an hPCI board
      (card & 0xffff00ff) | 4u << 8,                        // card position 4 with a cassette type
      infoOf(TMVComponent(LOC_SLOT0, 3, TYPE_CPU)) | 0xff,  // detail not the board's type
  };
  for (ContainerInfo_t info : cases) {
    SCOPED_TRACE(info);
    unsigned short n = 4242;
    EXPECT_NE(cn.calcContainerNum(info, n), SUCCESS);
    EXPECT_EQ(n, 4242);
    TMVComponent c(LOC_FT, 99, 77);
    EXPECT_NE(cn.getTMVComponent(info, c), SUCCESS);
    EXPECT_EQ(c, TMVComponent(LOC_FT, 99, 77));
  }
}

TEST(ContainerNumbers, SubContainerInformationOutsideTheLayoutNamesNoContainer) {
  ContainerNum cn;
  struct Case {
    ContainerType_t type;
    int number;
    int index;
  };
  const Case cases[] = {
      {static_cast<ContainerType_t>(8), 0, 0},  // not a sub-container type
      {CT_CPU_ECACHE, 0, 8},                    // a CPU board has E-cache 0 to 7
      {CT_MCPU_ECACHE, 0, 4},                   // an MCPU board has 0 to 3
      {CT_CPU_DIMM, 0, 32},                     // DIMMs 0 to 31
      {CT_WCIDIMM, 0, 2},                       // WCI DIMMs 0 and 1
      {CT_MEZZ, 0, 1},                          // one mezzanine
      {CT_CDCDIMM, 18, 0},                      // expanders 0 to 17
      {CT_MEZZX, -1, 0},                        // number 255 as an 8-bit value
      {CT_CPU_DIMM, 0, -1},                     // index 255
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.type << "/" << k.number << "/" << k.index);
    unsigned info = 0x12345678;
    cn.getContainerNumInfo(k.type, static_cast<char>(k.number), static_cast<char>(k.index), info);
    EXPECT_EQ(info, NO_CONTAINER_INFO);
    EXPECT_GE(info >> 24, CONTAINER_INFO_LIMIT);
  }
}

}  // namespace
