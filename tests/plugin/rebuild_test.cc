// The start-up rebuild against the in-process simulator: what it learns of a machine, what
// absent units hide, and how its failures stay within one thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "FRUState.h"
#include "FRUTree.h"
#include "Machine.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "harness.h"
#include "msgcat.h"
#include "proxies.h"

namespace fruevent_test {
namespace {

using platsim::Op;

class RebuildTest : public PluginHarness {
 protected:
  // Runs a whole rebuild over `m` and waits for it and its events.
  void rebuild(const platsim::Machine& m) { startWithPlugin(m); }
  bool known(TMVComponent c) { return FRUStateManager::instance()->getFRUState(c) != nullptr; }
  std::uint64_t presenceQueries() { return sim().callCount(Op::GetDevPresence); }

  // Units outside the expanders: 8 fan trays, 6 power supplies, 2 x (CSB, SC, SCPER).
  static constexpr std::uint64_t kNonExpanderQueries = 20;
  // Per expander: its board and both slots.
  static constexpr std::uint64_t kExpanderQueries = 3;
};

std::vector<TMVComponent> units(const tmv::Slot1Types& types = tmv::defaultSlot1Types()) {
  std::vector<TMVComponent> out;
  for (const TMVComponent& c : tmv::machineComponents(types))
    if (tmv::isUnit(c)) out.push_back(c);
  return out;
}

TEST_F(RebuildTest, FullyPopulatedMachineIsLearnedByOneThreadPerShare) {
  rebuild(platsim::defaultMachine());
  EXPECT_EQ(19u, sim().callCount(Op::GetDevicePresData));
  // Each component queried exactly once: no share examined twice, none skipped.
  EXPECT_EQ(kNonExpanderQueries + 18 * kExpanderQueries, presenceQueries());
  for (TMVComponent c : units()) EXPECT_TRUE(known(c)) << c.msgString();
  EXPECT_TRUE(messages(FRUEVENT_GET_DEV_PRES_FAILED).empty());
}

TEST_F(RebuildTest, FullyPopulatedMachineBuildsEveryNodeAndState) {
  if (!std::filesystem::exists(std::string(TMV_TEST_SYSROOT) + VEXAFRUTREE_CONFIGFILE))
    GTEST_SKIP() << "no staged configuration under " << TMV_TEST_SYSROOT;
  rebuild(platsim::defaultMachine());
  for (const TMVComponent& c : tmv::machineComponents()) {
    std::string fru = c.vexaFruPath(), loc = fru.substr(0, fru.rfind('/'));
    SCOPED_TRACE(fru);
    EXPECT_TRUE(nodeExists(fru));
    EXPECT_EQ(1, intProp(loc, "STATE"));
    if (tmv::isUnit(c)) {
      EXPECT_EQ(1, intProp(fru, "STATE"));
    }
  }
  EXPECT_TRUE(messages().empty()) << messages().front().text;
}

TEST_F(RebuildTest, AbsentUnitsHideExactlyTheirChildren) {
  platsim::Machine m = platsim::defaultMachine();
  m.expanders[3].board.present = false;        // hides both slots and the cards
  m.expanders[5].slot1.present = false;        // hides the cards (hPCI in the default machine)
  m.expanders[7].slot1.type = tmv::TYPE_MCPU;  // an MCPU board carries no cards
  m.csbs[1].present = false;                   // hides SC 1 and SCPER 1
  m.expanders[8].slot1.cassettes[1].present = false;  // only this card is skipped
  ASSERT_EQ(tmv::TYPE_WPCI, tmv::defaultSlot1Type(8));
  m.expanders[8].slot1.paroli[1].present = false;
  rebuild(m);

  EXPECT_EQ(kNonExpanderQueries - 2 + 18 * kExpanderQueries - 2, presenceQueries());
  tmv::Slot1Types types = tmv::defaultSlot1Types();
  types[5] = tmv::TYPE_NONE;
  types[7] = tmv::TYPE_MCPU;
  for (TMVComponent c : units(types)) {
    bool hidden =
        (c.number == 3 && (c.location == tmv::LOC_EXB || c.location == tmv::LOC_SLOT0 ||
                           c.location == tmv::LOC_SLOT1)) ||
        (c.number == 1 && (c.location == tmv::LOC_CSB || c.location == tmv::LOC_SC ||
                           c.location == tmv::LOC_SCPER)) ||
        (c.number == 8 && c.location == tmv::LOC_SLOT1 && c.typeCode == 34) ||
        (c.number == 8 && c.location == tmv::LOC_SLOT1 && c.typeCode == 36 && c.unitIndex == 1);
    EXPECT_EQ(!hidden, known(c)) << c.msgString();
  }
  TMVComponent slot1(tmv::LOC_SLOT1, 5, tmv::TYPE_HPCI);
  EXPECT_FALSE(known(slot1));
  for (TMVComponent card : tmv::cardComponents(5, tmv::TYPE_HPCI)) EXPECT_FALSE(known(card));
}

TEST_F(RebuildTest, FailedPresenceSnapshotStopsOnlyItsOwnThread) {
  platsim::Machine m = platsim::defaultMachine();
  ASSERT_EQ(0, startSimulator(m));
  platsim::Fault f;
  f.op = Op::GetDevicePresData;
  f.anyUnit = true;
  f.tryAgain = 1;  // exactly one of the nineteen snapshots fails
  sim().injectFault(f);
  initPlugin();
  waitForRebuild();
  drain();

  auto failed = messages(FRUEVENT_GET_DEV_PRES_FAILED);
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{std::int64_t{PMON_TRY_AGAIN}}}, failed[0].args);
  std::uint64_t q = presenceQueries();
  const std::uint64_t all = kNonExpanderQueries + 18 * kExpanderQueries;
  ASSERT_TRUE(q == all - kNonExpanderQueries || q == all - kExpanderQueries) << q;
  if (q == all - kNonExpanderQueries) {
    for (TMVComponent c : units())
      EXPECT_EQ(c.location != tmv::LOC_FT && c.location != tmv::LOC_PS &&
                    c.location != tmv::LOC_CSB && c.location != tmv::LOC_SC &&
                    c.location != tmv::LOC_SCPER,
                known(c))
          << c.msgString();
  } else {
    int missing = -1;
    for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e)
      if (!known(TMVComponent(tmv::LOC_EXB, e, tmv::TYPE_EXB))) missing = e;
    ASSERT_GE(missing, 0);
    for (TMVComponent c : units())
      if (c.location == tmv::LOC_FT || c.location == tmv::LOC_PS || c.number != missing) {
        EXPECT_TRUE(known(c)) << c.msgString();
      }
  }
}

