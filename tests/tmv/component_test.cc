// TMVComponent: what validate() refuses, and the texts and paths it gives.
#include <gtest/gtest.h>

#include "ContainerNum.h"
#include "Machine.h"
#include "TMVComponent.h"

using namespace tmv;

namespace {

TMVComponent make(int location, int number, TMVComponentType_t type, int unit = 0, int sub = 0,
                  int slot = 0, TMVComponentType_t parent = TYPE_NONE) {
  TMVComponent c(static_cast<TMVComponentLocation_t>(location), number, type);
  c.unitIndex = static_cast<signed char>(unit);
  c.subIndex = static_cast<signed char>(sub);
  c.slotIndex = static_cast<signed char>(slot);
  c.parentType = parent;
  return c;
}

TEST(ComponentValidate, RefusesWhatIsNotNumberedAndLeavesTheInfoUntouched) {
  const TMVComponent cases[] = {
      make(LOC_NONE, -1, TYPE_NONE),                        // the placeholder
      make(LOC_RESERVED8, 0, TYPE_FANTRAY),                 // unused location
      make(LOC_RESERVED11, 0, TYPE_FANTRAY),                // unused location
      make(-1, 0, TYPE_FANTRAY),                            // negative location
      make(13, 0, TYPE_FANTRAY),                            // past the last location
      make(LOC_FT, 8, TYPE_FANTRAY),                        // fan trays 0 to 7
      make(LOC_FT, -1, TYPE_FANTRAY),                       // negative number
      make(LOC_PS, 6, TYPE_PS_A),                           // power supplies 0 to 5
      make(LOC_CSB, 2, TYPE_CSB),                           // CSBs 0 and 1
      make(LOC_SCPER, 2, TYPE_SCPER),                       // peripheral boards 0 and 1
      make(LOC_EXB, 18, TYPE_EXB),                          // expanders 0 to 17
      make(LOC_SLOT1, 18, TYPE_HPCI),                       // expanders 0 to 17
      make(LOC_CENTERPLANE, 1, TYPE_CENTERPLANE),           // only centerplane 0
      make(LOC_EXB, 3, TYPE_NONE),                          // an expander board's type is known
      make(LOC_FT, 3, TYPE_EXB),                            // another unit's type
      make(LOC_SLOT0, 5, TYPE_HPCI),                        // a slot-1 board in slot 0
      make(LOC_SLOT1, 5, TYPE_CPU),                         // the CPU board in slot 1
      make(LOC_SLOT1, 5, TYPE_NONE),                        // slot-1 type not yet known
      make(LOC_SLOT1, 5, 99),                               // unknown type
      make(LOC_FT, 3, TYPE_FANTRAY, 1),                     // a unit with a position
      make(LOC_EXB, 3, TYPE_EXB, 0, 0, 0, TYPE_HPCI),       // a unit with a parent type
      make(LOC_SLOT1, 3, TYPE_C3V, 0),                      // a card without its board type
      make(LOC_SLOT1, 3, TYPE_C3V, 0, 0, 0, TYPE_MCPU),     // MCPU boards carry no cards
      make(LOC_SLOT1, 3, TYPE_C5V, 1, 0, 0, TYPE_HPCIX),    // hPCIX has one 34 only
      make(LOC_SLOT1, 3, TYPE_C3V, 3, 0, 0, TYPE_HPCIX),    // and three 33s
      make(LOC_SLOT1, 3, TYPE_PAROLI, 0, 0, 0, TYPE_HPCI),  // Paroli only on wPCI
      make(LOC_SLOT1, 3, TYPE_PAROLI, 2, 0, 0, TYPE_WPCI),  // two Paroli cards
      make(LOC_SLOT1, 3, TYPE_C3V, 0, 1, 0, TYPE_HPCI),     // a card with a sub position
      make(LOC_SLOT1, 3, TYPE_C3V, -1, 0, 0, TYPE_HPCI),    // negative position
      make(LOC_SLOT0, 3, TYPE_ECACHE, 4, 0),                // CPU E-cache pairs 0 to 3
      make(LOC_SLOT0, 3, TYPE_ECACHE, 0, 2),                // two modules per pair
      make(LOC_SLOT0, 3, TYPE_ECACHE, 0, 0, 1),             // E-cache has no slot position
      make(LOC_SLOT0, 3, TYPE_ECACHE, 0, 0, 0, TYPE_MCPU),  // not carried by an MCPU here
      make(LOC_SLOT1, 3, TYPE_ECACHE, 2, 0),                // MCPU E-cache pairs 0 and 1
      make(LOC_SLOT0, 3, TYPE_DIMM, 0, 0, 4),               // DIMM slots 0 to 3
      make(LOC_SLOT0, 3, TYPE_DIMM, 4, 0, 0),               // DIMM groups 0 to 3
      make(LOC_SLOT0, 3, TYPE_DIMM, 0, -1, 0),              // negative position
      make(LOC_SLOT1, 3, TYPE_DIMM),                        // DIMMs only on CPU boards
      make(LOC_SLOT1, 3, TYPE_MEZZX, 0, 0, 0, TYPE_HPCI),   // hPCI carries type 39
      make(LOC_SLOT1, 3, TYPE_MEZZ, 0, 0, 0, TYPE_HPCIX),   // hPCIX carries type 40
      make(LOC_SLOT1, 3, TYPE_MEZZ, 1),                     // one mezzanine
      make(LOC_SLOT1, 3, TYPE_WCIDIMM, 0, 0, 2),            // WCI DIMMs 0 and 1
      make(LOC_EXB, 3, TYPE_CDCDIMM, 0, 0, 1),              // one CDC DIMM
      make(LOC_SLOT0, 3, TYPE_CDCDIMM),                     // CDC DIMMs sit on expander boards
  };
  ContainerNum cn;
  for (const TMVComponent& c : cases) {
    SCOPED_TRACE(c.msgString());
    EXPECT_NE(c.validate(), SUCCESS);
    ContainerInfo_t info = 0xdeadbeef;
    EXPECT_NE(cn.getContainerInfo(c, info), SUCCESS);
    EXPECT_EQ(info, 0xdeadbeef);
    EXPECT_EQ(c.vexaFruPath(), "");
    EXPECT_FALSE(isUnit(c));
    EXPECT_FALSE(isSubFRU(c));
    EXPECT_FALSE(c.slotID().empty());
  }
}

// Components that are valid although they are not what the machine lists: the
// registry must be able to number them before their type is settled.
TEST(ComponentValidate, AcceptsTypesSettledAfterNumbering) {
  const TMVComponent cases[] = {
      make(LOC_PS, 2, TYPE_NONE),                            // model read later
      make(LOC_SLOT1, 2, TYPE_C3VX, 1, 0, 0, TYPE_HPCI),     // 35 on hPCI becomes 33
      make(LOC_SLOT1, 2, TYPE_C3VX, 2, 0, 0, TYPE_V2HPCIX),  // 35 on V2 hPCIX stays
      make(LOC_SLOT1, 2, TYPE_MEZZX),                        // sub-FRU without parent type
      make(LOC_SLOT0, 2, TYPE_DIMM, 3, 1, 3, TYPE_CPU),      // sub-FRU naming its board
  };
  for (const TMVComponent& c : cases) {
    SCOPED_TRACE(c.msgString());
    EXPECT_EQ(c.validate(), SUCCESS);
    EXPECT_FALSE(c.vexaFruPath().empty());
  }
}

TEST(ComponentTexts, PathsAndSlotTextsOfTheLayout) {
  struct Case {
    TMVComponent c;
    const char* path;
    const char* slot;
  };
  const Case cases[] = {
      {make(LOC_FT, 3, TYPE_FANTRAY), "/frutree/chassis/FT3/fan-tray", "FT3"},
      {make(LOC_PS, 5, TYPE_PS_B), "/frutree/chassis/PS5/power-supply", "PS5"},
      {make(LOC_SCPER, 1, TYPE_SCPER), "/frutree/chassis/CSB1/csb/SCPER/sc-peripheral", "SCPER1"},
      {centerplaneComponent(), "/frutree/chassis/CP/centerplane", "CP0"},
      {make(LOC_EXB, 17, TYPE_EXB), "/frutree/chassis/EXB17/exb", "EXB17"},
      {make(LOC_EXB, 5, TYPE_CDCDIMM), "/frutree/chassis/EXB5/exb/CDC/cdc-dimm", "EXB5/CDC"},
      {make(LOC_SLOT0, 5, TYPE_DIMM, 0, 1, 3), "/frutree/chassis/EXB5/exb/SB0/cpu/DIMM7/dimm",
       "EXB5/SLOT0/DIMM7"},
      // E-cache SEEPROM 0 is the second module of pair 0.
      {make(LOC_SLOT0, 5, TYPE_ECACHE, 0, 1), "/frutree/chassis/EXB5/exb/SB0/cpu/EC0/ecache",
       "EXB5/SLOT0/EC0"},
      // Both hPCIX boards share one node name, so their mezzanine has one path.
      {make(LOC_SLOT1, 5, TYPE_V2HPCIX), "/frutree/chassis/EXB5/exb/SB1/hpcix", "EXB5/SLOT1"},
      {make(LOC_SLOT1, 5, TYPE_MEZZX, 0, 0, 0, TYPE_V2HPCIX),
       "/frutree/chassis/EXB5/exb/SB1/hpcix/MEZZ/mezzx", "EXB5/SLOT1/MEZZ"},
      {make(LOC_SLOT1, 5, TYPE_C3VX, 2, 0, 0, TYPE_HPCIX),
       "/frutree/chassis/EXB5/exb/SB1/hpcix/IOC3/c3vx", "EXB5/SLOT1/IOC3"},
      {make(LOC_SLOT1, 5, TYPE_PAROLI, 1, 0, 0, TYPE_WPCI),
       "/frutree/chassis/EXB5/exb/SB1/wpci/PAR1/paroli", "EXB5/SLOT1/PAR1"},
      // Texts for messages exist for components that do not validate.
      {make(LOC_SLOT1, 5, TYPE_NONE), "", "EXB5/SLOT1"},
      {make(LOC_RESERVED9, 2, TYPE_NONE), "", "LOC9/2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.c.msgString());
    EXPECT_EQ(k.c.vexaFruPath(), k.path);
    EXPECT_EQ(k.c.slotID(), k.slot);
  }
}

TEST(ComponentTexts, MessageStringNamesPositionsOnlyWhenSet) {
  EXPECT_EQ(make(LOC_EXB, 5, TYPE_EXB).msgString(), "location=2 number=5 type=10");
  EXPECT_EQ(make(LOC_SLOT1, 5, TYPE_C5V, 1, 0, 0, TYPE_HPCI).msgString(),
            "location=1 number=5 type=34 unit=1 sub=0 slot=0 parent=2");
}

}  // namespace
