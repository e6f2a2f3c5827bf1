// Event-argument decoding. Kept apart from the other harness sources: libnvpair's include
// paths bring libspl, which shadows some system headers, so only this file gets them.
#include <libnvpair.h>

#include "eventattr.h"

namespace fruevent_test {

std::vector<EventAttr> decodeEventArg(const void* arg) {
  std::vector<EventAttr> out;
  nvlist_t* list = static_cast<nvlist_t*>(const_cast<void*>(arg));
  if (list == nullptr) return out;
  for (nvpair_t* p = nvlist_next_nvpair(list, nullptr); p != nullptr;
       p = nvlist_next_nvpair(list, p)) {
    EventAttr a;
    a.name = nvpair_name(p);
    switch (nvpair_type(p)) {
      case DATA_TYPE_UINT64: {
        uint64_t v = 0;
        nvpair_value_uint64(p, &v);
        a.type = "uint64";
        a.value = v;
        break;
      }
      case DATA_TYPE_UINT32: {
        uint32_t v = 0;
        nvpair_value_uint32(p, &v);
        a.type = "uint32";
        a.value = v;
        break;
      }
      default:
        a.type = "other";
        break;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace fruevent_test
