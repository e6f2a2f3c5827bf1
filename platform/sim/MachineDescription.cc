// The machine description: the embedded default machine, the JSON parser with its
// limits, and the JSON writer. docs/machine-description.md gives the schema.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <vector>

#include "Addressing.h"
#include "Hardware.h"
#include "Machine.h"
#include "UnitTypes.h"
#include "daemonproto.h"

using nlohmann::json;

namespace platsim {

namespace {

void initUnit(Unit& u, tmv::TMVComponentType_t type) {
  u.present = true;
  u.powered = true;
  u.type = type;
}

// ---- Type names ---------------------------------------------------------------------------

struct TypeName {
  const char* name;
  tmv::TMVComponentType_t type;
};
constexpr TypeName PS_NAMES[] = {{"A", tmv::TYPE_PS_A}, {"B", tmv::TYPE_PS_B}};

// The slot-1 board names are the component library's (tmv::slot1TypeNames).
std::span<const TypeName> psTypeNames() {
  return PS_NAMES;
}

// Works on any table whose entries have a name and a type. Null means the type is not in the
// table, and machineJson then writes the number instead.
template <class Name>
const char* nameOf(std::span<const Name> names, tmv::TMVComponentType_t t) {
  for (const Name& n : names)
    if (n.type == t) return n.name;
  return nullptr;
}

// ---- Parsing ------------------------------------------------------------------------------

// Thrown inside the parser only; parseMachine turns it into the error text.
struct DescriptionError {
  std::string text;
};

// Being noreturn, it can end getType without a return value after it. The path comes first in the
// text, so the message names the field.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw DescriptionError{path + ": " + what};
}

std::string describe(const json& v) {
  std::string s = v.dump();
  // 37 bytes plus the three dots keep a quoted value within 40, so a large wrong value cannot
  // flood the error text.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// Has to run before the getters read from v: find() on a value that is not an object reports every
// key as absent, so a wrong value would pass as one with all fields left out. Refusing unknown
// keys likewise turns a misspelled field into an error instead of a silent default.
void checkObject(const json& v, const std::string& path, std::initializer_list<const char*> known) {
  if (!v.is_object()) fail(path, describe(v) + " is not an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool ok = false;
    for (const char* k : known) ok = ok || it.key() == k;
    if (!ok) fail(path + "." + it.key(), "unknown field");
  }
}

// A missing key yields `current`, which is how a description overlays the machine it starts from.
// Numbers such as 0 and 1 are not taken as booleans.
bool getBool(const json& obj, const char* key, const std::string& path, bool current) {
  auto it = obj.find(key);
  if (it == obj.end()) return current;
  if (!it->is_boolean()) fail(path + "." + key, describe(*it) + " is not true or false");
  return it->get<bool>();
}

std::uint64_t getMask(const json& obj, const char* key, const std::string& path,
                      std::uint64_t current, std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return current;
  // Negative numbers and fractions fail the unsigned test. The comparison with max is made at 64
  // bits, before the caller narrows the result: an ecacheMask of 256 is refused here, where the
  // cast to eight bits would have made it 0.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    fail(path + "." + key, describe(*it) + " is not a bit mask from 0 to " + std::to_string(max));
  return it->get<std::uint64_t>();
}

template <class Name>
tmv::TMVComponentType_t getType(const json& obj, const char* key, const std::string& path,
                                tmv::TMVComponentType_t current, std::span<const Name> names,
                                const char* kind) {
  auto it = obj.find(key);
  if (it == obj.end()) return current;
  // A type may be given by name or by number, but a number counts only if the table lists it.
  // Anything unmatched, of whatever JSON kind, falls through to the fail call at the end.
  if (it->is_string()) {
    for (const Name& n : names)
      if (it->get<std::string>() == n.name) return n.type;
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    for (const Name& n : names)
      if (v == n.type) return n.type;
  }
  fail(path + "." + key, describe(*it) + " is not a " + kind + " type");
}

// Returns the array at `key` (or null when absent) after checking its length.
const json* getArray(const json& obj, const char* key, const std::string& path, std::size_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (!it->is_array()) fail(path + "." + key, describe(*it) + " is not an array");
  // This bound is what lets callers index their fixed-size arrays with the entry number. A shorter
  // array is accepted, and the units beyond its end keep their values.
  if (it->size() > max)
    fail(path + "." + key, std::to_string(it->size()) + " entries, at most " + std::to_string(max));
  // Points into the parsed document, so it is usable only while that document lives.
  return &*it;
}

std::string at(const std::string& path, const char* key, std::size_t i) {
  // at("expanders[3].slot1", "cassettes", 2) gives "expanders[3].slot1.cassettes[2]"; with an
  // empty path there is no leading dot, as in "fanTrays[0]".
  return (path.empty() ? "" : path + ".") + key + "[" + std::to_string(i) + "]";
}

void parseUnit(const json& v, const std::string& path, Unit& u) {
  // No "type" is accepted here: units parsed this way keep the type that defaultMachine gave them.
  checkObject(v, path, {"present", "powered"});
  u.present = getBool(v, "present", path, u.present);
  u.powered = getBool(v, "powered", path, u.powered);
}

template <std::size_t N>
void parseUnits(const json& root, const char* key, std::array<Unit, N>& units) {
  // Entries are matched by position, so entry i describes unit i. To change only unit 2, a
  // description gives {} for units 0 and 1, which leaves them as they are.
  if (const json* arr = getArray(root, key, "", N))
    for (std::size_t i = 0; i < arr->size(); ++i) parseUnit((*arr)[i], at("", key, i), units[i]);
}

void parseCard(const json& v, const std::string& path, Card& c, bool cassette) {
  // A Paroli card has no v3x field, so giving one is reported as unknown rather than ignored.
  if (cassette)
    checkObject(v, path, {"present", "v3x"});
  else
    checkObject(v, path, {"present"});
  c.present = getBool(v, "present", path, c.present);
  if (cassette) c.v3x = getBool(v, "v3x", path, c.v3x);
}

// Edits `e` in place and may throw halfway through. That is acceptable because parseMachine passes
// an expander of its local copy, which is dropped on failure.
void parseExpander(const json& v, const std::string& path, Expander& e) {
  checkObject(v, path, {"present", "powered", "slot0", "slot1"});
  e.board.present = getBool(v, "present", path, e.board.present);
  e.board.powered = getBool(v, "powered", path, e.board.powered);
  if (auto it = v.find("slot0"); it != v.end()) {
    const std::string p = path + ".slot0";
    checkObject(*it, p, {"present", "powered", "ecacheMask", "dimmMask"});
    Slot0Board& b = e.slot0;
    b.present = getBool(*it, "present", p, b.present);
    b.powered = getBool(*it, "powered", p, b.powered);
    b.ecacheMask = static_cast<std::uint8_t>(getMask(*it, "ecacheMask", p, b.ecacheMask, 0xff));
    b.dimmMask = static_cast<std::uint32_t>(getMask(*it, "dimmMask", p, b.dimmMask, 0xffffffffu));
  }
  if (auto it = v.find("slot1"); it != v.end()) {
    const std::string p = path + ".slot1";
    checkObject(*it, p, {"present", "powered", "type", "mcatMask", "cassettes", "paroli"});
    Slot1Board& b = e.slot1;
    b.present = getBool(*it, "present", p, b.present);
    b.powered = getBool(*it, "powered", p, b.powered);
    // Fetched by key, so the cassette check at the end sees the final board type wherever "type"
    // stands in the JSON text.
    b.type = getType(*it, "type", p, b.type, tmv::slot1TypeNames(), "slot-1 board");
    b.mcatMask = static_cast<std::uint8_t>(getMask(*it, "mcatMask", p, b.mcatMask, 0x0f));
    if (const json* arr = getArray(*it, "cassettes", p, b.cassettes.size()))
      for (std::size_t i = 0; i < arr->size(); ++i)
        parseCard((*arr)[i], at(p, "cassettes", i), b.cassettes[i], true);
    if (const json* arr = getArray(*it, "paroli", p, b.paroli.size()))
      for (std::size_t i = 0; i < arr->size(); ++i)
        parseCard((*arr)[i], at(p, "paroli", i), b.paroli[i], false);
    // A "3.3V-X" cassette only exists in a 3.3V slot of an hPCIX or V2 hPCIX board.
    for (std::size_t i = 0; i < b.cassettes.size(); ++i) {
      // The check waits until both the board type and the cassettes are read, because whether slot
      // i may hold this cassette depends on the board.
      if (!b.cassettes[i].v3x) continue;
      bool v33 = false;
      // cardSlot maps a card type and position to a presence slot, so slot i is a 3.3V slot if
      // some position of TYPE_C3V maps to it. A negative result, meaning no such card, never
      // equals i.
      for (int pos = 0; pos < tmv::HP_CARDS_PERPCI; ++pos)
        v33 = v33 || tmv::cardSlot(b.type, tmv::TYPE_C3V, pos) == static_cast<int>(i);
      if (!tmv::carriesV3X(b.type) || !v33)
        fail(at(p, "cassettes", i) + ".v3x",
             "only a 3.3V cassette slot of an hpcix or v2hpcix board holds a 3.3V-X cassette");
    }
  }
}

// Nesting deeper than any valid description is refused before the JSON parser sees it.
int nestingDepth(const std::string& text) {
  // Counts open brackets and returns the peak: {"a":[{}]} gives 3. Brackets inside strings do not
  // nest, hence inString; `escaped` keeps a backslash-quote from ending the string too early.
  int depth = 0, max = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      max = std::max(max, ++depth);
    } else if (ch == ']' || ch == '}') {
      // Unbalanced text can take the count below zero and hide later nesting, but the parser stops
      // with an error at the first unmatched closing bracket, before it gets to that nesting.
      --depth;
    }
  }
  return max;
}

}  // namespace

