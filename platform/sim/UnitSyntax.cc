/*
 * Turns the written name of a machine unit into a TMVComponent, and a component back into such a
 * name. parseUnit walks the words from left to right with one index, next: the first word picks a
 * row of KINDS, which gives the location, a starting type and the number range, and later words
 * settle type, position and board. The component is built in a local variable and copied out as
 * the last step, so a failed parse sets error and leaves out as it was.
 */
#include "UnitSyntax.h"

#include <charconv>
#include <sstream>

#include "Units.h"

namespace platsim {

namespace {

// The words slot1, cassette and paroli share one location, so parseUnit tells them apart by the
// word and not by the location.
struct Kind {
  const char* word;
  tmv::TMVComponentLocation_t location;
  tmv::TMVComponentType_t type;  // type of the component the name gives
  int count;                     // numbers 0 .. count-1
};

constexpr Kind KINDS[] = {
    // Where the location fixes the type, the name gives it; a power supply's model and a
    // slot-1 board's type are what the words say (TYPE_NONE when they say nothing).
    {"fantray", tmv::LOC_FT, tmv::TYPE_FANTRAY, tmv::MAX_FAN_TRAYS},
    {"ps", tmv::LOC_PS, tmv::TYPE_NONE, tmv::MAX_POWER_SUPPLIES},
    {"csb", tmv::LOC_CSB, tmv::TYPE_CSB, tmv::MAX_CSBS},
    {"sc", tmv::LOC_SC, tmv::TYPE_SC, tmv::MAX_CSBS},
    {"scper", tmv::LOC_SCPER, tmv::TYPE_SCPER, tmv::MAX_CSBS},
    {"centerplane", tmv::LOC_CENTERPLANE, tmv::TYPE_CENTERPLANE, 1},
    {"exb", tmv::LOC_EXB, tmv::TYPE_EXB, tmv::MAX_EXP_BOARDS},
    {"slot0", tmv::LOC_SLOT0, tmv::TYPE_CPU, tmv::MAX_EXP_BOARDS},
    {"slot1", tmv::LOC_SLOT1, tmv::TYPE_NONE, tmv::MAX_EXP_BOARDS},
    {"cassette", tmv::LOC_SLOT1, tmv::TYPE_C3V, tmv::MAX_EXP_BOARDS},
    {"paroli", tmv::LOC_SLOT1, tmv::TYPE_PAROLI, tmv::MAX_EXP_BOARDS},
};

// Used in error texts and kept by hand, so a new row in KINDS needs its word added here too.
constexpr const char* KIND_LIST =
    "fantray, ps, csb, sc, scper, centerplane, exb, slot0, slot1, cassette or paroli";
constexpr const char* SLOT1_LIST = "hpci, v2hpcix, mcpu, wpci or hpcix";

struct CassetteName {
  const char* word;
  tmv::TMVComponentType_t type;
};
// parseUnit and unitText both look names up here, but the error texts for a missing or unknown
// cassette type spell the three names out and must be kept in step.
constexpr CassetteName CASSETTES[] = {
    {"c3v", tmv::TYPE_C3V}, {"c5v", tmv::TYPE_C5V}, {"c3vx", tmv::TYPE_C3VX}};

// The whole word must be a decimal number: from_chars stops at the x of "12x", so p falls short of
// the end and the word is refused. An empty word, a leading plus sign and a value too large for
// int are refused as well. A minus sign is accepted here, and number() then rejects values below
// 0.
bool toInt(const std::string& w, int& out) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return false;
  out = v;
  return true;
}

// Reads a number in 0 .. count-1 at words[i]; "what" names it in errors.
bool number(const std::vector<std::string>& words, std::size_t i, const std::string& what,
            int count, int& out, std::string& error) {
  if (i >= words.size()) {
    error = "missing " + what + " (0 to " + std::to_string(count - 1) + ")";
    return false;
  }
  int v = 0;
  if (!toInt(words[i], v) || v < 0 || v >= count) {
    error = what + " '" + words[i] + "' is not a number from 0 to " + std::to_string(count - 1);
    return false;
  }
  out = v;
  return true;
}

}  // namespace

