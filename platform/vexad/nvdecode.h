// Reads the attributes of an event's name-value list into plain records. Kept apart
// from the JSON code: libnvpair's include folders shadow system headers that other
// libraries rely on, so only nvdecode.cc sees them. Thread-safe: reads only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexad {

struct NvAttr {
  enum class Kind { Unsigned, Signed, Boolean, String, Flag, Other };
  std::string name;
  std::string type;  // "uint64", "uint32", "int32", "int64", "boolean", "string", "flag", "other"
  Kind kind = Kind::Other;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed
  bool b = false;       // Boolean
  std::string s;        // String
  int code = 0;         // Other: libnvpair's data type number
};

// Appends the attributes of `list` (an nvlist_t*, or null for none) in list order, at
// most `maxAttrs`; returns how many more the list holds.
std::size_t decodeNvlist(const void* list, std::size_t maxAttrs, std::vector<NvAttr>& out);

}  // namespace vexad
