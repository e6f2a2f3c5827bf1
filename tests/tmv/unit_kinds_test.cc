// The unit-kind table: locations parsed segment by segment, types found whatever their
// case, and every name the table gives back parsed again to the same kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CardTable.h"
#include "TMVComponent.h"
#include "UnitKinds.h"

namespace tmv {
namespace {

TEST(UnitKinds, LocationsAreWholeSegmentsOfTheTable) {
  struct Case {
    const char* text;
    const char* canonical;  // segments joined by "/"; nullptr: rejected
    const char* error;      // in the message when rejected
  };
  const Case cases[] = {
      {"EXB1", "EXB1", nullptr},
      {"exb1", "EXB1", nullptr},          // case is ignored
      {"/EXB5/", "EXB5", nullptr},        // slashes round it are ignored
      {"EXB5/SB1", "EXB5/SB1", nullptr},  // a slot below its expander
      {"SB0", "SB0", nullptr},            // a slot of every expander
      {"CP", "CP", nullptr},              // unnumbered
      {"FT7", "FT7", nullptr},            // the last fan tray
      {"EXB17", "EXB17", nullptr},        // the last expander
      // Paths as fructl list and tree print them.
      {"/EXB5/exb/SB1/hpci", "EXB5/SB1", nullptr},
      {"/frutree/chassis/EXB5/exb", "EXB5", nullptr},
      {"/FT3/fan-tray", "FT3", nullptr},
      {"EXB1/exb/SB1/HPCIX", "EXB1/SB1", nullptr},                   // node names' case ignored too
      {"EXB1/cpu", nullptr, "unknown location \"cpu\" below EXB1"},  // not the exb's node
      {"/frutree/chassis", nullptr, "empty location"},
      {"FT8", nullptr, "FT0-FT7"},             // one past the last
      {"EXB18", nullptr, "EXB0-EXB17"},        // one past the last
      {"EXB05", nullptr, "unknown location"},  // not a node's name
      {"EXB", nullptr, "unknown location"},    // the prefix alone
      {"CP0", nullptr, "unknown location"},    // an unnumbered kind with a number
      {"EXB-1", nullptr, "unknown location"},
      {"SB0/EXB5", nullptr, "below SB0: expected nothing below it"},  // wrong order
      {"FT3/SB0", nullptr, "below FT3"},                              // a slot of a fan tray
      {"EXB5//SB1", nullptr, "unknown location \"\""},                // an empty segment inside
      {"", nullptr, "empty location"},
      {"/", nullptr, "empty location"},
      {"CSB1/SCPER", "CSB1/SCPER", nullptr},        // a CSB's peripheral board
      {"EXB5/SB1/IOC3", "EXB5/SB1/IOC3", nullptr},  // a cassette slot
      {"/EXB5/exb/SB1/wpci/PAR1/paroli", "EXB5/SB1/PAR1", nullptr},
      {"IOC0", "IOC0", nullptr},                           // every board's first cassette slot
      {"EXB5/SB1/IOC4", nullptr, "IOC0-IOC3, PAR0-PAR1"},  // one past the last cassette slot
      {"EXB5/SB0/IOC0", nullptr, "below SB0: expected nothing below it"},  // no cards on a CPU
      {"CSB0/SB0", nullptr, "below CSB0: expected one of SC, SCPER"},
      {"nosuch", nullptr,
       "expected one of FT0-FT7, PS0-PS5, CSB0-CSB1, SC, SCPER, CP, EXB0-EXB17, SB0, SB1, "
       "IOC0-IOC3, PAR0-PAR1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> segments{"untouched"};
    std::string error;
    const int rc = parseUnitLocation(c.text, segments, error);
    if (c.canonical == nullptr) {
      EXPECT_EQ(rc, E_INVALID);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(segments, std::vector<std::string>{"untouched"});
      continue;
    }
    ASSERT_EQ(rc, 0) << error;
    std::string joined;
    for (const auto& s : segments) joined += (joined.empty() ? "" : "/") + s;
    EXPECT_EQ(joined, c.canonical);
  }
}

TEST(UnitKinds, EveryNameTheTableGivesParsesBack) {
  for (const std::string& name : unitLocationNames()) {
    std::vector<std::string> segments;
    std::string error;
    EXPECT_EQ(parseUnitLocation(name, segments, error), 0) << name << ": " << error;
    EXPECT_EQ(segments, std::vector<std::string>{name});
  }
  EXPECT_EQ(unitLocationNames().size(), 8u + 6 + 2 + 1 + 1 + 1 + 18 + 1 + 1 + 4 + 2);
  for (const std::string& type : unitTypeNames()) {
    EXPECT_FALSE(unitKindsOfType(type).empty()) << type;
    std::string upper = type;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(unitKindsOfType(upper).empty()) << upper;
  }
  EXPECT_TRUE(unitKindsOfType("nosuch").empty());
  EXPECT_TRUE(unitKindsOfType("").empty());
  ASSERT_EQ(unitKindsOfType("CPU").size(), 1u);
  EXPECT_STREQ(unitKindsOfType("CPU")[0]->name, "slot0");
  ASSERT_EQ(unitKindsOfType("v2hpcix").size(), 1u);
  EXPECT_STREQ(unitKindsOfType("v2hpcix")[0]->name, "slot1");
  for (const std::string& name : unitKindNames()) {
    ASSERT_NE(unitKindNamed(name), nullptr) << name;
    EXPECT_EQ(unitKindNamed(name)->name, name);
  }
  ASSERT_NE(unitKindNamed("Slot0"), nullptr);  // case is ignored
  EXPECT_STREQ(unitKindNamed("Slot0")->name, "slot0");
  EXPECT_EQ(unitKindNamed("cpu"), nullptr) << "a type is not a kind";
  EXPECT_EQ(unitKindNamed(""), nullptr);
}

// The table of unit kinds and the container layout say the same about what is a unit:
// every kind of the layout whose role is Unit or Fixed has a kind of the table, the
// table has no other, and every container a unit's ContainerInfo can name maps back to
// the table's kind at that location.
TEST(UnitKinds, AgreeWithTheContainerLayoutsRoles) {
  for (const layout::KindInfo& k : layout::kinds()) {
    SCOPED_TRACE(k.name);
    std::size_t inTable = 0;
    for (const UnitKind& u : unitKinds()) inTable += u.kind == k.kind ? 1 : 0;
    if (k.role == layout::Role::SubFRU) {
      EXPECT_EQ(inTable, 0u) << "a module's kind is in the table of units";
      continue;
    }
    EXPECT_GE(inTable, 1u) << "a unit's kind is missing from the table";
  }
  for (const UnitKind& u : unitKinds()) {
    SCOPED_TRACE(u.name);
    const layout::KindInfo* k = layout::kindInfo(u.kind);
    ASSERT_NE(k, nullptr);
    EXPECT_NE(k->role, layout::Role::SubFRU);
    EXPECT_EQ(isFixedKind(u), k->role == layout::Role::Fixed);
    // The table's parent is the layout's parent container (the cards' is their board).
    if (u.parent == nullptr) {
      EXPECT_EQ(k->parent, k->kind) << "the layout gives it a parent";
      continue;
    }
    const UnitKind* parent = nullptr;
    for (const UnitKind& p : unitKinds())
      if (u.parent == std::string(p.location)) parent = &p;
    ASSERT_NE(parent, nullptr) << u.parent;
    EXPECT_EQ(parent->kind, k->parent);
  }
  // Every valid container address of a unit names the kind whose location holds it; a
  // module's names none.
  std::size_t units = 0, modules = 0;
  for (const layout::KindInfo& k : layout::kinds())
    for (unsigned unit = 0; unit < k.units; ++unit)
      for (unsigned index = 0; index < k.indices; ++index)
        for (unsigned detail = 0; detail <= 0xff; ++detail) {
          const layout::Address a{k.kind, unit, index, detail};
          TMVComponent c(LOC_FT, 0, TYPE_NONE);
          if (!layout::componentOf(a, c)) continue;
          const UnitKind* u = unitKindOfInfo(layout::infoOf(a));
          if (k.role == layout::Role::SubFRU) {
            ++modules;
            EXPECT_EQ(u, nullptr) << k.name << " " << unit << "/" << index;
            EXPECT_EQ(fruRole(layout::infoOf(a), nullptr, false), layout::Role::SubFRU);
            continue;
          }
          ++units;
          ASSERT_NE(u, nullptr) << k.name << " " << unit << "/" << index << "/" << detail;
          EXPECT_EQ(u->kind, k.kind);
          EXPECT_EQ(fruRole(layout::infoOf(a), nullptr, false), k.role);
          if (k.kind == layout::K_CARD) {
            // The card's position says which kind of card: cassettes first.
            EXPECT_STREQ(u->name,
                         index < static_cast<unsigned>(CARD_PAROLI_FIRST) ? "cassette" : "paroli");
            const unsigned slot = u->location == std::string("IOC")
                                      ? index
                                      : index - static_cast<unsigned>(CARD_PAROLI_FIRST);
            EXPECT_LT(slot, u->count) << u->name << " slot " << slot << " has no location";
          }
        }
  EXPECT_GT(units, 0u);
  EXPECT_GT(modules, 0u);
  EXPECT_EQ(unitKindOfInfo(0), nullptr);
  EXPECT_EQ(unitKindOfInfo(NO_CONTAINER_INFO), nullptr);
}

// The one rule of what a FRU is: its ContainerInfo's role first, its location's kind for
// a ContainerInfo that names no container, and where it sits for neither.
TEST(UnitKinds, FruRoleFollowsContainerInfoThenLocation) {
  using layout::Role;
  const UnitKind* slot0 = unitKindNamed("slot0");
  const UnitKind* cp = unitKindNamed("centerplane");
  const ContainerInfo_t cpuDimm = layout::infoOf({layout::K_CPU_DIMM, 3, 5, TYPE_DIMM});
  const ContainerInfo_t cpu = layout::infoOf({layout::K_SLOT0, 3, 0, TYPE_CPU});
  struct Case {
    const char* what;
    std::optional<ContainerInfo_t> info;
    const UnitKind* at;
    bool inChassis;
    Role role;
  };
  const Case cases[] = {
      {"a unit's info anywhere", cpu, nullptr, false, Role::Unit},
      {"a module's info at a unit's location", cpuDimm, slot0, false, Role::SubFRU},
      {"the centerplane's info", layout::infoOf({layout::K_CENTERPLANE, 0, 0, 16}), nullptr, true,
       Role::Fixed},
      {"not yet numbered, at a unit's location", 0u, slot0, false, Role::Unit},
      {"not yet numbered, at the centerplane's", 0u, cp, true, Role::Fixed},
      {"no info, at a unit's location", std::nullopt, slot0, false, Role::Unit},
      {"not numbered, unknown location in the chassis", 0u, nullptr, true, Role::Unit},
      {"not numbered, unknown location in a unit", 0u, nullptr, false, Role::SubFRU},
      {"a kind the layout lacks", 0x1d000000u, nullptr, false, Role::SubFRU},
  };
  for (const Case& c : cases) EXPECT_EQ(fruRole(c.info, c.at, c.inChassis), c.role) << c.what;
}

}  // namespace
}  // namespace tmv
