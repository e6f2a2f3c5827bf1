// In-process end to end, through the plug-in's door as the platform daemons call it: an
// expander board and its powered CPU board, the SEEPROM-ready query, power-off and the
// removal of the whole expander.

#include "ContainerNum.h"
#include "state_fixture.h"

namespace state_test {
namespace {

class EndToEndTest : public StateTest {
 protected:
  // Door method 5: (ready flag, status).
  std::pair<unsigned, int> seepromsReady(tmv::TMVComponentLocation_t loc, unsigned n) {
    std::vector<tmv::door::Value> results;
    EXPECT_EQ(0, call(5, {static_cast<std::int32_t>(loc), static_cast<std::uint32_t>(n)}, results));
    if (results.size() != 2) {
      ADD_FAILURE() << "method 5 gave " << results.size() << " results";
      return {99, 99};
    }
    return {std::get<std::uint32_t>(results[0]), std::get<std::int32_t>(results[1])};
  }
};

TEST_F(EndToEndTest, ExpanderAndCpuBoardThroughTheDoor) {
  startEmpty();
  const int n = 5;
  const TMVComponent x = exb(n), board = cpu(n);
  const auto modules = tmv::subFRUComponents(board);
  ASSERT_EQ(40u, modules.size());

  ASSERT_EQ(0, sim().hotInsert(x));
  ASSERT_EQ(0, sim().hotInsert(board));
  EXPECT_TRUE(nodeExists(x.vexaFruPath()));
  EXPECT_TRUE(nodeExists(board.vexaFruPath()));
  for (const TMVComponent& m : modules) EXPECT_TRUE(nodeExists(m.vexaFruPath())) << m.msgString();
  EXPECT_EQ(1, intProp(board.vexaFruPath(), "STATE"));

  drain();
  // The board: added by its insertion and by its power-on.
  const auto added = eventNodes("vexa-fru-added");
  EXPECT_EQ(2, std::count(added.begin(), added.end(), "cpu"));
  EXPECT_EQ(2, std::count(added.begin(), added.end(), "exb"));
  EXPECT_EQ(std::make_pair(1u, 0), seepromsReady(tmv::LOC_SLOT0, n));
  EXPECT_EQ(std::make_pair(1u, 0), seepromsReady(tmv::LOC_EXB, n));

  // Power-off: the module nodes go, the board stays with "STATE" 0, no longer ready.
  ASSERT_EQ(0, sim().hotPowerOff(board));
  drain();
  for (const TMVComponent& m : modules) EXPECT_FALSE(nodeExists(m.vexaFruPath())) << m.msgString();
  EXPECT_TRUE(nodeExists(board.vexaFruPath()));
  EXPECT_EQ(0, intProp(board.vexaFruPath(), "STATE"));
  EXPECT_EQ(std::make_pair(0u, 0), seepromsReady(tmv::LOC_SLOT0, n));

  // Removal of the expander board: the CPU board, then the CDC DIMM, then the expander
  // board, each container's SEEPROM data purged.
  clearEvents();
  const std::size_t purgesBefore = sim().purges().size();
  ASSERT_EQ(0, sim().hotRemove(x));
  drain();
  EXPECT_FALSE(nodeExists(x.vexaFruPath()));
  EXPECT_EQ(0, intProp(FRUState::getLocPath(x.vexaFruPath()), "STATE"));
  EXPECT_EQ(-1, power(board));
  EXPECT_EQ(-1, power(x));

  ContainerNum cn;
  std::vector<unsigned> want;
  // The CPU board's sub-FRU list is the one of its power-on; its nodes are gone already,
  // but its removal still names them (each removal then fails) before the board itself.
  std::vector<TMVComponent> order;
  order.push_back(board);
  for (const TMVComponent& s : tmv::subFRUComponents(x)) order.push_back(s);
  order.push_back(x);
  for (const TMVComponent& c : order) {
    tmv::ContainerInfo_t info = 0;
    ASSERT_EQ(0, cn.getContainerInfo(c, info));
    want.push_back(info & 0xffffff00u);
  }
  std::vector<unsigned> got;
  const auto purges = sim().purges();
  for (std::size_t i = purgesBefore; i < purges.size(); ++i) got.push_back(purges[i] & 0xffffff00u);
  EXPECT_EQ(want, got);
  EXPECT_EQ((std::vector<std::string>{"cpu", "cdc-dimm", "exb"}), eventNodes("vexa-fru-removed"));
}

}  // namespace
}  // namespace state_test