Machine defaultMachine() {
  Machine m;
  for (Unit& u : m.fanTrays) initUnit(u, tmv::TYPE_FANTRAY);
  // Supplies alternate by index: 0 is TYPE_PS_A, 1 is TYPE_PS_B, 2 is TYPE_PS_A again.
  for (std::size_t i = 0; i < m.powerSupplies.size(); ++i)
    initUnit(m.powerSupplies[i], i % 2 == 0 ? tmv::TYPE_PS_A : tmv::TYPE_PS_B);
  for (Unit& u : m.csbs) initUnit(u, tmv::TYPE_CSB);
  for (Unit& u : m.scs) initUnit(u, tmv::TYPE_SC);
  for (Unit& u : m.scpers) initUnit(u, tmv::TYPE_SCPER);
  initUnit(m.centerplane, tmv::TYPE_CENTERPLANE);
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    Expander& x = m.expanders[e];
    initUnit(x.board, tmv::TYPE_EXB);
    initUnit(x.slot0, tmv::TYPE_CPU);
    initUnit(x.slot1, tmv::defaultSlot1Type(e));
    x.slot0.ecacheMask = 0xff;
    x.slot0.dimmMask = 0xffffffffu;
    x.slot1.mcatMask = 0x0f;
    // A fresh Card is present with v3x false, so the default machine satisfies parseExpander's
    // cassette rule for every board type.
    for (Card& c : x.slot1.cassettes) c = Card{};
    for (Card& c : x.slot1.paroli) c = Card{};
  }
  return m;
}

