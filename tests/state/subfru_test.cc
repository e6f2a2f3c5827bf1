// The sub-FRU lists of every class, and the CPU and MCPU boards' one SEEPROM sweep.

#include "ContainerNum.h"
#include "state_fixture.h"

namespace state_test {
namespace {

// Checks the sub-FRU records that a board's state object returns from getSubFRUInfoList, and
// counts the simulator's SEEPROM reads behind them. Most tests begin with startSimulator, create a
// state straight in the registry and compare its list with a written-out table or an expected
// count. What carries over between calls is the state object: the first listing of a powered CPU
// board reads 40 SEEPROMs, and later listings on that object reuse the answers. The last test goes
// through the insert, power and remove handlers instead, and expects them to share that single
// sweep.
const std::string kDir = "/etc/opt/KRLQTMV/TMV1.5/config/fru/";

// One expected record, by the sub-FRU's identity.
struct Sub {
  tmv::TMVComponentType_t type;
  int unit, sub, slot;
  // The hPCIX and V2 hPCIX mezzanines share type 40, mezzx.conf and CT_MEZZX, so only this field
  // separates their two rows.
  tmv::TMVComponentType_t parentType;
  const char* file;
  tmv::ContainerType_t containerType;
  // Counts from 0 within the container type on one board. It goes into the expected containerInfo,
  // while unit, sub and slot go into the component whose path is compared.
  int index;
};

class SubFRUTest : public StateTest {
 protected:
  // Yields null when the unit already has a state, so a test can create each board once until the
  // map is cleared. The pointer is used after the unlock, which relies on no other thread removing
  // the state meanwhile.
  FRUState* create(TMVComponent c) {
    registry()->lockFRUState(c);
    FRUState* s = registry()->createFRUState(c);
    registry()->unlockFRUState(c);
    return s;
  }
  // Checks every field of every record against `want`, in order.
  void expectList(const TMVComponent& board, const std::list<SubFRUInfo>& got,
                  const std::vector<Sub>& want) {
    // A mismatch returns from this helper before the loop can step past the end of a shorter list.
    // The calling test still carries on.
    ASSERT_EQ(want.size(), got.size());
    ContainerNum cn;
    auto it = got.begin();
    for (const Sub& w : want) {
      SCOPED_TRACE("sub-FRU type " + std::to_string(w.type) + " index " + std::to_string(w.index));
      TMVComponent c(board.location, board.number, w.type);
      c.unitIndex = static_cast<signed char>(w.unit);
      c.subIndex = static_cast<signed char>(w.sub);
      c.slotIndex = static_cast<signed char>(w.slot);
      c.parentType = w.parentType;
      ASSERT_EQ(0, c.validate()) << c.msgString();
      EXPECT_EQ(c.vexaFruPath(), it->fruPath);
      EXPECT_EQ(FRUState::getLocPath(c.vexaFruPath()), it->locPath);
      EXPECT_EQ(kDir + w.file, it->configFile);
      unsigned info = 0;
      cn.getContainerNumInfo(w.containerType, static_cast<char>(board.number),
                             static_cast<char>(w.index), info);
      EXPECT_EQ(info, it->containerInfo);
      // The word names the container the positions name.
      tmv::ContainerInfo_t byPosition = 0;
      ASSERT_EQ(0, cn.getContainerInfo(c, byPosition));
      // The low byte is left out here; the full word was already compared with the one built from
      // type, board number and index.
      EXPECT_EQ(byPosition & 0xffffff00u, it->containerInfo & 0xffffff00u);
      ++it;
    }
  }
};

TEST_F(SubFRUTest, ListPerClass) {
  ASSERT_EQ(0, startSimulator(platsim::defaultMachine()));
  const int h = exbWith(tmv::TYPE_HPCI), x = exbWith(tmv::TYPE_HPCIX),
            v = exbWith(tmv::TYPE_V2HPCIX), w = exbWith(tmv::TYPE_WPCI),
            m = exbWith(tmv::TYPE_MCPU);
  const auto none = tmv::TYPE_NONE;
  struct Row {
    TMVComponent board;
    std::vector<Sub> want;
    const char* why;
  } rows[] = {
      {exb(4), {{45, 0, 0, 0, none, "cdcdimm.conf", tmv::CT_CDCDIMM, 0}}, "CDC DIMM, always"},
      {slot1(h), {{39, 0, 0, 0, none, "mezz.conf", tmv::CT_MEZZ, 0}}, "hPCI mezzanine"},
      {slot1(x),
       {{40, 0, 0, 0, tmv::TYPE_HPCIX, "mezzx.conf", tmv::CT_MEZZX, 0}},
       "hPCIX mezzanine, parentType 7"},
      {slot1(v),
       {{40, 0, 0, 0, tmv::TYPE_V2HPCIX, "mezzx.conf", tmv::CT_MEZZX, 0}},
       "V2 hPCIX: the same mezzanine, parentType 3"},
      {slot1(w),
       {{44, 0, 0, 0, none, "wcidimm.conf", tmv::CT_WCIDIMM, 0},
        {44, 0, 0, 1, none, "wcidimm.conf", tmv::CT_WCIDIMM, 1}},
       "two WCI DIMMs, always"},
      {slot1(m),
       {{24, 0, 1, 0, none, "ecache.conf", tmv::CT_MCPU_ECACHE, 0},
        {24, 0, 0, 0, none, "ecache.conf", tmv::CT_MCPU_ECACHE, 1},
        {24, 1, 1, 0, none, "ecache.conf", tmv::CT_MCPU_ECACHE, 2},
        {24, 1, 0, 0, none, "ecache.conf", tmv::CT_MCPU_ECACHE, 3}},
       "MCPU: four E-cache modules, even SEEPROM sub-position 1"},
      {fanTray(0), {}, "no sub-FRUs"},
      {csb(0), {}, "no sub-FRUs"},
      {firstCard(h), {}, "no sub-FRUs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    FRUState* s = create(row.board);
    ASSERT_NE(nullptr, s);
    expectList(row.board, s->getSubFRUInfoList(), row.want);
  }

  // The CPU board: E-cache modules 0..7, then DIMMs 0..31.
  std::vector<Sub> want;
  // Even modules take sub-position 1 and odd ones 0, two to a unit: i = 5 gives unit 2, sub 0.
  for (int i = 0; i < 8; ++i)
    want.push_back({24, i / 2, 1 - i % 2, 0, none, "ecache.conf", tmv::CT_CPU_ECACHE, i});
  // Eight DIMMs to a unit, two to a slot: j = 13 gives unit 1, sub 1, slot 2, since 13 % 8 = 5 and
  // 5 / 2 = 2.
  for (int j = 0; j < 32; ++j)
    want.push_back({23, j / 8, j % 2, (j % 8) / 2, none, "dimm.conf", tmv::CT_CPU_DIMM, j});
  // Spot checks of the position formulas, stated independently of them.
  EXPECT_EQ((std::vector<int>{0, 1, 3}),
            (std::vector<int>{want[8 + 7].unit, want[8 + 7].sub, want[8 + 7].slot}));
  EXPECT_EQ((std::vector<int>{3, 1, 3}),
            (std::vector<int>{want[8 + 31].unit, want[8 + 31].sub, want[8 + 31].slot}));
  FRUState* s = create(cpu(6));
  ASSERT_NE(nullptr, s);
  expectList(cpu(6), s->getSubFRUInfoList(), want);
}

// Covers the CPU board's two kinds of read. MCAT reads are a separate operation and are not
// included.
std::uint64_t seepromReads(platsim::Simulator& sim) {
  return sim.callCount(platsim::Op::ReadLocalSeeprom) + sim.callCount(platsim::Op::ReadDIMMSeeprom);
}

TEST_F(SubFRUTest, CpuSweepsOnceAndOnlyWhenPowered) {
  platsim::Machine m = platsim::defaultMachine();
  m.expanders[6].slot0.powered = false;
  m.expanders[6].slot0.dimmMask = ~(1u << 5);  // DIMM 5 does not answer
  ASSERT_EQ(0, startSimulator(m));
  FRUState* s = create(cpu(6));
  ASSERT_NE(nullptr, s);

  // This empty answer must not be kept as the sweep's result, or the listing after power comes on
  // would stay empty too.
  EXPECT_TRUE(s->getSubFRUInfoList().empty()) << "unpowered: nothing read";
  EXPECT_EQ(0u, seepromReads(sim()));

  ASSERT_EQ(0, sim().setPowered(cpu(6), true));
  // 8 E-cache modules and 32 DIMMs, less the silent DIMM 5.
  EXPECT_EQ(39u, s->getSubFRUInfoList().size());
  EXPECT_EQ(8u, sim().callCount(platsim::Op::ReadLocalSeeprom));
  // The silent DIMM is asked as well, so its read counts although it yields no record.
  EXPECT_EQ(32u, sim().callCount(platsim::Op::ReadDIMMSeeprom));
  // Listed again while powered (every power-on, power-off and removal lists): no reads.
  EXPECT_EQ(39u, s->getSubFRUInfoList().size());
  EXPECT_EQ(40u, seepromReads(sim()));

  // The masks stand for the state's life: no more reads, DIMM 5 stays absent.
  ASSERT_EQ(0, sim().setSeepromAnswers(6, 0xff, 0xffffffffu));
  // With a sweep already done, a board without power still lists its modules, unlike the first
  // listing above.
  ASSERT_EQ(0, sim().setPowered(cpu(6), false));
  auto again = s->getSubFRUInfoList();
  EXPECT_EQ(39u, again.size());
  EXPECT_EQ(40u, seepromReads(sim()));
  for (const SubFRUInfo& sub : again) EXPECT_EQ(std::string::npos, sub.fruPath.find("/DIMM5/"));

  // A new state object sweeps again.
  registry()->clearFRUStateMap();
  // Power must be back on first, because a state that has not swept yet lists nothing for an
  // unpowered board. The old pointer `s` is dead once the map is cleared.
  ASSERT_EQ(0, sim().setPowered(cpu(6), true));
  FRUState* fresh = create(cpu(6));
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(40u, fresh->getSubFRUInfoList().size());
  // 40 reads from the first object plus 40 from this one.
  EXPECT_EQ(80u, seepromReads(sim()));
}

// A power query that fails counts as no power: the list is empty and no SEEPROM is touched, even
// though the machine has the board powered.
TEST_F(SubFRUTest, FailedPowerQueryReadsNothing) {
  ASSERT_EQ(0, startSimulator(platsim::defaultMachine()));
  platsim::Fault f;
  f.op = platsim::Op::GetPowerState;
  f.anyUnit = true;
  f.code = 2004;
  sim().injectFault(f);
  FRUState* s = create(cpu(2));
  ASSERT_NE(nullptr, s);
  EXPECT_TRUE(s->getSubFRUInfoList().empty());
  EXPECT_EQ(0u, seepromReads(sim()));
}

TEST_F(SubFRUTest, McpuSweepsItsFourMcatSeepromsOnce) {
  const int m = exbWith(tmv::TYPE_MCPU);
  platsim::Machine machine = platsim::defaultMachine();
  // Binary 1011 clears bit 2, so four reads give three records.
  machine.expanders[m].slot1.mcatMask = 0x0b;  // SEEPROM 2 does not answer
  ASSERT_EQ(0, startSimulator(machine));
  FRUState* s = create(slot1(m));
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(3u, s->getSubFRUInfoList().size());
  // The second listing must give the same three records while the read count below stays at four.
  EXPECT_EQ(3u, s->getSubFRUInfoList().size());
  EXPECT_EQ(4u, sim().callCount(platsim::Op::ReadMcatSeeprom));
}

// Through the life cycle: a powered CPU board's insert sweeps once; its power-off,
// power-on and removal list its modules again without reading a SEEPROM.
TEST_F(SubFRUTest, CpuLifeCycleSweepsOncePerStateObject) {
  startEmpty();
  // The expander goes in first because it is the CPU board's parent.
  ASSERT_EQ(0, insert(exb(6)));
  ASSERT_EQ(0, insert(cpu(6)));
  drain();
  EXPECT_EQ(40u, seepromReads(sim()));
  TMVComponent c = cpu(6);
  // The simulator's power changes before the handler runs, so a query made by the handler sees the
  // new state.
  ASSERT_EQ(0, sim().setPowered(c, false));
  EXPECT_EQ(0, tree()->poweroffFRU(c));
  ASSERT_EQ(0, sim().setPowered(c, true));
  EXPECT_EQ(0, tree()->poweronFRU(c));
  drain();
  EXPECT_TRUE(nodeExists(tmv::subFRUComponents(c).front().vexaFruPath()));
  EXPECT_EQ(0, tree()->removeFRU(c));
  drain();
  EXPECT_EQ(40u, seepromReads(sim()));
}

}  // namespace
}  // namespace state_test
