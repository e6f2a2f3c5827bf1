// Unit names: every form parses to its component and prints back the same way, and every
// mistake is named.
#include <gtest/gtest.h>

#include "UnitSyntax.h"

namespace {

// Each row makes a round trip: the text is parsed into a component, the fields are compared one by
// one, and the component is printed again. The last step requires the row's exact spelling back.
TEST(UnitSyntaxTest, NamesParseAndPrintBack) {
  struct Case {
    const char* text;
    tmv::TMVComponentLocation_t location;
    int number;
    // TYPE_NONE where the text leaves the type open, as in "ps 5" or "slot1 5"; "slot0 5" names no
    // type either, yet must yield TYPE_CPU.
    tmv::TMVComponentType_t type;
    // The position of a card on its board, 0 for other units: "cassette 5 c3v 1 on hpcix" gives
    // number 5 and unitIndex 1.
    int unitIndex;
    // Set only by the "on" part; a card named without it keeps TYPE_NONE.
    tmv::TMVComponentType_t parentType;
  };
  const Case cases[] = {
      {"fantray 3", tmv::LOC_FT, 3, tmv::TYPE_FANTRAY, 0, tmv::TYPE_NONE},
      {"ps 5", tmv::LOC_PS, 5, tmv::TYPE_NONE, 0, tmv::TYPE_NONE},
      {"csb 1", tmv::LOC_CSB, 1, tmv::TYPE_CSB, 0, tmv::TYPE_NONE},
      {"sc 0", tmv::LOC_SC, 0, tmv::TYPE_SC, 0, tmv::TYPE_NONE},
      {"scper 1", tmv::LOC_SCPER, 1, tmv::TYPE_SCPER, 0, tmv::TYPE_NONE},
      {"centerplane", tmv::LOC_CENTERPLANE, 0, tmv::TYPE_CENTERPLANE, 0, tmv::TYPE_NONE},
      {"exb 17", tmv::LOC_EXB, 17, tmv::TYPE_EXB, 0, tmv::TYPE_NONE},
      {"slot0 5", tmv::LOC_SLOT0, 5, tmv::TYPE_CPU, 0, tmv::TYPE_NONE},
      // A slot-1 board with and without its type.
      {"slot1 5", tmv::LOC_SLOT1, 5, tmv::TYPE_NONE, 0, tmv::TYPE_NONE},
      {"slot1 5 v2hpcix", tmv::LOC_SLOT1, 5, tmv::TYPE_V2HPCIX, 0, tmv::TYPE_NONE},
      // Cards with and without the carrying board.
      {"cassette 5 c3v 1 on hpcix", tmv::LOC_SLOT1, 5, tmv::TYPE_C3V, 1, tmv::TYPE_HPCIX},
      {"cassette 2 c5v 0", tmv::LOC_SLOT1, 2, tmv::TYPE_C5V, 0, tmv::TYPE_NONE},
      {"cassette 0 c3vx 2 on v2hpcix", tmv::LOC_SLOT1, 0, tmv::TYPE_C3VX, 2, tmv::TYPE_V2HPCIX},
      {"paroli 5 1 on wpci", tmv::LOC_SLOT1, 5, tmv::TYPE_PAROLI, 1, tmv::TYPE_WPCI},
  };
  for (const Case& c : cases) {
    // Starts from values no row expects, so "centerplane", which has no number in its text, passes
    // only if the parser itself stores 0.
    TMVComponent out(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
    std::string error;
    ASSERT_EQ(tmv::parseUnit(std::string(c.text), out, error), 0) << c.text << ": " << error;
    EXPECT_EQ(out.location, c.location) << c.text;
    EXPECT_EQ(out.number, c.number) << c.text;
    EXPECT_EQ(out.typeCode, c.type) << c.text;
    EXPECT_EQ(out.unitIndex, c.unitIndex) << c.text;
    EXPECT_EQ(out.parentType, c.parentType) << c.text;
    EXPECT_EQ(tmv::unitText(out), c.text);
  }
}

TEST(UnitSyntaxTest, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> words;
    // A fragment of the message, matched anywhere in it, so "ps number '-1'" holds whatever range
    // text follows.
    const char* error;
  };
  const Case cases[] = {
      {{}, "missing unit"},
      {{"fan", "3"}, "unknown unit 'fan'"},
      {{"fantray"}, "missing fantray number (0 to 7)"},
      {{"fantray", "8"}, "fantray number '8' is not a number from 0 to 7"},
      {{"ps", "-1"}, "ps number '-1'"},
      {{"exb", "5x"}, "exb number '5x'"},
      {{"slot0", "18"}, "slot0 expander number '18' is not a number from 0 to 17"},
      {{"slot1", "5", "pci"}, "slot1 board type 'pci'"},
      {{"cassette", "5"}, "missing cassette type"},
      {{"cassette", "5", "c9v", "0"}, "cassette type 'c9v'"},
      {{"cassette", "5", "c3v"}, "missing cassette position"},
      {{"cassette", "5", "c3v", "1", "on"}, "missing board type after 'on'"},
      {{"cassette", "5", "c3v", "1", "on", "foo"}, "board type 'foo' after 'on'"},
      // A card the named board does not carry.
      {{"cassette", "5", "c5v", "1", "on", "wpci"}, "a wpci board has no such card"},
      {{"paroli", "5", "0", "on", "hpci"}, "a hpci board has no such card"},
      {{"sc", "0", "extra"}, "unexpected 'extra' after sc"},
  };
  for (const Case& c : cases) {
    // A valid unit that no row spells out. Rows such as "sc 0 extra" go wrong only at the last
    // word, so a parser that stored fields as it read them would overwrite location or number
    // here.
    TMVComponent out(tmv::LOC_FT, 7, tmv::TYPE_FANTRAY);
    std::string error;
    EXPECT_NE(tmv::parseUnit(c.words, out, error), 0) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos)
        << "expected '" << c.error << "', got '" << error << "'";
    EXPECT_EQ(out.location, tmv::LOC_FT) << "output changed on failure";
    EXPECT_EQ(out.number, 7);
  }
}

}  // namespace