// The size and nesting limits are tested on the raw text, then the text is parsed, and then its
// fields are laid over a default machine. Each stage fails with its own message, and the later
// ones never see text that an earlier one refused.
int parseMachine(const std::string& text, Machine& out, std::string& error) {
  if (text.size() > MAX_DESCRIPTION_BYTES) {
    error = "machine description: " + std::to_string(text.size()) + " bytes, at most " +
            std::to_string(MAX_DESCRIPTION_BYTES);
    return tmv::E_INVALID;
  }
  if (nestingDepth(text) > MAX_DESCRIPTION_DEPTH) {
    error = "machine description: nested deeper than " + std::to_string(MAX_DESCRIPTION_DEPTH);
    return tmv::E_INVALID;
  }
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    error = std::string("machine description: not JSON: ") + e.what();
    return tmv::E_INVALID;
  }
  // Kept apart from the syntax stage above, so that only text the parser rejects is reported as
  // not JSON.
  try {
    checkObject(
        root, "machine description",
        {"base", "fanTrays", "powerSupplies", "csbs", "scs", "scpers", "centerplane", "expanders"});
    Machine m = defaultMachine();
    // Applied before any other field, so the units listed in the description override the base.
    // With base "empty" and expanders [{"present": true}], expander 0 has a present but unpowered
    // board, and its slot0 and slot1 stay absent.
    if (auto it = root.find("base"); it != root.end()) {
      if (*it == "empty") {
        // Everything absent and unpowered; types stay so that a unit made present is
        // fully described.
        auto clear = [](Unit& u) { u.present = u.powered = false; };
        for (Unit& u : m.fanTrays) clear(u);
        for (Unit& u : m.powerSupplies) clear(u);
        for (Unit& u : m.csbs) clear(u);
        for (Unit& u : m.scs) clear(u);
        for (Unit& u : m.scpers) clear(u);
        clear(m.centerplane);
        for (Expander& x : m.expanders) {
          clear(x.board), clear(x.slot0), clear(x.slot1);
          for (Card& c : x.slot1.cassettes) c.present = false;
          for (Card& c : x.slot1.paroli) c.present = false;
        }
      } else if (*it != "default") {
        fail("base", describe(*it) + " is not \"default\" or \"empty\"");
      }
    }
    parseUnits(root, "fanTrays", m.fanTrays);
    // Power supplies are read here rather than through parseUnits because they also accept a type.
    if (const json* arr = getArray(root, "powerSupplies", "", m.powerSupplies.size())) {
      for (std::size_t i = 0; i < arr->size(); ++i) {
        const std::string p = at("", "powerSupplies", i);
        const json& v = (*arr)[i];
        checkObject(v, p, {"present", "powered", "type"});
        Unit& u = m.powerSupplies[i];
        u.present = getBool(v, "present", p, u.present);
        u.powered = getBool(v, "powered", p, u.powered);
        u.type = getType(v, "type", p, u.type, psTypeNames(), "power-supply");
      }
    }
    parseUnits(root, "csbs", m.csbs);
    parseUnits(root, "scs", m.scs);
    parseUnits(root, "scpers", m.scpers);
    if (auto it = root.find("centerplane"); it != root.end())
      parseUnit(*it, "centerplane", m.centerplane);
    if (const json* arr = getArray(root, "expanders", "", m.expanders.size()))
      for (std::size_t i = 0; i < arr->size(); ++i)
        parseExpander((*arr)[i], at("", "expanders", i), m.expanders[i]);
    // All edits so far went to the local m, and nothing after this can throw a description error,
    // so `out` never holds a half-applied description.
    out = m;
    return 0;
  } catch (const DescriptionError& e) {
    error = e.text;
    return tmv::E_INVALID;
  } catch (const json::exception& e) {
    error = std::string("machine description: ") + e.what();
    return tmv::E_INVALID;
  }
}

