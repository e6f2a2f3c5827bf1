/*
 * Translates between typed unit names and TMVComponent values. The first word selects a row of
 * KINDS, which fixes the location, a starting type and the range of the number; the words after it
 * are then consumed strictly left to right through one index. The result is built in a local and
 * copied out only once every word has been accepted. unitText goes the other way by switching on
 * location and, in slot 1, on type, so a new word has to be added on both sides.
 */
#include "UnitSyntax.h"

#include <sstream>

#include "ParseInt.h"
#include "UnitTypes.h"

namespace tmv {

namespace {

// One row per first word. Three rows share LOC_SLOT1, so there the type and not the location
// separates a board from a cassette or a Paroli card.
struct Kind {
  const char* word;
  TMVComponentLocation_t location;
  TMVComponentType_t type;  // type of the component the name gives
  int count;                // numbers 0 .. count-1
};

constexpr Kind KINDS[] = {
    // Where the location fixes the type, the name gives it; a power supply's model and a
    // slot-1 board's type are what the words say (TYPE_NONE when they say nothing).
    {"fantray", LOC_FT, TYPE_FANTRAY, MAX_FAN_TRAYS},
    {"ps", LOC_PS, TYPE_NONE, MAX_POWER_SUPPLIES},
    {"csb", LOC_CSB, TYPE_CSB, MAX_CSBS},
    {"sc", LOC_SC, TYPE_SC, MAX_CSBS},
    {"scper", LOC_SCPER, TYPE_SCPER, MAX_CSBS},
    {"centerplane", LOC_CENTERPLANE, TYPE_CENTERPLANE, 1},
    {"exb", LOC_EXB, TYPE_EXB, MAX_EXP_BOARDS},
    {"slot0", LOC_SLOT0, TYPE_CPU, MAX_EXP_BOARDS},
    {"slot1", LOC_SLOT1, TYPE_NONE, MAX_EXP_BOARDS},
    {"cassette", LOC_SLOT1, TYPE_C3V, MAX_EXP_BOARDS},
    {"paroli", LOC_SLOT1, TYPE_PAROLI, MAX_EXP_BOARDS},
};

constexpr const char* KIND_LIST =
    "fantray, ps, csb, sc, scper, centerplane, exb, slot0, slot1, cassette or paroli";
constexpr const char* SLOT1_LIST = "hpci, v2hpcix, mcpu, wpci or hpcix";

struct CassetteName {
  const char* word;
  TMVComponentType_t type;
};
constexpr CassetteName CASSETTES[] = {{"c3v", TYPE_C3V}, {"c5v", TYPE_C5V}, {"c3vx", TYPE_C3VX}};

// Reads a number in 0 .. count-1 at words[i]; "what" names it in errors.
bool number(const std::vector<std::string>& words, std::size_t i, const std::string& what,
            int count, int& out, std::string& error) {
  if (i >= words.size()) {
    error = "missing " + what + " (0 to " + std::to_string(count - 1) + ")";
    return false;
  }
  // Parsed into a local so that a rejected word leaves the caller's value as it was.
  int v = 0;
  if (!parseInt(words[i], v, 0, count - 1)) {
    error = what + " '" + words[i] + "' is not a number from 0 to " + std::to_string(count - 1);
    return false;
  }
  out = v;
  return true;
}

}  // namespace

// Example: "cassette 5 c3vx 1" gives LOC_SLOT1, number 5, typeCode 35, unitIndex 1 and parentType
// TYPE_NONE, as no board was named.
int parseUnit(const std::vector<std::string>& words, TMVComponent& out, std::string& error) {
  if (words.empty()) {
    error = std::string("missing unit: expected ") + KIND_LIST;
    return E_INVALID;
  }
  const Kind* kind = nullptr;
  for (const Kind& k : KINDS)
    if (words[0] == k.word) kind = &k;
  if (kind == nullptr) {
    error = "unknown unit '" + words[0] + "': expected " + KIND_LIST;
    return E_INVALID;
  }
  const std::string name = kind->word;
  TMVComponent c(kind->location, 0, kind->type);
  std::size_t next = 1;
  // A kind with a single unit takes no number: "centerplane" keeps number 0, and "centerplane 0"
  // fails below on the unexpected word.
  if (kind->count > 1) {
    const std::string what = kind->location == LOC_SLOT1 || kind->location == LOC_SLOT0
                                 ? name + " expander number"
                                 : name + " number";
    if (!number(words, next++, what, kind->count, c.number, error)) return E_INVALID;
  }
  // The board type is optional, and leaving it out keeps TYPE_NONE. Any word in this place is read
  // as a type, so "slot1 5 foo" reports a bad board type rather than an unexpected word.
  if (name == "slot1" && next < words.size()) {
    if (slot1TypeFromName(words[next], c.typeCode) != 0) {
      error = "slot1 board type '" + words[next] + "': expected " + SLOT1_LIST;
      return E_INVALID;
    }
    ++next;
  }
  if (name == "cassette") {
    if (next >= words.size()) {
      error = "missing cassette type: expected c3v, c5v or c3vx";
      return E_INVALID;
    }
    bool found = false;
    // The comma joins both assignments into the one statement the if controls.
    for (const CassetteName& n : CASSETTES)
      if (words[next] == n.word) c.typeCode = n.type, found = true;
    if (!found) {
      error = "cassette type '" + words[next] + "': expected c3v, c5v or c3vx";
      return E_INVALID;
    }
    ++next;
  }
  if (name == "cassette" || name == "paroli") {
    int pos = 0;
    // The range 0 to 3 is the widest for any board; the tighter limit of a particular board is
    // applied by cardSlot below, once a board is named. It also makes the cast to signed char
    // lossless.
    if (!number(words, next++, name + " position", HP_CARDS_PERPCI, pos, error)) return E_INVALID;
    c.unitIndex = static_cast<signed char>(pos);
    if (next < words.size() && words[next] == "on") {
      ++next;
      if (next >= words.size()) {
        error = std::string("missing board type after 'on': expected ") + SLOT1_LIST;
        return E_INVALID;
      }
      // Accepts all five board names, including mcpu, which carries no cards; that case is turned
      // down by the cardSlot check.
      if (slot1TypeFromName(words[next], c.parentType) != 0) {
        error = "board type '" + words[next] + "' after 'on': expected " + SLOT1_LIST;
        return E_INVALID;
      }
      ++next;
    }
    // The card must exist on the board named; without a board the machine decides.
    if (c.parentType != TYPE_NONE && cardSlot(c.parentType, c.typeCode, c.unitIndex) < 0) {
      // slot1TypeName cannot return null here, since parentType was just set from the same name
      // table.
      error = unitText(c) + ": a " + slot1TypeName(c.parentType) + " board has no such card";
      return E_INVALID;
    }
  }
  if (next < words.size()) {
    error = "unexpected '" + words[next] + "' after " + name;
    return E_INVALID;
  }
  out = c;
  return 0;
}

// Splits on whitespace, so leading, trailing and repeated blanks do not matter, and a blank string
// gives the "missing unit" error.
int parseUnit(const std::string& text, TMVComponent& out, std::string& error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return parseUnit(words, out, error);
}

std::string unitText(const TMVComponent& c) {
  const std::string n = std::to_string(c.number);
  const bool expander = c.number >= 0 && c.number < MAX_EXP_BOARDS;
  switch (c.location) {
    case LOC_FT:
      return "fantray " + n;
    case LOC_PS:
      return "ps " + n;
    case LOC_CSB:
      return "csb " + n;
    case LOC_SC:
      return "sc " + n;
    case LOC_SCPER:
      return "scper " + n;
    case LOC_CENTERPLANE:
      return "centerplane";
    case LOC_EXB:
      return "exb " + n;
    case LOC_SLOT0:
      return "slot0 " + n;
    case LOC_SLOT1: {
      // An expander number outside 0 to 17 would not parse back, so such a component is shown by
      // msgString.
      if (!expander) break;
      // Null when parentType is TYPE_NONE, which drops the " on ..." part and so matches a name
      // typed without a board.
      const char* on = slot1TypeName(c.parentType);
      const std::string suffix = on != nullptr ? std::string(" on ") + on : "";
      const std::string pos = std::to_string(c.unitIndex);
      for (const CassetteName& cn : CASSETTES)
        if (c.typeCode == cn.type) return "cassette " + n + " " + cn.word + " " + pos + suffix;
      if (c.typeCode == TYPE_PAROLI) return "paroli " + n + " " + pos + suffix;
      // Must be tested apart from the named types: slot1TypeName gives null for TYPE_NONE, and the
      // bare "slot1 N" form would be lost.
      if (c.typeCode == TYPE_NONE) return "slot1 " + n;
      if (const char* t = slot1TypeName(c.typeCode)) return "slot1 " + n + " " + t;
      // A slot-1 type without a word of its own, such as TYPE_MEZZ, ends up at msgString.
      break;
    }
    default:
      break;
  }
  return c.msgString();
}

}  // namespace tmv
