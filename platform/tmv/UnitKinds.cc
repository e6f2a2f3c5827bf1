/*
 * Holds the constant table of unit kinds and answers lookups over it by name, by location, by type
 * and by container information. A location is resolved one segment at a time: unitKindAt finds the
 * row for a segment below a given parent row, and that row becomes the parent for the next
 * segment. unitKindOfSlot and parseUnitLocation both walk this way, the second also accepting tree
 * paths and building the error text. The returned pointers and spans refer to the static tables,
 * so they stay valid for the whole run and callers free nothing.
 */
#include "UnitKinds.h"

#include <algorithm>
#include <cctype>

#include "CardTable.h"
#include "ParseInt.h"

namespace tmv {
namespace {

constexpr const char* FT_TYPES[] = {"fan-tray"};
constexpr const char* PS_TYPES[] = {"power-supply"};
constexpr const char* CSB_TYPES[] = {"csb"};
constexpr const char* SC_TYPES[] = {"sc"};
constexpr const char* SCPER_TYPES[] = {"sc-peripheral"};
constexpr const char* CP_TYPES[] = {"centerplane"};
constexpr const char* EXB_TYPES[] = {"exb"};
constexpr const char* SLOT0_TYPES[] = {"cpu"};
// Node names first, then the class that is not also a node name: both hPCIX boards are
// called "hpcix" in the tree and told apart by their class.
constexpr const char* SLOT1_TYPES[] = {"hpci", "hpcix", "mcpu", "wpci", "v2hpcix"};
// Besides listing the types, this array's address marks the cassette row: unitKindOfInfo compares
// pointers with it to tell the two card rows apart.
constexpr const char* CASSETTE_TYPES[] = {"c3v", "c5v", "c3vx"};
constexpr const char* PAROLI_TYPES[] = {"paroli"};

// The parent column holds another row's location text, not its name: the cards say "SB1", not
// "slot1". A row whose parent matches no location could never be reached by a lookup. Location
// texts must therefore stay distinct.
constexpr UnitKind KINDS[] = {
    {"fan-tray", layout::K_FT, "FT", MAX_FAN_TRAYS, nullptr, FT_TYPES},
    {"power-supply", layout::K_PS, "PS", MAX_POWER_SUPPLIES, nullptr, PS_TYPES},
    {"csb", layout::K_CSB, "CSB", MAX_CSBS, nullptr, CSB_TYPES},
    {"sc", layout::K_SC, "SC", 1, "CSB", SC_TYPES},
    {"sc-peripheral", layout::K_SCPER, "SCPER", 1, "CSB", SCPER_TYPES},
    {"centerplane", layout::K_CENTERPLANE, "CP", 1, nullptr, CP_TYPES},
    {"exb", layout::K_EXB, "EXB", MAX_EXP_BOARDS, nullptr, EXB_TYPES},
    {"slot0", layout::K_SLOT0, "SB0", 1, "EXB", SLOT0_TYPES},
    {"slot1", layout::K_SLOT1, "SB1", 1, "EXB", SLOT1_TYPES},
    // A slot-1 board's cards share one container kind: cassette slots are card positions
    // 0 .. CARD_PAROLI_FIRST-1, Paroli slots the positions after them.
    {"cassette", layout::K_CARD, "IOC", CARD_PAROLI_FIRST, "SB1", CASSETTE_TYPES},
    {"paroli", layout::K_CARD, "PAR", CARD_POSITIONS - CARD_PAROLI_FIRST, "SB1", PAROLI_TYPES},
};

// Keyed by the type strings of the arrays above. Nothing at compile time ties the two together, so
// a type added there needs its row here too.
constexpr UnitClassTitle CLASS_TITLES[] = {
    {"fan-tray", "fan tray"},
    {"power-supply", "power supply"},
    {"csb", "CSB"},
    {"sc", "SC"},
    {"sc-peripheral", "SC periph."},
    {"centerplane", "centerplane"},
    {"exb", "expander"},
    {"cpu", "CPU"},
    {"hpci", "hPCI"},
    {"hpcix", "hPCI-X"},
    {"v2hpcix", "V2 hPCI-X"},
    {"wpci", "wPCI"},
    {"mcpu", "MCPU"},
    {"c3v", "3V cass."},
    {"c5v", "5V cass."},
    {"c3vx", "3V PCI-X"},
    {"paroli", "Paroli"},
};

// Module prefixes are kept out of KINDS, so location parsing rejects a module: "EXB5/SB0/DIMM3"
// fails at its last segment.
constexpr ModuleKind MODULE_KINDS[] = {
    {"DIMM", "DIMM"},      {"EC", "E-cache"},   {"CDC", "CDC DIMM"},
    {"MEZZ", "mezzanine"}, {"WCI", "WCI DIMM"},
};

bool sameText(const std::string& a, const char* b) {
  const std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  // The cast matters: std::tolower has undefined behaviour for a negative char, which a non-ASCII
  // byte can be.
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A null parent stands for the chassis and matches only rows without a parent of their own.
bool sameParent(const UnitKind& k, const UnitKind* parent) {
  if (parent == nullptr) return k.parent == nullptr;
  return k.parent != nullptr && std::string(k.parent) == parent->location;
}

// A count of 8 with location "FT" gives "FT0-FT7"; an unnumbered kind gives its bare name.
std::string patternOf(const UnitKind& k) {
  if (k.count <= 1) return k.location;
  return std::string(k.location) + "0-" + k.location + std::to_string(k.count - 1);
}

// The location names valid below `parent`, for a message.
std::string patternsBelow(const UnitKind* parent) {
  std::string out;
  for (const UnitKind& k : KINDS)
    if (sameParent(k, parent)) out += (out.empty() ? "" : ", ") + patternOf(k);
  return out;
}

}  // namespace

std::span<const UnitKind> unitKinds() {
  return KINDS;
}

std::span<const UnitClassTitle> unitClassTitles() {
  return CLASS_TITLES;
}

std::span<const ModuleKind> moduleKinds() {
  return MODULE_KINDS;
}

const UnitKind* unitKindNamed(const std::string& name) {
  for (const UnitKind& k : KINDS)
    if (sameText(name, k.name)) return &k;
  return nullptr;
}

std::vector<std::string> unitKindNames() {
  std::vector<std::string> out;
  for (const UnitKind& k : KINDS) out.emplace_back(k.name);
  return out;
}

layout::Role unitKindRole(const UnitKind& kind) {
  const layout::KindInfo* k = layout::kindInfo(kind.kind);
  // Every kind of the table is one of the layout (the table's test checks it).
  return k != nullptr ? k->role : layout::Role::Unit;
}

// The unit and index must lie within the layout's bounds for the kind, so a word with a known kind
// but an impossible position yields nullptr. Both card rows share one container kind; the index
// decides between them, with those below CARD_PAROLI_FIRST being cassettes.
const UnitKind* unitKindOfInfo(ContainerInfo_t info) {
  const layout::Address a = layout::addressOfInfo(info);
  const layout::KindInfo* k = layout::kindInfo(a.kind);
  if (k == nullptr || k->role == layout::Role::SubFRU || a.unit >= k->units ||
      a.index >= k->indices)
    return nullptr;
  for (const UnitKind& u : KINDS) {
    if (u.kind != a.kind) continue;
    if (u.kind == layout::K_CARD &&
        (a.index < static_cast<unsigned>(CARD_PAROLI_FIRST)) != (u.types.data() == CASSETTE_TYPES))
      continue;
    return &u;
  }
  return nullptr;
}

// Only the kind in the word is looked at here, not its unit or index, so a word that
// unitKindOfInfo refuses for its range still decides the role.
layout::Role fruRole(std::optional<ContainerInfo_t> info, const UnitKind* at, bool inChassis) {
  if (info.has_value())
    if (const layout::KindInfo* k = layout::kindInfo(layout::addressOfInfo(*info).kind))
      return k->role;
  if (at != nullptr) return unitKindRole(*at);
  return inChassis ? layout::Role::Unit : layout::Role::SubFRU;
}

const UnitKind* unitKindOfSlot(std::span<const std::string> slot) {
  const UnitKind* at = nullptr;
  for (const std::string& segment : slot) {
    unsigned number = 0;
    at = unitKindAt(segment, at, number);
    // Stopping here is essential: a null parent means the chassis, so going on would look up the
    // next segment at the top level. An empty slot also returns nullptr.
    if (at == nullptr) return nullptr;
  }
  return at;
}

const UnitKind* unitKindAt(const std::string& segment, const UnitKind* parent, unsigned& number) {
  for (const UnitKind& k : KINDS) {
    if (!sameParent(k, parent)) continue;
    // The whole name must match, so the digit in "SB1" is part of the name and the reported number
    // is 0.
    if (k.count <= 1) {
      if (sameText(segment, k.location)) {
        number = 0;
        return &k;
      }
      continue;
    }
    const std::size_t n = std::char_traits<char>::length(k.location);
    // Requiring more than the prefix rejects a bare "EXB" and leaves at least one character to
    // parse as the number.
    if (segment.size() <= n || !sameText(segment.substr(0, n), k.location)) continue;
    // Canonical numbers only: "EXB05" names no location node.
    const std::string digits = segment.substr(n);
    if (digits.size() > 1 && digits[0] == '0') continue;
    unsigned v = 0;
    // The upper bound is the last valid number: with 18 expanders "EXB17" is found and "EXB18" is
    // not. The output is written only after this check, which keeps it untouched on failure.
    if (!parseInt(digits, v, 0u, k.count - 1)) continue;
    number = v;
    return &k;
  }
  return nullptr;
}

std::vector<const UnitKind*> unitKindsOfType(const std::string& type) {
  std::vector<const UnitKind*> out;
  for (const UnitKind& k : KINDS)
    for (const char* t : k.types)
      if (sameText(type, t)) {
        out.push_back(&k);
        // One matching type is enough; leaving the inner loop keeps a kind from being listed
        // twice.
        break;
      }
  return out;
}

std::vector<std::string> unitTypeNames() {
  std::vector<std::string> out;
  for (const UnitKind& k : KINDS)
    for (const char* t : k.types)
      if (std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  return out;
}

std::vector<std::string> unitLocationNames() {
  std::vector<std::string> out;
  for (const UnitKind& k : KINDS) {
    if (k.count <= 1) {
      out.emplace_back(k.location);
      continue;
    }
    for (unsigned i = 0; i < k.count; ++i) out.push_back(k.location + std::to_string(i));
  }
  return out;
}

std::string unitLocationPatterns() {
  std::string out;
  for (const UnitKind& k : KINDS) out += (out.empty() ? "" : ", ") + patternOf(k);
  return out;
}

int parseUnitLocation(const std::string& text, std::vector<std::string>& segments,
                      std::string& error) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    // Without a further slash, find gives npos and min turns it into the text's end, so the last
    // word is taken and the loop ends. An empty word inside the text, as in "EXB5//SB1", is kept
    // and later reported as unknown.
    const std::size_t j = std::min(text.find('/', i), text.size());
    words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  while (!words.empty() && words.front().empty()) words.erase(words.begin());
  while (!words.empty() && words.back().empty()) words.pop_back();
  // A tree path as fructl list and tree print it is a location too: the chassis's path
  // before it and the unit nodes' names between (and after) the location names are
  // left out ("/frutree/chassis/EXB5/exb/SB1/hpci" is EXB5/SB1).
  if (words.size() >= 2 && sameText(words[0], "frutree") && sameText(words[1], "chassis"))
    words.erase(words.begin(), words.begin() + 2);
  if (words.empty()) {
    error = "empty location: expected one of " + unitLocationPatterns();
    return E_INVALID;
  }
  auto isTypeOf = [](const std::string& word, const UnitKind* k) {
    if (k == nullptr) return false;
    for (const char* t : k->types)
      if (sameText(word, t)) return true;
    return false;
  };
  // A segment may start the location anywhere in the chassis ("SB0": every slot 0), so
  // the first is looked up below every parent; the rest below the one before.
  std::vector<std::string> out;
  const UnitKind* at = nullptr;
  for (std::size_t w = 0; w < words.size(); ++w) {
    // The first word is exempt, so a location cannot begin with a node name. In
    // "EXB5/exb/SB1/hpci", "exb" is skipped as a type of the expander and "hpci" as one of slot 1,
    // leaving EXB5 and SB1.
    if (w > 0 && isTypeOf(words[w], at)) continue;
    unsigned number = 0;
    const UnitKind* k = nullptr;
    // The chassis is tried first, then each kind as parent in table order, and the first match
    // wins: "SB0" is found below the expander row.
    if (w == 0) {
      k = unitKindAt(words[0], nullptr, number);
      for (const UnitKind& p : KINDS)
        if (k == nullptr) k = unitKindAt(words[0], &p, number);
    } else {
      k = unitKindAt(words[w], at, number);
    }
    if (k == nullptr) {
      const std::string valid = w == 0 ? unitLocationPatterns() : patternsBelow(at);
      // out.back() is valid here because the first word has either been pushed or already caused a
      // return.
      error = "unknown location \"" + words[w] + "\"" + (w == 0 ? "" : " below " + out.back()) +
              ": expected " + (valid.empty() ? "nothing below it" : "one of " + valid);
      return E_INVALID;
    }
    // Rebuilt from the table rather than copied from the input, so "exb5" comes out as "EXB5".
    out.push_back(k->count <= 1 ? std::string(k->location) : k->location + std::to_string(number));
    at = k;
  }
  segments = std::move(out);
  return 0;
}

}  // namespace tmv