int loadMachineFile(const std::string& path, Machine& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be opened";
    return tmv::E_INVALID;
  }
  // Read one byte past the limit so an oversized file is told apart without reading it all.
  std::string text(MAX_DESCRIPTION_BYTES + 1, '\0');
  // A file shorter than the buffer ends the read with the eof and fail bits set. That is the
  // normal case, so only bad() is treated as an error below, and gcount() gives the real length.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) {
    error = path + ": read error";
    return tmv::E_INVALID;
  }
  if (text.size() > MAX_DESCRIPTION_BYTES) {
    error = path + ": larger than " + std::to_string(MAX_DESCRIPTION_BYTES) + " bytes";
    return tmv::E_INVALID;
  }
  std::string why;
  if (parseMachine(text, out, why) != 0) {
    // Puts the file name in front of the parser's text, as in "lab.json: base: ...", so the
    // message names both the file and the field.
    error = path + ": " + why;
    return tmv::E_INVALID;
  }
  return 0;
}

namespace {

json unitJson(const Unit& u) {
  return {{"present", u.present}, {"powered", u.powered}};
}

template <std::size_t N>
json unitsJson(const std::array<Unit, N>& units) {
  json arr = json::array();
  for (const Unit& u : units) arr.push_back(unitJson(u));
  return arr;
}

}  // namespace

// Writes every unit, in index order, with its flags, and no "base" key, so the values do not
// depend on which base a reader starts from.
std::string machineJson(const Machine& m) {
  json root;
  root["fanTrays"] = unitsJson(m.fanTrays);
  json ps = json::array();
  for (const Unit& u : m.powerSupplies) {
    json j = unitJson(u);
    const char* name = nameOf(psTypeNames(), u.type);
    // A type with no name in the table is written as its number, so the output still shows what
    // the machine holds.
    j["type"] = name != nullptr ? json(name) : json(u.type);
    ps.push_back(j);
  }
  root["powerSupplies"] = ps;
  root["csbs"] = unitsJson(m.csbs);
  root["scs"] = unitsJson(m.scs);
  root["scpers"] = unitsJson(m.scpers);
  root["centerplane"] = unitJson(m.centerplane);
  json exps = json::array();
  for (const Expander& x : m.expanders) {
    json e = unitJson(x.board);
    json s0 = unitJson(x.slot0);
    s0["ecacheMask"] = x.slot0.ecacheMask;
    s0["dimmMask"] = x.slot0.dimmMask;
    e["slot0"] = s0;
    json s1 = unitJson(x.slot1);
    const char* name = nameOf(tmv::slot1TypeNames(), x.slot1.type);
    s1["type"] = name != nullptr ? json(name) : json(x.slot1.type);
    s1["mcatMask"] = x.slot1.mcatMask;
    json cass = json::array();
    for (const Card& c : x.slot1.cassettes)
      cass.push_back({{"present", c.present}, {"v3x", c.v3x}});
    s1["cassettes"] = cass;
    json par = json::array();
    // Only "present" is written, since parseCard refuses a v3x field on a Paroli card.
    for (const Card& c : x.slot1.paroli) par.push_back({{"present", c.present}});
    s1["paroli"] = par;
    e["slot1"] = s1;
    exps.push_back(e);
  }
  root["expanders"] = exps;
  return root.dump(2);
}

}  // namespace platsim