// Thread set-up failures are reported as what failed, not as a failed thread creation:
// the rebuild's thread attributes, and the daemon watcher's wake-up descriptor.
TEST_F(RebuildTest, ThreadSetUpFailuresAreReportedAsThemselves) {
  struct Case {
    const char* name;
    void (*plant)(unsigned);
    bool daemons;  // the simulator serves: init rebuilds; otherwise it starts the watcher
    int id;
    const char* operation;
    int code;
  };
  const Case cases[] = {
      {"thread attributes", fruevent::testing::failThreadAttrSetups, true, PTHREAD_ATTR_FAILED,
       "rebuildStateMachine", ENOMEM},
      {"watcher eventfd", fruevent::testing::failWakeFds, false, EVENTFD_FAILED, "startDaemonWatch",
       EMFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.daemons) {
      ASSERT_EQ(0, startSimulator(platsim::defaultMachine()));
    }
    c.plant(1);
    initPlugin();
    waitForRebuild();
    drain();
    std::vector<tmv::log::Record> reports = messages(c.id);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(tmv::log::Args({std::string(c.operation), std::int64_t{c.code}}), reports[0].args);
    for (const std::string& line : syslogLines())
      EXPECT_EQ(std::string::npos, line.find("pthread_create")) << line;
    if (c.daemons) {
      EXPECT_EQ(0u, sim().callCount(Op::GetDevicePresData));  // nothing rebuilt
    }
    finiPlugin();
    if (c.daemons) stopSimulator();
    tmv::log::stopRecording();
    tmv::log::startRecording();
    clearSyslog();
  }
}

TEST_F(RebuildTest, FailedComponentQueriesCountAsAbsent) {
  platsim::Machine m = platsim::defaultMachine();
  ASSERT_EQ(0, startSimulator(m));
  platsim::Fault presence;
  presence.op = Op::GetDevPresence;
  presence.unit = TMVComponent(tmv::LOC_EXB, 2, tmv::TYPE_NONE);
  presence.code = 5;
  sim().injectFault(presence);
  platsim::Fault type;
  type.op = Op::GetComponentType;
  type.unit = TMVComponent(tmv::LOC_CSB, 0, tmv::TYPE_NONE);
  type.code = 6;
  sim().injectFault(type);
  initPlugin();
  waitForRebuild();
  drain();

  auto pres = messages(FRUEVENT_BOARD_PRESENCE_FAILED);
  ASSERT_EQ(1u, pres.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{TMVComponent(tmv::LOC_EXB, 2, tmv::TYPE_NONE).slotID()}},
            pres[0].args);
  auto typ = messages(FRUEVENT_BOARD_TYPE_FAILED);
  ASSERT_EQ(1u, typ.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{TMVComponent(tmv::LOC_CSB, 0, tmv::TYPE_NONE).slotID()}},
            typ[0].args);
  EXPECT_FALSE(known(TMVComponent(tmv::LOC_SLOT0, 2, tmv::TYPE_CPU)));
  EXPECT_FALSE(known(TMVComponent(tmv::LOC_SC, 0, tmv::TYPE_SC)));
  EXPECT_TRUE(known(TMVComponent(tmv::LOC_SC, 1, tmv::TYPE_SC)));
}

