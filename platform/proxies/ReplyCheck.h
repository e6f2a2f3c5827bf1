// Checks of a daemon's reply shared by the proxies: the first result is the int32
// status, and a successful reply carries exactly the expected results of the expected
// types. Anything else is garbage and gives a door error code.
#pragma once

#include <variant>
#include <vector>

#include "door.h"

namespace tmv::proxy {

// The call's own code when the door call failed; the daemon's status when it is not 0;
// DOOR_E_PROTOCOL when the reply has no status, or a successful one a count other than
// `expected`; DOOR_E_TYPE when the status is not an int32. 0 when the caller may read
// results[1..expected-1].
inline int replyStatus(int callRc, const std::vector<door::Value>& results, std::size_t expected) {
  if (callRc != 0) return callRc;
  if (results.empty()) return door::DOOR_E_PROTOCOL;
  const auto* status = std::get_if<std::int32_t>(&results[0]);
  if (status == nullptr) return door::DOOR_E_TYPE;
  if (*status != 0) return *status;
  if (results.size() != expected) return door::DOOR_E_PROTOCOL;
  return 0;
}

// Reads result `i` as T, or null when it has another type.
template <typename T>
const T* resultAs(const std::vector<door::Value>& results, std::size_t i) {
  return i < results.size() ? std::get_if<T>(&results[i]) : nullptr;
}

}  // namespace tmv::proxy
