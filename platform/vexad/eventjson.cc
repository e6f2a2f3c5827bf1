#include "eventjson.h"

#include <string>
#include <string_view>
#include <vector>

#include "nvdecode.h"
#include "vexa.h"
#include "vexadproto.h"

namespace vexad {
namespace {

// Names and values come from plug-ins; cut so that one event always fits in a poll reply.
std::string cut(std::string s, std::size_t limit) {
  if (s.size() > limit) s.resize(limit);
  return s;
}

bool isHandleName(std::string_view name) {
  constexpr std::string_view suffix = "-handle";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

nlohmann::json nodeOf(std::uint64_t handle) {
  vexa::NodeView view;
  if (handle == 0 || vexa::snapshotHandle(handle, view, /* depth = */ 0) != 0) return nullptr;
  return {{"name", cut(view.name, MAX_ATTR_STRING_BYTES)},
          {"path", cut(view.path, MAX_PATH_BYTES)},
          {"class", cut(view.cls, MAX_ATTR_STRING_BYTES)},
          {"attached", view.attached}};
}

}  // namespace

nlohmann::json eventToJson(const char* name, const void* arg) {
  std::vector<NvAttr> decoded;
  const std::size_t truncated = decodeNvlist(arg, MAX_EVENT_ATTRS, decoded);
  nlohmann::json attrs = nlohmann::json::array();
  for (NvAttr& a : decoded) {
    nlohmann::json j;
    j["name"] = cut(a.name, MAX_ATTR_STRING_BYTES);
    j["type"] = a.type;
    switch (a.kind) {
      case NvAttr::Kind::Unsigned:
        j["value"] = a.u;
        if (a.type == "uint64" && isHandleName(a.name)) j["node"] = nodeOf(a.u);
        break;
      case NvAttr::Kind::Signed:
        j["value"] = a.i;
        break;
      case NvAttr::Kind::Boolean:
        j["value"] = a.b;
        break;
      case NvAttr::Kind::String:
        j["value"] = cut(std::move(a.s), MAX_ATTR_STRING_BYTES);
        break;
      case NvAttr::Kind::Flag:
        break;
      case NvAttr::Kind::Other:
        j["code"] = a.code;
        break;
    }
    attrs.push_back(std::move(j));
  }
  nlohmann::json e;
  e["name"] = cut(name != nullptr ? name : "", MAX_ATTR_STRING_BYTES);
  e["attrs"] = std::move(attrs);
  if (truncated > 0) e["truncated"] = truncated;
  return e;
}

}  // namespace vexad
