// One attribute of a tree event's name-value list, decoded. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fruevent_test {

struct EventAttr {
  std::string name;
  std::string type;  // "uint64", "uint32" or "other"
  std::uint64_t value = 0;
};

// Decodes an event argument (an nvlist_t*) into its attributes, in list order.
std::vector<EventAttr> decodeEventArg(const void* arg);

}  // namespace fruevent_test
