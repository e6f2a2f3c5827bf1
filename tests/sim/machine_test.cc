// The machine description: the default machine, the parser's errors, and round trips.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Addressing.h"
#include "Machine.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "UnitTypes.h"
#include "proxies.h"

namespace {

// The default machine has every unit of the canonical fully populated machine present,
// powered, and of the canonical type, which is what the plug-in's rebuild will find.
TEST(MachineTest, DefaultMachineHasEveryCanonicalUnitPresentPoweredAndTyped) {
  const platsim::Machine m = platsim::defaultMachine();
  std::set<tmv::TMVComponentType_t> slot1Types;
  int units = 0;
  for (const TMVComponent& c : tmv::machineComponents()) {
    if (!tmv::isUnit(c)) continue;
    ++units;
    platsim::UnitRef r;
    ASSERT_EQ(platsim::resolveUnit(m, c, r), 0) << c.msgString();
    EXPECT_TRUE(platsim::isPresent(m, r)) << c.msgString();
    EXPECT_TRUE(platsim::isPowered(m, r)) << c.msgString();
    if (c.location == tmv::LOC_SLOT1 && !tmv::isCardType(c.typeCode)) {
      EXPECT_EQ(platsim::typeOf(m, r), c.typeCode) << c.msgString();
      slot1Types.insert(c.typeCode);
    }
  }
  EXPECT_GT(units, 18 * 3);
  EXPECT_EQ(slot1Types.size(), 5u) << "all five slot-1 board types are represented";
  for (const platsim::Expander& x : m.expanders) {
    EXPECT_EQ(x.slot0.ecacheMask, 0xff);
    EXPECT_EQ(x.slot0.dimmMask, 0xffffffffu);
    EXPECT_EQ(x.slot1.mcatMask, 0x0f);
  }
  for (const platsim::Unit& ps : m.powerSupplies)
    EXPECT_TRUE(ps.type == tmv::TYPE_PS_A || ps.type == tmv::TYPE_PS_B);
}

TEST(MachineTest, InvalidDescriptionsNameTheOffendingField) {
  struct Case {
    const char* json;
    const char* error;  // expected substring
  };
  const Case cases[] = {
      // Not JSON at all.
      {"{", "not JSON"},
      // The top level must be an object.
      {"[]", "machine description: [] is not an object"},
      // Typos are caught, not ignored.
      {R"({"fanTray": []})", "fanTray: unknown field"},
      // The example from the documentation: 9 is no slot-1 board type.
      {R"({"expanders": [{}, {}, {}, {"slot1": {"type": 9}}]})",
       "expanders[3].slot1.type: 9 is not a slot-1 board type"},
      // A name that is no slot-1 board type.
      {R"({"expanders": [{"slot1": {"type": "pci"}}]})", "expanders[0].slot1.type: \"pci\""},
      // More fan trays than the machine has.
      {R"({"fanTrays": [{},{},{},{},{},{},{},{},{}]})", "fanTrays: 9 entries, at most 8"},
      // More expanders than the machine has.
      {R"({"expanders": [)"
       R"({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]})",
       "expanders: 19 entries, at most 18"},
      // A flag that is not a boolean.
      {R"({"powerSupplies": [{}, {"present": 1}]})", "powerSupplies[1].present: 1 is not true"},
      // A power-supply type that does not exist.
      {R"({"powerSupplies": [{"type": "C"}]})",
       "powerSupplies[0].type: \"C\" is not a power-supply"},
      // A DIMM mask wider than 32 bits.
      {R"({"expanders": [{"slot0": {"dimmMask": 4294967296}}]})", "expanders[0].slot0.dimmMask"},
      // An E-cache mask that is negative.
      {R"({"expanders": [{"slot0": {"ecacheMask": -1}}]})", "expanders[0].slot0.ecacheMask"},
      // Five cassette slots on a board that has four.
      {R"({"expanders": [{"slot1": {"cassettes": [{},{},{},{},{}]}}]})",
       "expanders[0].slot1.cassettes: 5 entries, at most 4"},
      // A 3.3V-X cassette on an hPCI board.
      {R"({"expanders": [{"slot1": {"type": "hpci", "cassettes": [{"v3x": true}]}}]})",
       "expanders[0].slot1.cassettes[0].v3x"},
      // A 3.3V-X cassette in a 5V slot (slot 1) of an hPCIX board.
      {R"({"expanders": [{"slot1": {"type": "hpcix", "cassettes": [{}, {"v3x": true}]}}]})",
       "expanders[0].slot1.cassettes[1].v3x"},
      // Paroli cards have no 3.3V-X flag.
      {R"({"expanders": [{"slot1": {"paroli": [{"v3x": false}]}}]})",
       "expanders[0].slot1.paroli[0].v3x: unknown field"},
      // An entry that is not an object.
      {R"({"csbs": [true]})", "csbs[0]: true is not an object"},
      // An unknown base.
      {R"({"base": "half"})", "base: \"half\" is not"},
      // Nesting far deeper than any description.
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       "nested deeper"},
  };
  for (const Case& c : cases) {
    platsim::Machine m = platsim::defaultMachine();
    m.fanTrays[0].present = false;  // marks `m` so that an overwrite would show
    std::string error;
    EXPECT_NE(platsim::parseMachine(c.json, m, error), 0) << c.json;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << "\n  gave: " << error;
    EXPECT_FALSE(m.fanTrays[0].present) << "output changed on failure: " << c.json;
  }
}

