// How every verb writes a unit's "STATE" and "ContainerInfo" (list, tree, get).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// A unit's name as its records write it ("EXB5/SB0") from what an operator typed
// ("exb5/sb0/", or a path as list prints it, "/EXB5/exb/SB0/cpu"): the location as list's
// --location reads it (tmv::parseUnitLocation), from the chassis down. "" with `error`
// (the usage error's text after the option and its value) when it is no unit location, so
// that a misspelt unit is refused rather than shown an empty history.
inline std::string canonicalUnitName(const std::string& typed, std::string& error) {
  std::vector<std::string> segments;
  if (tmv::parseUnitLocation(typed, segments, error) != 0) return "";
  if (tmv::unitKindOfSlot(segments) == nullptr) {
    // "SB0" is every expander's slot 0 to list, but no one unit.
    error = "\"" + segments.front() + "\" is not in the chassis itself: a unit is named from " +
            "the chassis down (EXB5/SB0)";
    return "";
  }
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace fructl
