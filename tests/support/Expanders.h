// Expanders of the default machine, picked by what they carry, so that a test names the
// board it needs instead of an expander number that a change of the default would move.
#pragma once

#include "Machine.h"
#include "TMVComponent.h"

namespace tmvtest {

// The first expander of the default machine whose slot-1 board is of `slot1Type`, or -1.
inline int expanderWith(tmv::TMVComponentType_t slot1Type) {
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e)
    if (tmv::defaultSlot1Type(e) == slot1Type) return e;
  return -1;
}

}  // namespace tmvtest