// The card tables, written out: (type, position, presence slot) in table order.
struct CardEntry {
  tmv::TMVComponentType_t type;
  int position;
  int slot;
  bool paroli;
};
const std::vector<CardEntry> kHpci = {
    {33, 0, 0, false}, {33, 1, 2, false}, {34, 0, 1, false}, {34, 1, 3, false}};
const std::vector<CardEntry> kHpcix = {
    {33, 0, 0, false}, {33, 1, 2, false}, {34, 0, 1, false}, {33, 2, 3, false}};
const std::vector<CardEntry> kWpci = {  // cassettes, then Paroli cards
    {33, 0, 0, false},
    {34, 0, 1, false},
    {36, 0, 0, true},
    {36, 1, 1, true}};

// Every presence slot of every card-carrying board type is left empty once (one
// expander each), an MCPU board carries none, and the cards that are present are
// inserted in table order with the table's type, position and the board as parent.
TEST_F(RebuildTest, CardTablesGiveEverySlotItsCardInTableOrder) {
  struct Layout {
    tmv::TMVComponentType_t board;
    const std::vector<CardEntry>* table;
    int absent;  // index into the table of the card left out; -1 none
  };
  std::vector<Layout> layout;
  for (int k = 0; k < 4; ++k) layout.push_back({tmv::TYPE_HPCI, &kHpci, k});
  for (int k = 0; k < 4; ++k) layout.push_back({tmv::TYPE_V2HPCIX, &kHpcix, k});
  for (int k = 0; k < 4; ++k) layout.push_back({tmv::TYPE_HPCIX, &kHpcix, k});
  for (int k = 0; k < 4; ++k) layout.push_back({tmv::TYPE_WPCI, &kWpci, k});
  layout.push_back({tmv::TYPE_MCPU, nullptr, -1});
  layout.push_back({tmv::TYPE_WPCI, &kWpci, -1});
  ASSERT_EQ(static_cast<std::size_t>(tmv::MAX_EXP_BOARDS), layout.size());

  platsim::Machine m = platsim::defaultMachine();
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    const Layout& l = layout[e];
    m.expanders[e].slot1.type = l.board;
    if (l.absent < 0) continue;
    const CardEntry& gone = (*l.table)[l.absent];
    (gone.paroli ? m.expanders[e].slot1.paroli[gone.slot]
                 : m.expanders[e].slot1.cassettes[gone.slot])
        .present = false;
  }
  setDebug(true);
  rebuild(m);

  const std::vector<std::string> lines = syslogLines();
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    const Layout& l = layout[e];
    SCOPED_TRACE("expander " + std::to_string(e) + " board type " + std::to_string(l.board));
    std::vector<std::string> want;
    if (l.table != nullptr) {
      for (std::size_t i = 0; i < l.table->size(); ++i) {
        if (static_cast<int>(i) == l.absent) continue;
        TMVComponent card(tmv::LOC_SLOT1, e, (*l.table)[i].type);
        card.unitIndex = static_cast<signed char>((*l.table)[i].position);
        card.parentType = l.board;
        want.push_back("insertFRU for " + card.msgString());
      }
    }
    // Card types 33 to 36 (the slot-1 board itself is type 2 to 7).
    const std::string mine = "insertFRU for location=1 number=" + std::to_string(e) + " type=3";
    std::vector<std::string> got;
    for (const std::string& line : lines) {
      if (line.rfind(mine, 0) == 0 && line.size() > mine.size() + 1 && line[mine.size()] >= '3' &&
          line[mine.size()] <= '6' && line[mine.size() + 1] == ' ')
        got.push_back(line);
    }
    EXPECT_EQ(want, got);
  }
}
// A monitoring daemon whose presence snapshot is whatever the test says, every unit
// powered. The simulator serves the other two daemons from a directory of its own.
class ScriptedMonitor : public DoorService {
 public:
  explicit ScriptedMonitor(const Config& snapshot) : DoorService(true), snapshot_(snapshot) {}
  void methodDispatch() override {
    setReturn(0);
    if (getMethodID() == tmv::proto::PMON_GET_DEVICE_PRES_DATA) {
      setReturn(snapshot_.encode());
    } else {
      setReturn(static_cast<int>(tmv::ON));
    }
    doorReturn();
  }

 private:
  Config snapshot_;
};

