// Posts tree events with name-value list arguments built from a fuzzer's choices, for the
// fuzzers whose own sources cannot include libnvpair.h (its include folders shadow system
// headers the JSON library needs). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzznv {

// One attribute, of the libnvpair type its kind names.
struct Attr {
  enum class Kind { UINT64, UINT32, INT32, INT64, BOOLEAN, STRING, FLAG, BYTE };
  std::string name;
  Kind kind = Kind::UINT64;
  std::uint64_t u = 0;  // UINT64, UINT32, BYTE
  std::int64_t i = 0;   // INT32, INT64
  bool b = false;       // BOOLEAN
  std::string s;        // STRING
};

// Posts `name` with a list of `attrs` in order (duplicate names kept), or with no list at
// all when `noList`; the completion handler frees the name copy and the list. Returns
// ptree_post_event's result, or -1 when libnvpair refused the list (nothing posted).
int post(const std::string& name, const std::vector<Attr>& attrs, bool noList);

// libnvpair's type number of a BYTE attribute (what a consumer reports as its "code").
int byteTypeCode();

}  // namespace fuzznv
