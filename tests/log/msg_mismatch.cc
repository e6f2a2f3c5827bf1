// Compiled (syntax only) by the build tests: every case but 0 must be rejected.
#include "tmvlog.h"

void report() {
  std::string op = "insertFRU";
#if MISMATCH_CASE == 0
  // Fitting arguments, a std::string among them.
  TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, op, 2, 9);
  TMV_REPORT(4, GET_ROOT_FAILED, 3);
#elif MISMATCH_CASE == 1
  // One argument too few.
  TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "insertFRU", 2);
#elif MISMATCH_CASE == 2
  // An integer where the text expects a string.
  TMV_REPORT(4, INVALID_COMPONENT, 7);
#elif MISMATCH_CASE == 3
  // A string where the text expects an integer.
  TMV_REPORT(4, GET_ROOT_FAILED, "nine");
#elif MISMATCH_CASE == 4
  // One argument too many.
  TMV_REPORT(4, GET_ROOT_FAILED, 1, 2);
#endif
}
