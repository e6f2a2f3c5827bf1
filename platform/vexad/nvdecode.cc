/*
 * Walks an event's name-value list once and turns its pairs into NvAttr records that own copies of
 * their names and values, so the records outlive the list. The pair's own data type picks the
 * getter, and number() files the result in the unsigned or signed field. No state is shared
 * between calls.
 */
#include "nvdecode.h"

#include <libnvpair.h>

#include <type_traits>

namespace vexad {
namespace {

// A number attribute: read with `get`, kept as unsigned or signed by T.
template <class T>
void number(nvpair_t* p, int (*get)(nvpair_t*, T*), const char* type, NvAttr& a) {
  T v = 0;
  get(p, &v);
  // eventJson() compares this with "uint64" to find handle attributes, so the spelling matters
  // beyond display.
  a.type = type;
  if constexpr (std::is_signed_v<T>) {
    a.kind = NvAttr::Kind::Signed;
    a.i = v;
  } else {
    a.kind = NvAttr::Kind::Unsigned;
    a.u = v;
  }
}

}  // namespace

std::size_t decodeNvlist(const void* arg, std::size_t maxAttrs, std::vector<NvAttr>& out) {
  // The list belongs to the poster; it is only read. nvlist_next_nvpair takes it non-const.
  auto* list = static_cast<nvlist_t*>(const_cast<void*>(arg));
  if (list == nullptr) return 0;
  std::size_t decoded = 0, more = 0;
  for (nvpair_t* p = nvlist_next_nvpair(list, nullptr); p != nullptr;
       p = nvlist_next_nvpair(list, p)) {
    if (decoded >= maxAttrs) {
      // Past the limit the walk goes on only to count: five pairs with maxAttrs 3 append three
      // records and return 2.
      ++more;
      continue;
    }
    ++decoded;
    NvAttr a;
    const char* name = nvpair_name(p);
    a.name = name != nullptr ? name : "";
    switch (nvpair_type(p)) {
      case DATA_TYPE_UINT64:
        number(p, nvpair_value_uint64, "uint64", a);
        break;
      case DATA_TYPE_UINT32:
        number(p, nvpair_value_uint32, "uint32", a);
        break;
      case DATA_TYPE_INT32:
        number(p, nvpair_value_int32, "int32", a);
        break;
      case DATA_TYPE_INT64:
        number(p, nvpair_value_int64, "int64", a);
        break;
      case DATA_TYPE_STRING: {
        char* v = nullptr;
        nvpair_value_string(p, &v);
        a.type = "string";
        a.kind = NvAttr::Kind::String;
        a.s = v != nullptr ? v : "";
        break;
      }
      case DATA_TYPE_BOOLEAN_VALUE: {
        boolean_t v = B_FALSE;
        nvpair_value_boolean_value(p, &v);
        a.type = "boolean";
        a.kind = NvAttr::Kind::Boolean;
        a.b = v == B_TRUE;
        break;
      }
      // This type carries no value: the pair's presence is the information, so only type and kind
      // are set.
      case DATA_TYPE_BOOLEAN:
        a.type = "flag";
        a.kind = NvAttr::Kind::Flag;
        break;
      default:
        a.type = "other";
        a.kind = NvAttr::Kind::Other;
        a.code = static_cast<int>(nvpair_type(p));
        break;
    }
    out.push_back(std::move(a));
  }
  return more;
}

}  // namespace vexad
