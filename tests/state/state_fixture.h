// Shared fixture of the FRU state machine tests: the real plug-in on the in-process
// simulator, started on a machine where no unit is present (so the start-up rebuild
// registers nothing and each test inserts exactly the units it names).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Expanders.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "Machine.h"
#include "Simulator.h"
#include "harness.h"

namespace state_test {

using fruevent_test::component;

// The default machine with every unit and card absent (the centerplane stays).
inline platsim::Machine emptyMachine() {
  platsim::Machine m = platsim::defaultMachine();
  for (auto& u : m.fanTrays) u.present = false;
  for (auto& u : m.powerSupplies) u.present = false;
  for (auto& u : m.csbs) u.present = false;
  for (auto& u : m.scs) u.present = false;
  for (auto& u : m.scpers) u.present = false;
  for (auto& e : m.expanders) {
    e.board.present = false;
    e.slot0.present = false;
    e.slot1.present = false;
    for (auto& c : e.slot1.cassettes) c.present = false;
    for (auto& c : e.slot1.paroli) c.present = false;
  }
  return m;
}

// Canonical units.
inline TMVComponent fanTray(int n) {
  return component(tmv::LOC_FT, n, tmv::TYPE_FANTRAY);
}
inline TMVComponent exb(int n) {
  return component(tmv::LOC_EXB, n, tmv::TYPE_EXB);
}
inline TMVComponent cpu(int n) {
  return component(tmv::LOC_SLOT0, n, tmv::TYPE_CPU);
}
inline TMVComponent slot1(int n) {
  return component(tmv::LOC_SLOT1, n, tmv::defaultSlot1Type(n));
}
inline TMVComponent csb(int n) {
  return component(tmv::LOC_CSB, n, tmv::TYPE_CSB);
}
// The first card of expander n's default slot-1 board (which must carry cards).
inline TMVComponent firstCard(int n) {
  return tmv::cardComponents(n, tmv::defaultSlot1Type(n)).front();
}

// Expanders of the default machine by slot-1 board type.
inline int exbWith(tmv::TMVComponentType_t slot1Type) {
  return tmvtest::expanderWith(slot1Type);
}

class StateTest : public fruevent_test::PluginHarness {
 protected:
  // Simulator on `m` (default: nothing present), plug-in started, rebuild finished.
  void startEmpty(const platsim::Machine& m = emptyMachine()) {
    startWithPlugin(m);
    clearEvents();
  }

  FRUTree* tree() { return FRUTree::instance(); }
  FRUStateManager* registry() { return FRUStateManager::instance(); }

  // Makes the unit present (powered or not) in the simulator, then runs the insert
  // handler as a door call would.
  int insert(TMVComponent c, bool powered = true) {
    EXPECT_EQ(0, sim().setPresent(c, true)) << c.msgString();
    // A card's power is its board's.
    const bool card = c.typeCode >= tmv::TYPE_C3V && c.typeCode <= tmv::TYPE_PAROLI;
    if (!card) {
      EXPECT_EQ(0, sim().setPowered(c, powered)) << c.msgString();
    }
    return tree()->insertFRU(c);
  }

  // The unit's state (the test thread is the only one using it once events are drained).
  FRUState* state(TMVComponent c) {
    registry()->lockFRUState(c);
    FRUState* s = registry()->getFRUState(c);
    registry()->unlockFRUState(c);
    return s;
  }
  // powerState of the unit, or -1 when it has no state.
  int power(const TMVComponent& c) {
    FRUState* s = state(c);
    return s == nullptr ? -1 : s->powerState;
  }

  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.name);
    return names;
  }
  // Names of the FRU nodes of the events called `name`, in posting order.
  std::vector<std::string> eventNodes(const std::string& name) {
    std::vector<std::string> nodes;
    for (const auto& e : events())
      if (e.name == name) nodes.push_back(e.fruName);
    return nodes;
  }

  // Identifiers of the messages recorded since `from` (an earlier messages().size()).
  std::vector<int> messageIdsSince(std::size_t from) {
    std::vector<int> ids;
    auto all = messages();
    for (std::size_t i = from; i < all.size(); ++i) ids.push_back(all[i].id);
    return ids;
  }

  // Container number of a component.
  static unsigned short number(const TMVComponent& c) {
    unsigned short n = 0;
    FRUState::getContainerNum(c, n);
    return n;
  }
};

}  // namespace state_test
