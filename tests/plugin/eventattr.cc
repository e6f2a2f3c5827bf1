/*
 * Narrows the decoder's output to what the tests compare: uint64 and uint32 attributes keep type
 * and value, the rest become "other" with value 0, in the decoder's order.
 */
#include "eventattr.h"

#include <limits>

#include "nvdecode.h"

namespace fruevent_test {

std::vector<EventAttr> decodeEventArg(const void* arg) {
  std::vector<vexad::NvAttr> attrs;
  vexad::decodeNvlist(arg, std::numeric_limits<std::size_t>::max(), attrs);
  std::vector<EventAttr> out;
  for (const vexad::NvAttr& a : attrs) {
    EventAttr e;
    e.name = a.name;
    const bool handleOrInfo = a.type == "uint64" || a.type == "uint32";
    e.type = handleOrInfo ? a.type : "other";
    e.value = handleOrInfo ? a.u : 0;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace fruevent_test