// Only an answer of 0 means present; a board that carries no cards (MCPU) inserts none,
// whatever the snapshot says about its expander's slots.
TEST_F(RebuildTest, OnlyAPresenceAnswerOfZeroInsertsACardAndMcpuBoardsCarryNone) {
  const int hpci = 0, mcpu = 2, wpci = 3;
  ASSERT_EQ(tmv::TYPE_HPCI, tmv::defaultSlot1Type(hpci));
  ASSERT_EQ(tmv::TYPE_MCPU, tmv::defaultSlot1Type(mcpu));
  ASSERT_EQ(tmv::TYPE_WPCI, tmv::defaultSlot1Type(wpci));
  Config snapshot;
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    for (int k = 0; k < tmv::HP_CARDS_PERPCI; ++k) snapshot.setHPCassettePresence(e, k, 1);
    for (int k = 0; k < tmv::PAROLI_CARDS_PERWPCI; ++k) snapshot.setParoliCardPresence(e, k, 1);
  }
  const int answers[] = {0, 2, -1, 0};  // only slots 0 and 3
  for (int k = 0; k < tmv::HP_CARDS_PERPCI; ++k) {
    snapshot.setHPCassettePresence(hpci, k, answers[k]);
    snapshot.setHPCassettePresence(mcpu, k, 0);
  }
  snapshot.setParoliCardPresence(mcpu, 0, 0);
  snapshot.setParoliCardPresence(wpci, 0, 7);
  snapshot.setParoliCardPresence(wpci, 1, 0);

  const std::string daemons = runDir() + "/daemons";
  ASSERT_EQ(0, mkdir(daemons.c_str(), 0700));
  tmv::setRunDir(daemons);
  ASSERT_EQ(0, startSimulator());
  tmv::setRunDir(runDir());
  for (const char* door : {"/sepd_door", "/ioxd_door"})
    ASSERT_EQ(0, symlink((daemons + door).c_str(), (runDir() + door).c_str()));
  DoorServer server(0);
  ScriptedMonitor monitor(snapshot);
  ASSERT_EQ(0, server.registerObj(&monitor, 0));
  ASSERT_EQ(0, server.doorCreate(PMON_DOOR, 0));
  initPlugin();
  waitForRebuild();
  drain();

  auto card = [](int e, tmv::TMVComponentType_t type, int position, tmv::TMVComponentType_t board) {
    TMVComponent c(tmv::LOC_SLOT1, e, type);
    c.unitIndex = static_cast<signed char>(position);
    c.parentType = board;
    return c;
  };
  std::vector<TMVComponent> cards;
  for (int e : {hpci, mcpu, wpci})
    for (const TMVComponent& c : tmv::cardComponents(e, tmv::defaultSlot1Type(e)))
      cards.push_back(c);
  const std::vector<TMVComponent> present = {
      card(hpci, 33, 0, tmv::TYPE_HPCI),  // slot 0
      card(hpci, 34, 1, tmv::TYPE_HPCI),  // slot 3
      card(wpci, 36, 1, tmv::TYPE_WPCI),  // Paroli slot 1
  };
  for (TMVComponent c : cards) {
    bool want = false;
    for (const TMVComponent& p : present)
      want =
          want || (p.typeCode == c.typeCode && p.unitIndex == c.unitIndex && p.number == c.number);
    EXPECT_EQ(want, known(c)) << c.msgString();
  }
  EXPECT_TRUE(known(TMVComponent(tmv::LOC_SLOT1, mcpu, tmv::TYPE_MCPU)));
  // Not even tried: a card handed to the insert handler on an MCPU board would be
  // refused as no valid component.
  EXPECT_TRUE(messages(INVALID_COMPONENT).empty());
  finiPlugin();
}
// The type of every examined component is asked for, present or not: one type query per
// presence query, and a failing one is reported for an absent unit too.
TEST_F(RebuildTest, EveryExaminedComponentIsAskedItsTypePresentOrNot) {
  platsim::Machine m = platsim::defaultMachine();
  m.fanTrays[1].present = false;
  m.expanders[6].slot0.present = false;
  ASSERT_EQ(0, startSimulator(m));
  platsim::Fault type;
  type.op = Op::GetComponentType;
  type.unit = TMVComponent(tmv::LOC_FT, 1, tmv::TYPE_NONE);
  type.code = 6;
  ASSERT_EQ(0, sim().injectFault(type));
  initPlugin();
  waitForRebuild();
  drain();
  EXPECT_EQ(presenceQueries(), sim().callCount(Op::GetComponentType));
  auto failed = messages(FRUEVENT_BOARD_TYPE_FAILED);
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(tmv::log::Args{tmv::log::Arg{std::string("FT1")}}, failed[0].args);
  EXPECT_FALSE(known(TMVComponent(tmv::LOC_FT, 1, tmv::TYPE_FANTRAY)));
  EXPECT_FALSE(known(TMVComponent(tmv::LOC_SLOT0, 6, tmv::TYPE_CPU)));
}
}  // namespace
}  // namespace fruevent_test
