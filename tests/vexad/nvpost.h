// Posts tree events with name-value list arguments, for tests and fuzzers whose own
// sources cannot include libnvpair.h (its include folders clash with the JSON library).
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexad::test {

// Posts `name` with the uint64 attributes, then the uint32 ones, in order; the name copy
// and the list are freed by the completion handler, which counts completions.
// Returns ptree_post_event's result (or -1 when the list could not be built).
int postNv(const std::string& name,
           const std::vector<std::pair<std::string, std::uint64_t>>& u64 = {},
           const std::vector<std::pair<std::string, std::uint32_t>>& u32 = {});
// One attribute of a list made by makeNvList, of the libnvpair type its kind names.
struct NvItem {
  enum class Kind { UINT64, UINT32, INT32, INT64, BOOLEAN_VALUE, STRING, FLAG, BYTE };
  std::string name;
  Kind kind = Kind::UINT64;
  std::uint64_t u = 0;  // UINT64, UINT32, BYTE
  std::int64_t i = 0;   // INT32, INT64
  bool b = false;       // BOOLEAN_VALUE
  std::string s;        // STRING
};
// Whether a list keeps one attribute per name (a later one replacing the earlier, as the
// plug-in's lists do) or every attribute in order, duplicate names kept (what a careless
// poster may send).
enum class NvNames { UNIQUE, DUPLICATES_KEPT };
// A name-value list of `items` in order (an nvlist_t*; null when it cannot be built),
// released with freeNvList.
void* makeNvList(const std::vector<NvItem>& items, NvNames names = NvNames::UNIQUE);
// Posts `name` with a list of `items`, or with no list at all when `noList`; the
// completion handler frees the name copy and the list, and counts. Returns
// ptree_post_event's result, or -1 when the list could not be built (nothing posted).
int postNvList(const std::string& name, const std::vector<NvItem>& items, bool noList = false,
               NvNames names = NvNames::UNIQUE);
void freeNvList(void* list);
// libnvpair's type number of a BYTE attribute (an event consumer reports it as "code").
int byteTypeCode();

// Completions of postNv events since the last reset.
int nvCompletions();
void resetNvCompletions();

}  // namespace vexad::test
