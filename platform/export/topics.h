// The exporter's MQTT topic tree and the JSON payloads it publishes (docs/fruexport.md).
//
//   <prefix>/<machine>/events    every stream element (tree event, unit record, resync
//                                notice), in stream order (QoS 1): the complete stream
//   <prefix>/<machine>/unit/<U>  the unit records of unit U ("EXB5/SB0": its name's levels
//                                are topic levels), outside rebuilds (QoS 1)
//   <prefix>/<machine>/rebuild   one message per rebuild, its records folded (QoS 1)
//   <prefix>/<machine>/summary   the machine's units now (QoS 1, retained)
//   <prefix>/<machine>/status    "online" / "offline" and vexad's liveness (QoS 1,
//                                retained; the will)
//
// Every payload is a JSON object with "schema": SCHEMA_VERSION and "machine". Functions
// without state: thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Rfc3339.h"
#include "statefile.h"

namespace fruexport {

// Raised when a payload changes incompatibly; new fields do not raise it.
inline constexpr int SCHEMA_VERSION = 1;
// A machine name is one topic level; host names are at most 253 bytes, and a short
// bound keeps every topic well inside MQTT's limits.
inline constexpr std::size_t MAX_MACHINE_NAME_BYTES = 253;
inline constexpr std::size_t MAX_TOPIC_PREFIX_BYTES = 512;

// A unit name is at most this many topic levels ("EXB5/SB0/P0" is three); vexad's are
// one or two, and a bound keeps a broken name from making a topic of any depth.
inline constexpr std::size_t MAX_UNIT_NAME_LEVELS = 8;
inline constexpr std::size_t MAX_UNIT_NAME_BYTES = 256;

struct Topics {
  std::string events;
  std::string summary;
  std::string status;
  std::string units;  // <prefix>/<machine>/unit: a unit's topic is below it
  std::string rebuild;
};

// "" when `name` can be a machine name (1..253 bytes of letters, digits, '.', '-', '_'),
// else the reason.
std::string checkMachineName(const std::string& name);
// "" when `prefix` can start the topics: levels of letters, digits, '.', '-', '_'
// separated by '/', no wildcard, no empty level.
std::string checkTopicPrefix(const std::string& prefix);
// REQUIRES: both checked.
Topics makeTopics(const std::string& prefix, const std::string& machine);

// The topic of the unit named `unit`: "<units>/<unit>" when the name is fit to be topic
// levels (1..MAX_UNIT_NAME_LEVELS levels of letters, digits, '.', '-', '_', none empty),
// else `units` itself (the record's "unit" field still names it): a name vexad should
// never send must not put a wildcard or an empty level into a topic.
std::string unitTopic(const Topics& topics, const std::string& unit);

// The payload of one stream element (an event, or a resync notice) as published on the
// events topic: vexad's object with "schema" and "machine" added.
std::string eventPayload(const std::string& machine, const nlohmann::json& element);
// What the exporter knows of its machine's vexad: "serving" (its stream is read), "stopped"
// (it said it was stopping), "gone" (its door does not answer), or "" before the first
// look; the boot it serves or last served, and when the state last changed.
struct VexadLiveness {
  std::string state;
  std::string boot;
  std::string since;       // RFC 3339
  std::uint64_t lost = 0;  // events of vexad's stream that were never published (resyncs)
};

// The retained status: {"schema", "machine", "state": "online"|"offline", "time", "version",
// "vexad": {"state", "boot", "since", "lost_events"}}; "vexad" only once known. The will
// (`will` true, published by the broker when it loses the connection, at a time that
// cannot be known beforehand) carries no "time" and no "vexad".
std::string statusPayload(const std::string& machine, bool online,
                          const VexadLiveness* vexad = nullptr, bool will = false);

// The current time in the one timestamp form, as vexad writes event times.
using tmv::nowRfc3339;

}  // namespace fruexport
