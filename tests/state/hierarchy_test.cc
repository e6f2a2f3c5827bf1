// Units wait for their ancestors and are inserted with them; removing an ancestor takes
// every descendant and sub-FRU with it, bottom-up.

#include "ContainerNum.h"
#include "state_fixture.h"

namespace state_test {
namespace {

class HierarchyTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    e = exbWith(tmv::TYPE_HPCI);
    ASSERT_GE(e, 0);
  }
  int e = -1;
};

std::size_t firstIndex(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST_F(HierarchyTest, WaitingUnitsAreInsertedWithTheirAncestorsInOrder) {
  startEmpty();
  TMVComponent board = slot1(e);
  TMVComponent card = firstCard(e);
  // The slot-1 board's parent has no state; the card's parent has one, its grandparent
  // none: both wait, registered but without nodes.
  ASSERT_EQ(0, insert(board));
  ASSERT_EQ(0, insert(card));
  drain();
  EXPECT_EQ(FRU_POWER_OFF, power(board));
  EXPECT_EQ(FRU_POWER_OFF, power(card));
  EXPECT_FALSE(nodeExists(board.vexaFruPath()));
  EXPECT_FALSE(nodeExists(card.vexaFruPath()));
  EXPECT_TRUE(events().empty());

  ASSERT_EQ(0, insert(exb(e)));
  drain();
  for (const TMVComponent& c : {exb(e), board, card}) {
    EXPECT_TRUE(nodeExists(c.vexaFruPath())) << c.msgString();
    EXPECT_EQ(FRU_POWER_ON, power(c)) << c.msgString();
  }
  const auto added = eventNodes("vexa-fru-added");
  const std::size_t x = firstIndex(added, "exb"), b = firstIndex(added, "hpci");
  const std::string cardPath = card.vexaFruPath();
  const std::size_t k = firstIndex(added, cardPath.substr(cardPath.rfind('/') + 1));
  ASSERT_LT(k, added.size());
  EXPECT_LT(x, b);
  EXPECT_LT(b, k);
}

TEST_F(HierarchyTest, ChildResultsAreOredIntoTheParents) {
  startEmpty();
  ASSERT_EQ(0, insert(cpu(e)));
  ASSERT_EQ(0, insert(slot1(e)));
  vexa::injectFault({vexa::Op::ParseConfigFile, 16, 0, 1, CPU_CONFIGFILE});
  vexa::injectFault({vexa::Op::ParseConfigFile, 32, 0, 1, HPCI_CONFIGFILE});
  EXPECT_EQ(16 | 32, insert(exb(e)));
  EXPECT_TRUE(nodeExists(exb(e).vexaFruPath()));
  EXPECT_FALSE(nodeExists(cpu(e).vexaFruPath()));
}

TEST_F(HierarchyTest, RemovingAnAncestorRemovesEverythingBelowBottomUp) {
  startEmpty();
  TMVComponent board0 = cpu(e), board1 = slot1(e), card = firstCard(e), x = exb(e);
  for (const TMVComponent& c : {x, board0, board1, card}) ASSERT_EQ(0, insert(c));
  drain();
  clearEvents();
  const std::size_t purgesBefore = sim().purges().size();

  ASSERT_EQ(0, tree()->removeFRU(x));
  drain();

  for (const TMVComponent& c : {x, board0, board1, card}) {
    EXPECT_EQ(-1, power(c)) << c.msgString();
    EXPECT_FALSE(nodeExists(c.vexaFruPath())) << c.msgString();
  }
  EXPECT_EQ(0, intProp(FRUState::getLocPath(x.vexaFruPath()), "STATE"));

  // Bottom-up: the CPU's modules, the CPU; the card, the mezzanine, the slot-1 board;
  // the CDC DIMM; the expander board last. Each container's SEEPROM data is purged.
  std::vector<TMVComponent> order;
  for (const TMVComponent& s : tmv::subFRUComponents(board0)) order.push_back(s);
  order.push_back(board0);
  order.push_back(card);
  for (const TMVComponent& s : tmv::subFRUComponents(board1)) order.push_back(s);
  order.push_back(board1);
  for (const TMVComponent& s : tmv::subFRUComponents(x)) order.push_back(s);
  order.push_back(x);

  std::vector<unsigned> want;
  ContainerNum cn;
  for (const TMVComponent& c : order) {
    tmv::ContainerInfo_t info = 0;
    ASSERT_EQ(0, cn.getContainerInfo(c, info)) << c.msgString();
    want.push_back(info & 0xffffff00u);  // the detail byte does not name the container
  }
  std::vector<unsigned> got;
  const auto purges = sim().purges();
  for (std::size_t i = purgesBefore; i < purges.size(); ++i) got.push_back(purges[i] & 0xffffff00u);
  EXPECT_EQ(want, got);

  const auto removed = eventNodes("vexa-fru-removed");
  ASSERT_EQ(order.size(), removed.size());
  EXPECT_EQ("ecache", removed.front());
  EXPECT_EQ("exb", removed.back());
}

}  // namespace
}  // namespace state_test
