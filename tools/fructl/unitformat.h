// How every verb writes a unit's "STATE" and "ContainerInfo" (list, tree, get).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace fructl
