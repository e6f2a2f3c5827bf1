// The canonical machine: what it holds and in which order.
#include <gtest/gtest.h>

#include <set>

#include "ContainerNum.h"
#include "machine_fixture.h"

using namespace tmv;

namespace {

// Components below one slot-1 board, itself included: the board, its sub-FRUs, its cards.
int slot1Share(TMVComponentType_t t) {
  switch (t) {
    case TYPE_HPCI:
    case TYPE_HPCIX:
    case TYPE_V2HPCIX:
      return 1 + 1 + 4;
    case TYPE_MCPU:
      return 1 + 4;
    case TYPE_WPCI:
      return 1 + 2 + 2 + 2;
    default:
      return 0;
  }
}

TEST(Machine, HoldsEveryUnitAndSubFRUOfEachAssignment) {
  for (const tmvtest::Assignment& a : tmvtest::assignments()) {
    SCOPED_TRACE(a.name);
    const std::vector<TMVComponent> all = machineComponents(a.types);
    // Fan trays, power supplies, CSB/SC/SCPER; per expander the board with its CDC
    // DIMM and the CPU board with 8 E-cache modules and 32 DIMMs.
    size_t expected = 8 + 6 + 2 * 3 + MAX_EXP_BOARDS * (2 + 1 + 40);
    for (TMVComponentType_t t : a.types) expected += slot1Share(t);
    EXPECT_EQ(all.size(), expected);
    for (const TMVComponent& c : all) {
      EXPECT_NE(isUnit(c), isSubFRU(c)) << c.msgString();
    }
  }
}

TEST(Machine, SubFRUsFollowTheirBoardInListOrder) {
  const std::vector<TMVComponent> all = machineComponents();
  for (size_t i = 0; i < all.size(); ++i) {
    if (!isUnit(all[i])) continue;
    const std::vector<TMVComponent> subs = subFRUComponents(all[i]);
    SCOPED_TRACE(all[i].msgString());
    // The k-th sub-FRU of a kind is the one getContainerNumInfo numbers with index k.
    int k = 0;
    ContainerType_t previous = static_cast<ContainerType_t>(0);
    for (size_t j = 0; j < subs.size(); ++j) {
      ASSERT_LT(i + 1 + j, all.size());
      EXPECT_EQ(all[i + 1 + j], subs[j]);
      ContainerType_t type;
      int index = 0;
      ASSERT_TRUE(tmvtest::subContainer(subs[j], type, index));
      if (type != previous) k = 0, previous = type;
      EXPECT_EQ(index, k++) << subs[j].msgString();
    }
  }
  // Mezzanines of both hPCIX boards carry the board's type.
  for (TMVComponentType_t board : {TYPE_HPCIX, TYPE_V2HPCIX}) {
    const auto subs = subFRUComponents(TMVComponent(LOC_SLOT1, 1, board));
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].parentType, board);
  }
}

TEST(Machine, CardsFollowTheTablesOfTheirBoard) {
  struct Card {
    TMVComponentType_t type;
    int unitIndex;
    const char* location;  // the card slot its path names
  };
  struct Case {
    TMVComponentType_t board;
    std::vector<Card> cards;
  };
  const Case cases[] = {
      {TYPE_HPCI, {{33, 0, "IOC0"}, {33, 1, "IOC2"}, {34, 0, "IOC1"}, {34, 1, "IOC3"}}},
      {TYPE_HPCIX, {{33, 0, "IOC0"}, {33, 1, "IOC2"}, {34, 0, "IOC1"}, {33, 2, "IOC3"}}},
      {TYPE_V2HPCIX, {{33, 0, "IOC0"}, {33, 1, "IOC2"}, {34, 0, "IOC1"}, {33, 2, "IOC3"}}},
      {TYPE_WPCI, {{33, 0, "IOC0"}, {34, 0, "IOC1"}, {36, 0, "PAR0"}, {36, 1, "PAR1"}}},
      {TYPE_MCPU, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.board);
    const std::vector<TMVComponent> cards = cardComponents(7, k.board);
    ASSERT_EQ(cards.size(), k.cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
      EXPECT_EQ(cards[i].typeCode, k.cards[i].type);
      EXPECT_EQ(cards[i].unitIndex, k.cards[i].unitIndex);
      EXPECT_EQ(cards[i].parentType, k.board);
      const std::string path = cards[i].vexaFruPath();
      const std::string loc = path.substr(0, path.rfind('/'));
      EXPECT_EQ(loc.substr(loc.rfind('/') + 1), k.cards[i].location) << path;
    }
  }
}

TEST(Machine, DefaultSpreadsEverySlot1TypeAndEmptySlotsStayEmpty) {
  std::set<TMVComponentType_t> types;
  for (int e = 0; e < MAX_EXP_BOARDS; ++e) types.insert(defaultSlot1Type(e));
  EXPECT_EQ(types, std::set<TMVComponentType_t>(std::begin(tmvtest::kSlot1Types),
                                                std::end(tmvtest::kSlot1Types)));

  Slot1Types none;
  none.fill(TYPE_NONE);
  for (const TMVComponent& c : machineComponents(none)) {
    EXPECT_NE(c.location, LOC_SLOT1) << c.msgString();
  }
}

}  // namespace