int parseUnit(const std::vector<std::string>& words, TMVComponent& out, std::string& error) {
  if (words.empty()) {
    error = std::string("missing unit: expected ") + KIND_LIST;
    return tmv::E_INVALID;
  }
  const Kind* kind = nullptr;
  for (const Kind& k : KINDS)
    if (words[0] == k.word) kind = &k;
  if (kind == nullptr) {
    error = "unknown unit '" + words[0] + "': expected " + KIND_LIST;
    return tmv::E_INVALID;
  }
  const std::string name = kind->word;
  TMVComponent c(kind->location, 0, kind->type);
  std::size_t next = 1;
  // A kind with a count of 1 takes no number, so "centerplane 0" ends in the error for an
  // unexpected word.
  if (kind->count > 1) {
    // Boards in a slot, and the cards on them, are counted by the expander that holds them, and
    // the error text says so.
    const std::string what = kind->location == tmv::LOC_SLOT1 || kind->location == tmv::LOC_SLOT0
                                 ? name + " expander number"
                                 : name + " number";
    if (!number(words, next++, what, kind->count, c.number, error)) return tmv::E_INVALID;
  }
  // The board type is optional: "slot1 3" keeps TYPE_NONE from the table. A word that is present
  // must be a board type, as nothing else may follow.
  if (name == "slot1" && next < words.size()) {
    if (slot1TypeFromName(words[next], c.typeCode) != 0) {
      error = "slot1 board type '" + words[next] + "': expected " + SLOT1_LIST;
      return tmv::E_INVALID;
    }
    ++next;
  }
  // Unlike the slot1 board type, the cassette type is required. The type from KINDS is just a
  // starting value that the loop below replaces.
  if (name == "cassette") {
    if (next >= words.size()) {
      error = "missing cassette type: expected c3v, c5v or c3vx";
      return tmv::E_INVALID;
    }
    bool found = false;
    for (const CassetteName& n : CASSETTES)
      if (words[next] == n.word) c.typeCode = n.type, found = true;
    if (!found) {
      error = "cassette type '" + words[next] + "': expected c3v, c5v or c3vx";
      return tmv::E_INVALID;
    }
    ++next;
  }
  if (name == "cassette" || name == "paroli") {
    int pos = 0;
    if (!number(words, next++, name + " position", tmv::HP_CARDS_PERPCI, pos, error))
      return tmv::E_INVALID;
    // The cast cannot lose anything, because number() has limited pos to 0 .. HP_CARDS_PERPCI-1.
    c.unitIndex = static_cast<signed char>(pos);
    // Example: in "cassette 3 c5v 1 on hpci" next is 4 here, the word "on" moves it to 5, and the
    // board type moves it to 6, the number of words. Without "on", parentType stays as constructed
    // and the check against the board's cards is skipped.
    if (next < words.size() && words[next] == "on") {
      ++next;
      if (next >= words.size()) {
        error = std::string("missing board type after 'on': expected ") + SLOT1_LIST;
        return tmv::E_INVALID;
      }
      if (slot1TypeFromName(words[next], c.parentType) != 0) {
        error = "board type '" + words[next] + "' after 'on': expected " + SLOT1_LIST;
        return tmv::E_INVALID;
      }
      ++next;
    }
    // The card must exist on the board named; without a board the machine decides.
    if (c.parentType != tmv::TYPE_NONE && cardSlot(c.parentType, c.typeCode, c.unitIndex) < 0) {
      error = unitText(c) + ": a " + slot1TypeName(c.parentType) + " board has no such card";
      return tmv::E_INVALID;
    }
  }
  // Each branch above advances next past the words it used, so a word left here belongs to no part
  // of the name.
  if (next < words.size()) {
    error = "unexpected '" + words[next] + "' after " + name;
    return tmv::E_INVALID;
  }
  out = c;
  return 0;
}

// Splits at white space, so extra blanks between or around the words do not matter. Blank text
// gives no words and so the error for a missing unit.
int parseUnit(const std::string& text, TMVComponent& out, std::string& error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return parseUnit(words, out, error);
}

// The reverse of parseUnit, using the same words in the same order. A component that has no such
// name gets the text of msgString() instead.
std::string unitText(const TMVComponent& c) {
  const std::string n = std::to_string(c.number);
  // Tested for slot-1 components alone; the other cases print the number as it is.
  const bool expander = c.number >= 0 && c.number < tmv::MAX_EXP_BOARDS;
  switch (c.location) {
    case tmv::LOC_FT:
      return "fantray " + n;
    case tmv::LOC_PS:
      return "ps " + n;
    case tmv::LOC_CSB:
      return "csb " + n;
    case tmv::LOC_SC:
      return "sc " + n;
    case tmv::LOC_SCPER:
      return "scper " + n;
    case tmv::LOC_CENTERPLANE:
      return "centerplane";
    case tmv::LOC_EXB:
      return "exb " + n;
    case tmv::LOC_SLOT0:
      return "slot0 " + n;
    case tmv::LOC_SLOT1: {
      if (!expander) break;
      // A null name means there is no board to mention, and the "on" part is left out.
      const char* on = slot1TypeName(c.parentType);
      const std::string suffix = on != nullptr ? std::string(" on ") + on : "";
      const std::string pos = std::to_string(c.unitIndex);
      // Gives, for example, "cassette 4 c5v 1 on hpcix". Cards are tried before boards because
      // their text also needs the position and the carrying board.
      for (const CassetteName& cn : CASSETTES)
        if (c.typeCode == cn.type) return "cassette " + n + " " + cn.word + " " + pos + suffix;
      if (c.typeCode == tmv::TYPE_PAROLI) return "paroli " + n + " " + pos + suffix;
      if (c.typeCode == tmv::TYPE_NONE) return "slot1 " + n;
      if (const char* t = slot1TypeName(c.typeCode)) return "slot1 " + n + " " + t;
      break;
    }
    default:
      break;
  }
  return c.msgString();
}

}  // namespace platsim
