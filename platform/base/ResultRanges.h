// The result codes of every piece, in ranges that never overlap, so that a code passed on
// unchanged through several layers (the plug-in passes a failing step's code to its door
// caller) still says which piece it came from. Each piece's header checks its own codes
// against its range with static_assert; the ranges are checked against each other here.
#pragma once

namespace tmv::results {

struct Range {
  int first;
  int last;
  constexpr bool holds(int code) const { return code >= first && code <= last; }
};

inline constexpr Range TREE{1, 99};          // ptree_result (ptree.h)
inline constexpr Range MESSAGES{101, 199};   // message identifiers (msgcat.h); a few are statuses
inline constexpr Range COMPONENT{201, 299};  // tmv::Result of the component library (tmvtypes.h)
inline constexpr Range DOOR{1001, 1099};     // tmv::door::DoorResult (door.h)
inline constexpr Range DAEMON{2001, 2099};   // the platform daemons' D_E_* (daemonproto.h)
inline constexpr Range VEXAD{3001, 3099};    // vexad's client door, VEXAD_E_* (vexadproto.h)

// The monitoring daemon's "try again" answer keeps the value its protocol gives it; it
// lies inside TREE, which therefore leaves it unused.
inline constexpr int PMON_TRY_AGAIN_CODE = 11;

inline constexpr Range ALL[] = {TREE, MESSAGES, COMPONENT, DOOR, DAEMON, VEXAD};

constexpr bool disjoint() {
  for (const Range& a : ALL)
    for (const Range& b : ALL)
      if (&a != &b && a.first <= b.last && b.first <= a.last) return false;
  return true;
}
static_assert(disjoint(), "two pieces' result codes overlap");

}  // namespace tmv::results
