/*
 * Turns attributes into an nvlist and posts it as a tree event. post() fills the list through
 * add(), then passes it with a heap copy of the name to ptree_post_event, naming freeEvent as
 * completion handler. Calls share no state.
 */
#include "FuzzNvList.h"

#include <libnvpair.h>

#include <cstdlib>
#include <cstring>

#include "ptree.h"

namespace fuzznv {
namespace {

void freeEvent(char* name, void* arg, std::size_t) {
  nvlist_free(static_cast<nvlist_t*>(arg));
  std::free(name);
}

int add(nvlist_t* list, const Attr& a) {
  const char* n = a.name.c_str();
  switch (a.kind) {
    case Attr::Kind::UINT64:
      return nvlist_add_uint64(list, n, a.u);
    case Attr::Kind::UINT32:
      return nvlist_add_uint32(list, n, static_cast<uint32_t>(a.u));
    case Attr::Kind::INT32:
      return nvlist_add_int32(list, n, static_cast<int32_t>(a.i));
    case Attr::Kind::INT64:
      return nvlist_add_int64(list, n, a.i);
    case Attr::Kind::BOOLEAN:
      return nvlist_add_boolean_value(list, n, a.b ? B_TRUE : B_FALSE);
    case Attr::Kind::STRING:
      return nvlist_add_string(list, n, a.s.c_str());
    case Attr::Kind::FLAG:
      return nvlist_add_boolean(list, n);
    case Attr::Kind::BYTE:
      // Keeps the low 8 bits: a u of 0x1FF is added as 0xFF.
      return nvlist_add_byte(list, n, static_cast<uchar_t>(a.u));
  }
  return -1;
}

}  // namespace

int post(const std::string& name, const std::vector<Attr>& attrs, bool noList) {
  nvlist_t* list = nullptr;
  if (!noList) {
    // Flag 0 requests no name uniqueness, so a repeated name adds another pair.
    if (nvlist_alloc(&list, 0, 0) != 0) return -1;
    for (const Attr& a : attrs) {
      if (add(list, a) != 0) {
        nvlist_free(list);
        return -1;
      }
    }
  }
  char* copy = strdup(name.c_str());
  const int rc = ptree_post_event(copy, list, 0, freeEvent);
  // After a successful post both belong to freeEvent; freeing them here too would be a double
  // free.
  if (rc != 0) {
    nvlist_free(list);
    std::free(copy);
  }
  return rc;
}

int byteTypeCode() {
  return DATA_TYPE_BYTE;
}

}  // namespace fuzznv
