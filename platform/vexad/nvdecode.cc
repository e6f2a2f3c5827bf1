#include "nvdecode.h"

#include <libnvpair.h>

namespace vexad {

std::size_t decodeNvlist(const void* arg, std::size_t maxAttrs, std::vector<NvAttr>& out) {
  // The list belongs to the poster; it is only read. nvlist_next_nvpair takes it non-const.
  auto* list = static_cast<nvlist_t*>(const_cast<void*>(arg));
  if (list == nullptr) return 0;
  std::size_t decoded = 0, more = 0;
  for (nvpair_t* p = nvlist_next_nvpair(list, nullptr); p != nullptr;
       p = nvlist_next_nvpair(list, p)) {
    if (decoded >= maxAttrs) {
      ++more;
      continue;
    }
    ++decoded;
    NvAttr a;
    const char* name = nvpair_name(p);
    a.name = name != nullptr ? name : "";
    switch (nvpair_type(p)) {
      case DATA_TYPE_UINT64: {
        uint64_t v = 0;
        nvpair_value_uint64(p, &v);
        a.type = "uint64";
        a.kind = NvAttr::Kind::Unsigned;
        a.u = v;
        break;
      }
      case DATA_TYPE_UINT32: {
        uint32_t v = 0;
        nvpair_value_uint32(p, &v);
        a.type = "uint32";
        a.kind = NvAttr::Kind::Unsigned;
        a.u = v;
        break;
      }
      case DATA_TYPE_INT32: {
        int32_t v = 0;
        nvpair_value_int32(p, &v);
        a.type = "int32";
        a.kind = NvAttr::Kind::Signed;
        a.i = v;
        break;
      }
      case DATA_TYPE_INT64: {
        int64_t v = 0;
        nvpair_value_int64(p, &v);
        a.type = "int64";
        a.kind = NvAttr::Kind::Signed;
        a.i = v;
        break;
      }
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
