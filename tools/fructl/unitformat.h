// How every verb writes a unit's "STATE" and "ContainerInfo" (list, tree, get).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "UnitKinds.h"
#include "tmvtypes.h"

namespace fructl {

// "STATE" in words: a FRU node's is its power (0 off, 1 on), a location node's whether
// it holds a unit (0 empty, 1 occupied).
inline std::string stateWord(int state, bool fruNode) {
  static_assert(tmv::FRU_STATE_OFF == tmv::LOCATION_STATE_EMPTY &&
                tmv::FRU_STATE_POWERED == tmv::LOCATION_STATE_OCCUPIED);
  if (state == tmv::FRU_STATE_OFF) return fruNode ? "off" : "empty";
  if (state == tmv::FRU_STATE_POWERED) return fruNode ? "on" : "occupied";
  return "unknown(" + std::to_string(state) + ")";
}

// "ContainerInfo" as its bit fields read best: eight hex digits.
inline std::string containerInfoText(std::uint64_t info) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(info));
  return buf;
}

// The unit kinds' names for help and messages: "fan-tray, power-supply, ..., paroli".
inline std::string joinedKinds() {
  std::string out;
  for (const std::string& k : tmv::unitKindNames()) out += (out.empty() ? "" : ", ") + k;
  return out;
}

// "" when `word` names a unit kind (case ignored), else the usage error's text after the
// option and its value. A type ("cpu") is not a kind; the message names the kind it is of.
inline std::string unitKindError(const std::string& word) {
  if (tmv::unitKindNamed(word) != nullptr) return "";
  std::string hint;
  for (const tmv::UnitKind* k : tmv::unitKindsOfType(word))
    hint +=
        std::string(hint.empty() ? " (" : ", ") + "\"" + word + "\" is a type of kind " + k->name;
  if (!hint.empty()) hint += ")";
  return "no such unit kind" + hint + "; expected one of " + joinedKinds();
}

// A unit's name as fructl list shows it ("EXB5/SB0") from what an operator typed
// ("exb5/sb0/"): its location names from the chassis down, each one the table of unit
// kinds has there, written as the table writes it. "" with `error` (the usage error's
// text after the option and its value) when a name is not a unit location there, so that
// a misspelt unit is refused rather than shown an empty history.
inline std::string canonicalUnitName(const std::string& typed, std::string& error) {
  std::string out;
  const tmv::UnitKind* parent = nullptr;
  std::size_t i = 0;
  while (i < typed.size()) {
    std::size_t j = typed.find('/', i);
    if (j == std::string::npos) j = typed.size();
    const std::string segment = typed.substr(i, j - i);
    i = j + 1;
    if (segment.empty()) {
      if (j == typed.size() || i >= typed.size()) break;  // a trailing "/"
      error =
          "an empty location name; a unit is named by its locations from the chassis "
          "down (EXB5, EXB5/SB0, FT3, CSB0/SC)";
      return "";
    }
    unsigned number = 0;
    const tmv::UnitKind* k = tmv::unitKindAt(segment, parent, number);
    if (k == nullptr) {
      error = "\"" + segment + "\" is no unit location " +
              (parent != nullptr ? std::string("in ") + parent->name + " " + out
                                 : std::string("of the chassis")) +
              "; a unit is named by its locations from the chassis down (EXB5, EXB5/SB0, "
              "FT3, CSB0/SC)";
      return "";
    }
    if (!out.empty()) out += '/';
    out += k->location;
    if (k->count > 1) out += std::to_string(number);
    parent = k;
  }
  if (out.empty())
    error =
        "no unit named; a unit is named by its locations from the chassis "
        "down (EXB5, EXB5/SB0, FT3, CSB0/SC)";
  return out;
}

}  // namespace fructl
