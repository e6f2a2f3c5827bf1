// The registry: the component lock table, creation and lookup, completion of a power-on,
// the readiness query and the reset of the map.

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "ContainerLayout.h"
#include "ContainerNum.h"
#include "state_fixture.h"
#include "tmvlog.h"

namespace state_test {
namespace {

class RegistryTest : public StateTest {};

// Which lock a component gets, named by a reference component of the same group.
struct LockRow {
  TMVComponent c;
  bool valid;
  TMVComponent sameAs;  // a component of the same group (when valid)
  const char* why;
};

TEST_F(RegistryTest, LockTableGroupsUnitsAndRefusesEverythingElse) {
  const TMVComponent none = component(tmv::LOC_NONE, -1);
  const LockRow rows[] = {
      {component(tmv::LOC_SLOT0, 5), true, exb(5), "slot-0 board shares its expander's lock"},
      {component(tmv::LOC_SLOT1, 5), true, exb(5), "slot-1 board and its cards likewise"},
      {component(tmv::LOC_EXB, 17), true, exb(17), "last expander"},
      {component(tmv::LOC_SC, 1), true, csb(1), "SC shares CSB 1's lock"},
      {component(tmv::LOC_SCPER, 0), true, csb(0), "peripheral shares CSB 0's lock"},
      {component(tmv::LOC_FT, 7), true, fanTray(0), "all fan trays share one lock"},
      {component(tmv::LOC_FT, 1000), true, fanTray(0), "fan tray number is not checked"},
      {component(tmv::LOC_PS, 3), true, component(tmv::LOC_PS, 0), "all power supplies"},
      {component(tmv::LOC_EXB, 18), false, none, "no expander 18"},
      {component(tmv::LOC_SLOT0, -1), false, none, "negative expander"},
      {component(tmv::LOC_CSB, 2), false, none, "no CSB 2"},
      {component(tmv::LOC_CENTERPLANE, 0), false, none, "location 4 has no lock"},
      {component(tmv::LOC_RESERVED8, 0), false, none, "location 8"},
      {component(tmv::LOC_NONE, -1), false, none, "the door's placeholder"},
      {component(static_cast<tmv::TMVComponentLocation_t>(-3), 0), false, none, "negative"},
  };
  pthread_mutex_t sentinel;
  for (const LockRow& row : rows) {
    SCOPED_TRACE(row.why);
    pthread_mutex_t* lock = &sentinel;
    int rc = registry()->getFRUStateLock(row.c, lock);
    if (!row.valid) {
      EXPECT_EQ(static_cast<int>(INVALID_ARG_RECEIVED), rc);
      EXPECT_EQ(&sentinel, lock) << "out-parameter touched on failure";
      EXPECT_EQ(static_cast<int>(INVALID_ARG_RECEIVED), registry()->lockFRUState(row.c));
      EXPECT_EQ(static_cast<int>(INVALID_ARG_RECEIVED), registry()->unlockFRUState(row.c));
      continue;
    }
    ASSERT_EQ(0, rc);
    pthread_mutex_t* other = nullptr;
    ASSERT_EQ(0, registry()->getFRUStateLock(row.sameAs, other));
    EXPECT_EQ(other, lock);
  }
  // Different groups really are different locks.
  pthread_mutex_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  registry()->getFRUStateLock(exb(0), a);
  registry()->getFRUStateLock(exb(1), b);
  registry()->getFRUStateLock(csb(0), c);
  registry()->getFRUStateLock(csb(1), d);
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  EXPECT_NE(a, c);
  EXPECT_TRUE(messages().empty()) << "the lock table logs nothing";
}

// insert() of children and remove() of descendants run under the parent's lock only;
// that is sound because no unit's parent container lies in another lock group.
TEST_F(RegistryTest, EveryUnitsParentIsInTheUnitsLockGroup) {
  ContainerNum cn;
  int checked = 0;
  for (const TMVComponent& c : tmv::machineComponents()) {
    if (!tmv::isUnit(c)) continue;
    unsigned short p = cn.getParentContainerNum(number(c));
    if (p == 0) continue;
    tmv::layout::Address a;
    ASSERT_TRUE(tmv::layout::addressOfNumber(p, a)) << c.msgString();
    const tmv::layout::KindInfo* k = tmv::layout::kindInfo(a.kind);
    ASSERT_NE(nullptr, k);
    TMVComponent parent = component(k->location, static_cast<int>(a.unit));
    pthread_mutex_t *own = nullptr, *theirs = nullptr;
    ASSERT_EQ(0, registry()->getFRUStateLock(c, own)) << c.msgString();
    ASSERT_EQ(0, registry()->getFRUStateLock(parent, theirs)) << parent.msgString();
    EXPECT_EQ(own, theirs) << c.msgString() << " under " << parent.msgString();
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

TEST_F(RegistryTest, CreateOnceLookupNeverCreates) {
  startEmpty();
  TMVComponent ft = fanTray(3);
  const unsigned short n = number(ft);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, registry()->getFRUState(n));

  ASSERT_EQ(0, registry()->lockFRUState(ft));
  FRUState* s = registry()->createFRUState(ft);
  ASSERT_NE(nullptr, s);
  const std::size_t before = messages().size();
  EXPECT_EQ(nullptr, registry()->createFRUState(ft)) << "a second state for the same unit";
  EXPECT_EQ(before, messages().size()) << "the refusal is silent";
  EXPECT_EQ(s, registry()->getFRUState(ft));
  EXPECT_EQ(s, registry()->getFRUState(n));
  EXPECT_EQ(FRU_POWER_OFF, s->powerState);
  EXPECT_EQ(ft.vexaFruPath(), s->fruPath);
  EXPECT_EQ(FRUState::getLocPath(ft.vexaFruPath()), s->locPath);
  ASSERT_EQ(0, registry()->unlockFRUState(ft));

  // Invalid components are reported and get nothing.
  TMVComponent bad = component(tmv::LOC_FT, 3, tmv::TYPE_CPU);
  EXPECT_EQ(nullptr, registry()->createFRUState(bad));
  EXPECT_EQ(nullptr, registry()->getFRUState(bad));
  registry()->removeFRUState(bad);
  EXPECT_EQ(3u, messages(INVALID_COMPONENT).size());
  EXPECT_EQ(s, registry()->getFRUState(n));
}

TEST_F(RegistryTest, CompletePowerOnOnlyForAContainersInformation) {
  startEmpty();
  TMVComponent ft = fanTray(1);
  ASSERT_EQ(0, registry()->lockFRUState(ft));
  FRUState* s = registry()->createFRUState(ft);
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(0, registry()->unlockFRUState(ft));
  const tmv::ContainerInfo_t info = s->containerInfo;
  ASSERT_LT(info >> 24, 38u);

  struct Row {
    int from;
    tmv::ContainerInfo_t info;
    int to;
    const char* why;
  } rows[] = {
      {FRU_POWER_ON_PENDING, (info & 0x00ffffffu) | 38u << 24, FRU_POWER_ON_PENDING,
       "top byte 38 denotes no container"},
      {FRU_POWER_ON_PENDING, info | 0xff000000u, FRU_POWER_ON_PENDING, "top byte 255"},
      {FRU_POWER_ON_PENDING, info + 0x00010000u * 40, FRU_POWER_ON_PENDING, "no such unit"},
      {FRU_POWER_OFF, info, FRU_POWER_OFF, "not pending: unchanged"},
      {FRU_POWER_ON, info, FRU_POWER_ON, "already on: unchanged"},
      {FRU_POWER_ON_PENDING, info, FRU_POWER_ON, "the unit's own information"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    s->powerState = r.from;
    registry()->completePowerOn(r.info);
    EXPECT_EQ(r.to, s->powerState);
  }
}

TEST_F(RegistryTest, AreSeepromsReadyQuery) {
  startEmpty();
  // A unit without a state: not ready, status 0.
  bool ready = true;
  EXPECT_EQ(0, registry()->areSeepromsReady(tmv::LOC_EXB, 4, ready));
  EXPECT_FALSE(ready);

  // A location the hardware cannot type: its error, flag untouched, the component named.
  ready = true;
  int rc = registry()->areSeepromsReady(tmv::LOC_RESERVED8, 0, ready);
  EXPECT_NE(0, rc);
  EXPECT_TRUE(ready);
  auto reported = messages(INVALID_COMPONENT);
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(std::string::npos, reported.back().text.find("location=8")) << reported.back().text;

  // A unit with a state answers by its class's rule (fan tray: base rule, ready).
  ASSERT_EQ(0, insert(fanTray(2), false));
  ready = false;
  EXPECT_EQ(0, registry()->areSeepromsReady(tmv::LOC_FT, 2, ready));
  EXPECT_TRUE(ready);
}

TEST_F(RegistryTest, ClearDeletesEveryStateAndLeavesTheTree) {
  startEmpty();
  ASSERT_EQ(0, insert(fanTray(0)));
  ASSERT_EQ(0, insert(exb(2)));
  ASSERT_EQ(0, insert(cpu(2)));
  drain();
  registry()->clearFRUStateMap();
  EXPECT_EQ(nullptr, state(fanTray(0)));
  EXPECT_EQ(nullptr, state(exb(2)));
  EXPECT_EQ(nullptr, state(cpu(2)));
  EXPECT_TRUE(nodeExists(fanTray(0).vexaFruPath()));
  EXPECT_TRUE(nodeExists(cpu(2).vexaFruPath()));
  EXPECT_EQ(1, intProp(cpu(2).vexaFruPath(), "STATE"));
}

// The reset takes each group's lock in turn: a state another thread is using survives
// until that thread lets go, and a state created in a group already cleared stays.
TEST_F(RegistryTest, ClearWaitsForTheGroupInUseAndKeepsLaterStates) {
  startEmpty();
  TMVComponent ft = fanTray(4);
  TMVComponent board = exb(3);
  ASSERT_EQ(0, insert(ft, false));
  ASSERT_EQ(0, insert(board, false));
  drain();
  const unsigned short ftNum = number(ft);

  ASSERT_EQ(0, registry()->lockFRUState(board));
  FRUState* held = registry()->getFRUState(board);
  ASSERT_NE(nullptr, held);

  std::thread reset([this] { registry()->clearFRUStateMap(); });
  // The fan trays' group is cleared first; wait for that, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registry()->getFRUState(ftNum) != nullptr && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(nullptr, registry()->getFRUState(ftNum)) << "reset did not start";

  // Still ours: the reset is waiting for this group's lock.
  EXPECT_EQ(held, registry()->getFRUState(board));
  EXPECT_EQ(board.vexaFruPath(), held->fruPath);

  // A unit created now in the cleared group (by another thread, as a door call would)
  // outlives the reset.
  TMVComponent ft2 = fanTray(5);
  std::thread creator([&] {
    ASSERT_EQ(0, registry()->lockFRUState(ft2));
    EXPECT_NE(nullptr, registry()->createFRUState(ft2));
    ASSERT_EQ(0, registry()->unlockFRUState(ft2));
  });
  creator.join();

  ASSERT_EQ(0, registry()->unlockFRUState(board));
  reset.join();
  EXPECT_EQ(nullptr, state(board));
  EXPECT_NE(nullptr, state(ft2));
}

// The whole lock table, location by location and number by number, against the table
// written out: units of one group share one lock, different groups never do, and
// everything else is refused.
TEST_F(RegistryTest, EveryLocationAndNumberGetsItsGroupsLockAndNoOther) {
  auto group = [](int location, int n) -> std::string {
    switch (location) {
      case 0:  // slot 0
      case 1:  // slot 1
      case 2:  // expander board
        return n >= 0 && n <= 17 ? "expander " + std::to_string(n) : "";
      case 3:   // CSB
      case 5:   // system controller
      case 10:  // peripheral board
        return n >= 0 && n <= 1 ? "controller " + std::to_string(n) : "";
      case 6:
        return "fan trays";
      case 7:
        return "power supplies";
      default:  // 4, 8, 9, 11, 12 and anything else
        return "";
    }
  };
  std::map<std::string, pthread_mutex_t*> lockOf;
  std::set<pthread_mutex_t*> locks;
  std::vector<int> numbers = {-1000, 1000, 1 << 20};
  for (int n = -2; n <= 20; ++n) numbers.push_back(n);
  for (int location = -2; location <= 14; ++location) {
    for (int n : numbers) {
      const TMVComponent c = component(static_cast<tmv::TMVComponentLocation_t>(location), n);
      SCOPED_TRACE("location " + std::to_string(location) + " number " + std::to_string(n));
      const std::string g = group(location, n);
      pthread_mutex_t* lock = nullptr;
      const int rc = registry()->getFRUStateLock(c, lock);
      if (g.empty()) {
        EXPECT_EQ(static_cast<int>(INVALID_ARG_RECEIVED), rc);
        continue;
      }
      ASSERT_EQ(0, rc);
      auto [it, fresh] = lockOf.emplace(g, lock);
      if (fresh) {
        EXPECT_TRUE(locks.insert(lock).second) << g << " shares another group's lock";
      } else {
        EXPECT_EQ(it->second, lock) << g;
      }
    }
  }
  EXPECT_EQ(22u, lockOf.size());
}

}  // namespace
}  // namespace state_test
