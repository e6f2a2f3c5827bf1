// The result codes of every piece, in ranges that never overlap, so that a code passed on
// unchanged through several layers (the plug-in passes a failing step's code to its door
// caller) still says which piece it came from. Each piece's header checks its own codes
// against its range with static_assert; the ranges are checked against each other here.
#pragma once

#include <cstddef>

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

// What one result code is called and what it means, as a row of the one table a piece
// keeps for its range: its name ("DOOR_E_TIMEOUT") and its meaning in words ("no reply
// within the timeout"). nullptr where a piece gives a code no name, or no words beyond
// its name.
struct ResultWords {
  int code;
  const char* name;
  const char* text;
};

// The monitoring daemon's "try again", in words.
inline constexpr ResultWords PMON_TRY_AGAIN_WORDS{PMON_TRY_AGAIN_CODE, "PMON_TRY_AGAIN",
                                                  "try again"};

// The row of `code` in `table`, or nullptr when it has none.
template <std::size_t N>
constexpr const ResultWords* findResult(const ResultWords (&table)[N], int code) {
  for (const ResultWords& row : table)
    if (row.code == code) return &row;
  return nullptr;
}

// True when every code of `table` lies in `range`, but for 0 (success), and none appears
// twice: each piece checks its table so with static_assert.
template <std::size_t N>
constexpr bool fitsRange(const ResultWords (&table)[N], Range range) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].code != 0 && !range.holds(table[i].code)) return false;
    for (std::size_t j = i + 1; j < N; ++j)
      if (table[i].code == table[j].code) return false;
  }
  return true;
}

}  // namespace tmv::results
