#include "jsonschema.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace fructl {
namespace {

// Every member fructl wrote in camelCase in schema 1, and its name now. A member not in
// the table is named alike in both.
struct Renamed {
  const char* old;  // schema 1
  const char* now;  // schema 2
};
constexpr Renamed kRenamed[] = {
    {"absentCount", "absent_count"},
    {"containerInfo", "container_info"},  // and its value: hex text in schema 1
    {"delayMs", "delay_ms"},
    {"dimmMask", "dimm_mask"},
    {"doorResult", "door_result"},
    {"doorResultText", "door_result_text"},
    {"ecacheMask", "ecache_mask"},
    {"exitCode", "exit_code"},
    {"fanTrays", "fan_trays"},
    {"fixedCount", "fixed_count"},
    {"hotPlugCalls", "hot_plug_calls"},
    {"mcatMask", "mcat_mask"},
    {"moduleCount", "module_count"},
    {"parentType", "parent_type"},
    {"pluginStatus", "plugin_status"},
    {"pluginStatusText", "plugin_status_text"},
    {"powerSupplies", "power_supplies"},
    {"purgesTotal", "purges_total"},
    {"slotIndex", "slot_index"},
    {"statusText", "status_text"},
    {"subIndex", "sub_index"},
    {"tryAgain", "try_again"},
    {"unitCount", "unit_count"},
    {"unitIndex", "unit_index"},
};

// Members whose own members are names, not fields: never renamed below them.
constexpr const char* kDataMaps[] = {
    "calls",    // sim show: calls per platform operation, by the operation's name
    "modules",  // list: a unit's modules, by their node name
    "labels",   // stats: a sample's labels, by the label's name
};

constexpr const char* SCHEMA_MEMBER = "schema";
constexpr const char* SCHEMA_1_MEMBER = "schemaVersion";

bool isDataMap(const std::string& key) {
  for (const char* m : kDataMaps)
    if (key == m) return true;
  return false;
}

// ContainerInfo's value in `schema`: the verbs write the integer; schema 1 had eight hex
// digits. Anything else (null for an absent unit) as it is.
nlohmann::json infoValue(const nlohmann::json& v, int schema) {
  if (schema == 1 && v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v.get<std::uint64_t>()));
    return buf;
  }
  return v;
}

void rename(nlohmann::json& j, int schema) {
  if (j.is_array()) {
    for (auto& e : j) rename(e, schema);
    return;
  }
  if (!j.is_object()) return;
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : j.items()) {
    std::string name = key;
    bool info = false;
    for (const Renamed& r : kRenamed) {
      if (key != r.old && key != r.now) continue;
      name = schema == 1 ? r.old : r.now;
      info = std::strcmp(r.old, "containerInfo") == 0;
      break;
    }
    nlohmann::json v = std::move(value);
    if (info)
      v = infoValue(v, schema);
    else if (!isDataMap(key))
      rename(v, schema);
    out[name] = std::move(v);
  }
  j = std::move(out);
}

}  // namespace

nlohmann::json inJsonSchema(nlohmann::json doc, int schema) {
  rename(doc, schema);
  stampJsonSchema(doc, schema);
  return doc;
}

void stampJsonSchema(nlohmann::json& element, int schema) {
  if (!element.is_object()) return;
  element.erase(SCHEMA_MEMBER);
  element.erase(SCHEMA_1_MEMBER);
  if (schema == 1)
    element[SCHEMA_1_MEMBER] = 1;
  else
    element[SCHEMA_MEMBER] = JSON_SCHEMA;
}

}  // namespace fructl
