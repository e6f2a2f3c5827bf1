/*
 * Looks up each member of a borrowed JSON value and checks its type before converting it, because
 * the library's get() throws on a mismatch. The typed property readers go through prop(), which
 * scans the array props() hands out. Nothing is cached, so each call searches again.
 */
#include "nodejson.h"

#include <limits>

namespace vexad {

using nlohmann::json;

std::string NodeJson::text(const char* key) const {
  if (!node_->is_object()) return {};
  auto v = node_->find(key);
  return v != node_->end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::uint64_t> NodeJson::handle() const {
  if (!node_->is_object()) return std::nullopt;
  auto v = node_->find("handle");
  if (v == node_->end() || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

bool NodeJson::attached() const {
  if (!node_->is_object()) return false;
  auto v = node_->find("attached");
  return v != node_->end() && v->is_boolean() && v->get<bool>();
}

const json& NodeJson::props() const {
  // Static, so the returned reference stays valid when the node has no array to point at.
  static const json none = json::array();
  if (!node_->is_object()) return none;
  auto p = node_->find("props");
  return p != node_->end() && p->is_array() ? *p : none;
}

const json* NodeJson::prop(std::string_view name) const {
  for (const json& p : props()) {
    if (!p.is_object()) continue;
    auto n = p.find("name");
    auto v = p.find("value");
    // The string check must precede get_ref(), which throws on another type. An entry without a
    // value is passed over, so a later one of the same name can still match.
    if (n != p.end() && n->is_string() && n->get_ref<const std::string&>() == name && v != p.end())
      return &*v;
  }
  return nullptr;
}

std::optional<std::int64_t> NodeJson::intProp(std::string_view name) const {
  const json* v = prop(name);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // get() converts without a range check: 9223372036854775808 would come out negative.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v->get<std::int64_t>();
}

std::optional<std::uint32_t> NodeJson::uint32Prop(std::string_view name) const {
  const json* v = prop(name);
  // Parsed JSON keeps non-negative integers as unsigned, so -1 fails the first test and 4294967296
  // the second.
  if (v == nullptr || !v->is_number_unsigned() ||
      v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return v->get<std::uint32_t>();
}

std::optional<std::string> NodeJson::stringProp(std::string_view name) const {
  const json* v = prop(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<NodeJson> NodeJson::children() const {
  std::vector<NodeJson> out;
  if (!node_->is_object()) return out;
  auto c = node_->find("children");
  if (c == node_->end() || !c->is_array()) return out;
  // Each view points into this node's JSON and must not outlive it.
  for (const json& child : *c)
    if (child.is_object()) out.emplace_back(child);
  return out;
}

}  // namespace vexad