TEST(MachineTest, OversizedDescriptionIsRefusedBeforeParsing) {
  std::string big = "{\"fanTrays\": [" + std::string(platsim::MAX_DESCRIPTION_BYTES, ' ') + "]}";
  platsim::Machine m;
  std::string error;
  EXPECT_NE(platsim::parseMachine(big, m, error), 0);
  EXPECT_NE(error.find("at most"), std::string::npos) << error;
}

TEST(MachineTest, PartialDescriptionChangesOnlyWhatItNames) {
  const char* text = R"({
    "powerSupplies": [{}, {}, {"type": "B", "powered": false}],
    "expanders": [{}, {"slot0": {"dimmMask": 1}},
                  {"slot1": {"type": "hpcix", "cassettes": [{"v3x": true}, {"present": false}]}}]
  })";
  platsim::Machine m;
  std::string error;
  ASSERT_EQ(platsim::parseMachine(text, m, error), 0) << error;
  platsim::Machine expected = platsim::defaultMachine();
  expected.powerSupplies[2].type = tmv::TYPE_PS_B;
  expected.powerSupplies[2].powered = false;
  expected.expanders[1].slot0.dimmMask = 1;
  expected.expanders[2].slot1.type = tmv::TYPE_HPCIX;
  expected.expanders[2].slot1.cassettes[0].v3x = true;
  expected.expanders[2].slot1.cassettes[1].present = false;
  EXPECT_EQ(platsim::machineJson(m), platsim::machineJson(expected));
}

TEST(MachineTest, EmptyBaseStartsWithNothingPresent) {
  platsim::Machine m;
  std::string error;
  ASSERT_EQ(
      platsim::parseMachine(R"({"base": "empty", "fanTrays": [{"present": true}]})", m, error), 0)
      << error;
  EXPECT_TRUE(m.fanTrays[0].present);
  EXPECT_FALSE(m.fanTrays[0].powered);
  EXPECT_FALSE(m.fanTrays[1].present);
  for (const platsim::Expander& x : m.expanders) {
    EXPECT_FALSE(x.board.present);
    EXPECT_FALSE(x.slot1.present);
    EXPECT_FALSE(x.slot1.cassettes[0].present);
  }
  // Types stay, so that a unit made present later is fully described.
  EXPECT_EQ(m.expanders[3].slot1.type, tmv::defaultSlot1Type(3));
}

TEST(MachineTest, WrittenDescriptionParsesBackToTheSameMachine) {
  platsim::Machine m = platsim::defaultMachine();
  m.fanTrays[7].powered = false;
  m.powerSupplies[0].type = tmv::TYPE_PS_B;
  m.expanders[17].slot0.ecacheMask = 0x5a;
  m.expanders[4].slot1.type = tmv::TYPE_V2HPCIX;
  m.expanders[4].slot1.cassettes[2].v3x = true;
  m.expanders[9].slot1.paroli[1].present = false;
  platsim::Machine back;
  std::string error;
  ASSERT_EQ(platsim::parseMachine(platsim::machineJson(m), back, error), 0) << error;
  EXPECT_EQ(platsim::machineJson(back), platsim::machineJson(m));
}

TEST(MachineTest, FilesAreReadWithinTheLimit) {
  simtest::TempRunDir dir;
  const std::string good = dir.path() + "/good.json", huge = dir.path() + "/huge.json";
  std::ofstream(good) << R"({"fanTrays": [{"present": false}]})";
  std::ofstream(huge) << std::string(platsim::MAX_DESCRIPTION_BYTES + 1, ' ');
  platsim::Machine m;
  std::string error;
  ASSERT_EQ(platsim::loadMachineFile(good, m, error), 0) << error;
  EXPECT_FALSE(m.fanTrays[0].present);
  EXPECT_NE(platsim::loadMachineFile(huge, m, error), 0);
  EXPECT_NE(error.find(huge), std::string::npos) << error;
  EXPECT_NE(platsim::loadMachineFile(dir.path() + "/missing.json", m, error), 0);
  EXPECT_NE(error.find("missing.json: cannot be opened"), std::string::npos) << error;
}

}  // namespace
