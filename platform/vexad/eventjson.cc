#include "eventjson.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nvdecode.h"
#include "vexa.h"
#include "vexadproto.h"

namespace vexad {
namespace {

// Names and values come from plug-ins; cut so that one event always fits in a poll reply.
std::string_view cut(std::string_view s, std::size_t limit) {
  return s.substr(0, limit);
}

bool isHandleName(std::string_view name) {
  constexpr std::string_view suffix = "-handle";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Appends s as a JSON string. Printable ASCII without a quote or backslash (names, paths,
// classes) goes as it is; anything else through the JSON library, which escapes and
// replaces invalid UTF-8 the one way every other reply of vexad does (toWire).
void appendString(std::string& out, std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') {
      out += nlohmann::json(std::string(s))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out.append(s);
  out += '"';
}

void appendNode(std::string& out, std::uint64_t handle) {
  vexa::NodeView view;
  if (handle == 0 || vexa::describeHandle(handle, view) != 0) {
    out += "null";
    return;
  }
  out += view.attached ? "{\"attached\":true,\"class\":" : "{\"attached\":false,\"class\":";
  appendString(out, cut(view.cls, MAX_ATTR_STRING_BYTES));
  out += ",\"name\":";
  appendString(out, cut(view.name, MAX_ATTR_STRING_BYTES));
  out += ",\"path\":";
  appendString(out, cut(view.path, MAX_PATH_BYTES));
  out += '}';
}

void appendAttr(std::string& out, const NvAttr& a) {
  out += '{';
  if (a.kind == NvAttr::Kind::Other) {
    out += "\"code\":";
    out += std::to_string(a.code);
    out += ',';
  }
  out += "\"name\":";
  appendString(out, cut(a.name, MAX_ATTR_STRING_BYTES));
  if (a.kind == NvAttr::Kind::Unsigned && a.type == "uint64" && isHandleName(a.name)) {
    out += ",\"node\":";
    appendNode(out, a.u);
  }
  out += ",\"type\":";
  appendString(out, a.type);
  switch (a.kind) {
    case NvAttr::Kind::Unsigned:
      out += ",\"value\":";
      out += std::to_string(a.u);
      break;
    case NvAttr::Kind::Signed:
      out += ",\"value\":";
      out += std::to_string(a.i);
      break;
    case NvAttr::Kind::Boolean:
      out += a.b ? ",\"value\":true" : ",\"value\":false";
      break;
    case NvAttr::Kind::String:
      out += ",\"value\":";
      appendString(out, cut(a.s, MAX_ATTR_STRING_BYTES));
      break;
    case NvAttr::Kind::Flag:
    case NvAttr::Kind::Other:
      break;
  }
  out += '}';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  appendString(out, s);
}

std::string eventJson(const char* name, const void* arg) {
  std::vector<NvAttr> decoded;
  const std::size_t truncated = decodeNvlist(arg, MAX_EVENT_ATTRS, decoded);
  std::string out = "{\"attrs\":[";
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (i > 0) out += ',';
    appendAttr(out, decoded[i]);
  }
  out += "],\"name\":";
  appendString(out, cut(name != nullptr ? name : "", MAX_ATTR_STRING_BYTES));
  if (truncated > 0) {
    out += ",\"truncated\":";
    out += std::to_string(truncated);
  }
  out += '}';
  return out;
}

}  // namespace vexad
