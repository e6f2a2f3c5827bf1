/*
 * Builds libnvpair lists from plain item descriptions and posts them as tree events. postNv turns
 * its pairs into items and hands them to postNvList, which has makeNvList build the list and then
 * posts it with a copy of the name. Once a post succeeds, freeEvent owns both; until then they
 * belong to postNvList. The completion count is the only shared state.
 */
#include "nvpost.h"

#include <libnvpair.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ptree.h"

namespace vexad::test {
namespace {

std::atomic<int> completions{0};

void freeEvent(char* name, void* arg, std::size_t) {
  nvlist_free(static_cast<nvlist_t*>(arg));
  std::free(name);
  // Counted last, so whoever sees the new count knows the list and the name are already freed.
  ++completions;
}

}  // namespace

int postNv(const std::string& name, const std::vector<std::pair<std::string, std::uint64_t>>& u64,
           const std::vector<std::pair<std::string, std::uint32_t>>& u32) {
  std::vector<NvItem> items;
  for (const auto& [n, v] : u64) items.push_back({n, NvItem::Kind::UINT64, v, 0, false, ""});
  for (const auto& [n, v] : u32) items.push_back({n, NvItem::Kind::UINT32, v, 0, false, ""});
  return postNvList(name, items);
}

void* makeNvList(const std::vector<NvItem>& items, NvNames names) {
  nvlist_t* list = nullptr;
  // NV_UNIQUE_NAME_TYPE matches on name and type together: a second UINT32 "a" replaces the first,
  // but a STRING "a" stays beside it. With 0 nothing is replaced.
  if (nvlist_alloc(&list, names == NvNames::UNIQUE ? NV_UNIQUE_NAME_TYPE : 0, 0) != 0)
    return nullptr;
  for (const NvItem& it : items) {
    const char* n = it.name.c_str();
    int rc = 0;
    switch (it.kind) {
      case NvItem::Kind::UINT64:
        rc = nvlist_add_uint64(list, n, it.u);
        break;
      case NvItem::Kind::UINT32:
        rc = nvlist_add_uint32(list, n, static_cast<uint32_t>(it.u));
        break;
      case NvItem::Kind::INT32:
        rc = nvlist_add_int32(list, n, static_cast<int32_t>(it.i));
        break;
      case NvItem::Kind::INT64:
        rc = nvlist_add_int64(list, n, it.i);
        break;
      case NvItem::Kind::BOOLEAN_VALUE:
        rc = nvlist_add_boolean_value(list, n, it.b ? B_TRUE : B_FALSE);
        break;
      case NvItem::Kind::STRING:
        rc = nvlist_add_string(list, n, it.s.c_str());
        break;
      case NvItem::Kind::FLAG:
        rc = nvlist_add_boolean(list, n);
        break;
      case NvItem::Kind::BYTE:
        rc = nvlist_add_byte(list, n, static_cast<uchar_t>(it.u));
        break;
    }
    if (rc != 0) {
      // One failed add discards the whole list, so callers never get a partial one.
      nvlist_free(list);
      return nullptr;
    }
  }
  return list;
}

int postNvList(const std::string& name, const std::vector<NvItem>& items, bool noList,
               NvNames names) {
  nvlist_t* list = nullptr;
  if (!noList && (list = static_cast<nvlist_t*>(makeNvList(items, names))) == nullptr) return -1;
  char* copy = strdup(name.c_str());
  const int rc = ptree_post_event(copy, list, 0, freeEvent);
  // The handler is not relied on after a refused post, so both are released here and the count
  // stays as it was. With noList the list is null, which nvlist_free accepts.
  if (rc != 0) {
    nvlist_free(list);
    std::free(copy);
  }
  return rc;
}

void freeNvList(void* list) {
  nvlist_free(static_cast<nvlist_t*>(list));
}

int byteTypeCode() {
  return DATA_TYPE_BYTE;
}

int nvCompletions() {
  return completions.load();
}
void resetNvCompletions() {
  completions = 0;
}

}  // namespace vexad::test
