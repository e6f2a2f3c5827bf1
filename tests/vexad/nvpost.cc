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
  ++completions;
}

}  // namespace

int postNv(const std::string& name, const std::vector<std::pair<std::string, std::uint64_t>>& u64,
           const std::vector<std::pair<std::string, std::uint32_t>>& u32) {
  nvlist_t* list = nullptr;
  if (nvlist_alloc(&list, NV_UNIQUE_NAME_TYPE, 0) != 0) return -1;
  for (const auto& [n, v] : u64)
    if (nvlist_add_uint64(list, n.c_str(), v) != 0) return nvlist_free(list), -1;
  for (const auto& [n, v] : u32)
    if (nvlist_add_uint32(list, n.c_str(), v) != 0) return nvlist_free(list), -1;
  char* copy = strdup(name.c_str());
  int rc = ptree_post_event(copy, list, 0, freeEvent);
  if (rc != 0) {
    nvlist_free(list);
    std::free(copy);
  }
  return rc;
}

int nvCompletions() {
  return completions.load();
}
void resetNvCompletions() {
  completions = 0;
}

}  // namespace vexad::test
