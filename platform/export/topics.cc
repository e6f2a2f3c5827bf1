/*
 * Checks the names that go into MQTT topics, builds the topics and writes the event and status
 * payloads. makeTopics() joins its arguments unchecked, so the machine name and prefix must pass
 * their checks first, while unitTopic() checks each unit name itself.
 */
#include "topics.h"

#include <string_view>

#ifndef FRUEXPORT_VERSION
#define FRUEXPORT_VERSION "0"
#endif

namespace fruexport {
namespace {

// Plain ASCII ranges, independent of the locale. MQTT's '+' and '#' wildcards and the '/'
// separator stay out.
bool levelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::string checkMachineName(const std::string& name) {
  if (name.empty()) return "the machine name is empty";
  if (name.size() > MAX_MACHINE_NAME_BYTES)
    return "the machine name is longer than " + std::to_string(MAX_MACHINE_NAME_BYTES) + " bytes";
  for (char c : name)
    if (!levelChar(c))
      return "the machine name \"" + name + "\" may hold only letters, digits, '.', '-' and '_'";
  return "";
}

std::string checkTopicPrefix(const std::string& prefix) {
  if (prefix.empty()) return "the topic prefix is empty";
  if (prefix.size() > MAX_TOPIC_PREFIX_BYTES)
    return "the topic prefix is longer than " + std::to_string(MAX_TOPIC_PREFIX_BYTES) + " bytes";
  // True while the current level has no character yet. "/a" and "a//b" leave the loop at the
  // offending slash and "a/" runs to its end, all with the flag still true, so one test below
  // catches them.
  bool levelEmpty = true;
  for (char c : prefix) {
    if (c == '/') {
      if (levelEmpty) break;
      levelEmpty = true;
    } else if (levelChar(c)) {
      levelEmpty = false;
    } else {
      return "the topic prefix \"" + prefix +
             "\" may hold only letters, digits, '.', '-', '_' and '/' between levels";
    }
  }
  if (levelEmpty) return "the topic prefix \"" + prefix + "\" has an empty level";
  return "";
}

Topics makeTopics(const std::string& prefix, const std::string& machine) {
  const std::string base = prefix + "/" + machine + "/";
  // With prefix "fleet" and machine "m1" the events topic is "fleet/m1/events". The unit topic has
  // no trailing slash because unitTopic() also returns it alone as the fallback.
  return Topics{base + "events", base + "summary", base + "status", base + "unit",
                base + "rebuild"};
}

std::string unitTopic(const Topics& topics, const std::string& unit) {
  if (unit.empty() || unit.size() > MAX_UNIT_NAME_BYTES) return topics.units;
  std::size_t levels = 1;
  bool levelEmpty = true;
  for (char c : unit) {
    if (c == '/') {
      // Counting starts at 1, so "EXB5/SB0" has two levels and the eighth slash, which would open
      // a ninth level, is refused.
      if (levelEmpty || ++levels > MAX_UNIT_NAME_LEVELS) return topics.units;
      levelEmpty = true;
    } else if (levelChar(c)) {
      levelEmpty = false;
    } else {
      return topics.units;
    }
  }
  if (levelEmpty) return topics.units;
  return topics.units + "/" + unit;
}

std::string eventPayload(const std::string& machine, const nlohmann::json& element) {
  constexpr auto REPLACE = nlohmann::json::error_handler_t::replace;
  const nlohmann::json frame = {{"machine", machine}, {"schema", SCHEMA_VERSION}};
  std::string out = frame.dump(-1, ' ', false, REPLACE);
  // The usual element has neither frame field: its one dump is spliced after the frame's,
  // with no copy of the element (this runs for every event of a storm).
  if (!element.is_object() || element.empty()) return out;
  if (element.contains("schema") || element.contains("machine")) {
    nlohmann::json j = element;
    j.erase("schema");  // a field of the frame cannot be overridden
    j.erase("machine");
    if (j.empty()) return out;
    // The copy no longer has either field, so this second call takes the splicing path and cannot
    // recurse further.
    return eventPayload(machine, j);
  }
  // Joins two objects as text: {"machine":"m1","schema":1} and {"seq":7} become
  // {"machine":"m1","schema":1,"seq":7}. The frame's closing brace turns into the comma and the
  // element's opening brace is skipped. An empty element would leave a dangling comma, hence the
  // early return above.
  out.back() = ',';
  out += std::string_view(element.dump(-1, ' ', false, REPLACE)).substr(1);
  return out;
}

std::string statusPayload(const std::string& machine, bool online, const VexadLiveness* vexad,
                          bool will) {
  nlohmann::json j = {
      {"schema", SCHEMA_VERSION}, {"machine", machine}, {"state", online ? "online" : "offline"}};
  if (!will) j["time"] = nowRfc3339();
  j["version"] = FRUEXPORT_VERSION;
  if (vexad != nullptr && !vexad->state.empty() && !will)
    j["vexad"] = {{"state", vexad->state},
                  {"boot", vexad->boot},
                  {"since", vexad->since},
                  {"lost_events", vexad->lost}};
  return j.dump();
}

}  // namespace fruexport
