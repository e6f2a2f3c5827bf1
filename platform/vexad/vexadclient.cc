/*
 * Turns requests to vexad into door calls and its JSON replies into values for the caller. Every
 * request goes through call(), which makes a new door client each time, so nothing but the path
 * and timeout lasts between calls. Zero means success; any other code comes with a text in
 * `error`, and the result argument is then left as it was. Most requests take one call, while a
 * snapshot is opened first and then fetched chunk by chunk under the id the opening returned. A
 * watcher id from subscribe() is what poll() and unsubscribe() take.
 */
#include "vexadclient.h"

#include <algorithm>
#include <cstdint>

#include "doornames.h"
#include "vexadproto.h"

namespace vexad {
namespace {

// Parses with exceptions off, so bad text comes back as a discarded value and leaves as an error
// code like other failures. `out` is assigned only after that check.
int parseJson(const std::string& payload, nlohmann::json& out, std::string& error) {
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, /* allow_exceptions = */ false);
  if (j.is_discarded()) {
    error = "vexad sent a reply that is not JSON";
    return tmv::door::DOOR_E_PROTOCOL;
  }
  out = std::move(j);
  return 0;
}

}  // namespace

VexadClient::VexadClient(std::string doorPath, int timeoutMs)
    : doorPath_(std::move(doorPath)), timeoutMs_(timeoutMs) {}

std::string VexadClient::doorPath() const {
  if (!doorPath_.empty()) return doorPath_;
  return VEXAD_DOOR != nullptr ? VEXAD_DOOR : "";
}

// Two layers can fail here: the door call itself (`rc`), or vexad's handling of the request (the
// status inside the reply). Both leave through the same return value, and `payload` is written
// only when both are 0.
int VexadClient::call(unsigned method, const std::vector<tmv::door::Value>& params,
                      int extraTimeoutMs, std::string& payload, std::string& error) const {
  const std::string path = doorPath();
  // A timeout of zero or less in the constructor selects the door library's default. The extra
  // time is added on top: 2000 ms with 5000 extra waits 7000.
  const int timeout =
      (timeoutMs_ > 0 ? timeoutMs_ : tmv::door::defaultTimeoutMs()) + extraTimeoutMs;
  tmv::door::DoorClient client(path, timeout);
  std::vector<tmv::door::Value> results;
  int rc = client.call(method, params, results);
  switch (rc) {
    case 0:
      break;
    case tmv::door::DOOR_E_UNREACHABLE:
      error = "vexad is not running at " + path;
      return rc;
    case tmv::door::DOOR_E_TIMEOUT:
      error = "vexad at " + path + " did not answer within " + std::to_string(timeout) + " ms";
      return rc;
    case tmv::door::DOOR_E_ACCESS:
      // vexad's own words name the role the caller lacks.
      error = "not allowed to call vexad at " + path;
      if (!tmv::door::DoorClient::lastRefusal().empty())
        error += ": " + tmv::door::DoorClient::lastRefusal();
      return rc;
    case tmv::door::DOOR_E_PERMISSION:
      error = "permission denied: cannot reach vexad's door " + path +
              " (vexad opens it to other users only when a reader or operator group is set, "
              "and its run directory must let them through)";
      return rc;
    case tmv::door::DOOR_E_BUSY:
      error = "vexad at " + path + " is serving too many calls; try again";
      return rc;
    case tmv::door::DOOR_E_SHUTDOWN:
      error = "vexad at " + path + " is stopping";
      return rc;
    default:
      error = "call to vexad at " + path + " failed (door error " + std::to_string(rc) + ")";
      return rc;
  }
  // A reply is exactly two values, an int32 status and a string. Any other count or type leaves a
  // null pointer and is refused below.
  const auto* status = results.size() == 2 ? std::get_if<std::int32_t>(&results[0]) : nullptr;
  const auto* text = results.size() == 2 ? std::get_if<std::string>(&results[1]) : nullptr;
  if (status == nullptr || text == nullptr) {
    error = "vexad at " + path + " sent a malformed reply";
    return tmv::door::DOOR_E_PROTOCOL;
  }
  // The string has two meanings: the error message when the status is non-zero, the payload when
  // it is 0.
  if (*status != 0) {
    error = *text;
    return *status;
  }
  payload = *text;
  return 0;
}

int VexadClient::snapshot(const std::string& path, int depth, nlohmann::json& tree,
                          std::string& error) const {
  // Held by vexad as one instant and read in chunks, so that no tree is too large for a
  // reply; this client takes at most MAX_SNAPSHOT_BYTES.
  std::string payload;
  int rc = call(METHOD_SNAPSHOT_OPEN, {path, static_cast<std::int32_t>(depth)}, 0, payload, error);
  if (rc != 0) return rc;
  nlohmann::json head;
  if ((rc = parseJson(payload, head, error)) != 0) return rc;
  // A field that is missing, negative or not an integer reads as 0, which the check below refuses
  // for the id and the chunk size.
  const auto field = [&head](const char* name) -> std::uint64_t {
    return head.is_object() && head.contains(name) && head[name].is_number_unsigned()
               ? head[name].get<std::uint64_t>()
               : 0;
  };
  const std::uint64_t id = field("snapshot"), bytes = field("bytes"), chunks = field("chunks"),
                      chunkBytes = field("chunk_bytes");
  // The order matters: the chunk size is known to be non-zero and both sizes to be within limits
  // before the rounding-up division uses them. 2500 bytes in chunks of 1000 must be announced as 3
  // chunks, and 0 bytes still as 1. The id must fit the uint32 it is sent as.
  if (id == 0 || id > UINT32_MAX || chunkBytes == 0 || chunkBytes > MAX_PAYLOAD_BYTES ||
      bytes > MAX_SNAPSHOT_BYTES ||
      chunks != std::max<std::uint64_t>(1, (bytes + chunkBytes - 1) / chunkBytes)) {
    error = "vexad sent a malformed snapshot header (or one over this client's limit of " +
            std::to_string(MAX_SNAPSHOT_BYTES) + " bytes)";
    return tmv::door::DOOR_E_PROTOCOL;
  }
  std::string text;
  text.reserve(bytes);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    std::string part;
    rc = call(METHOD_SNAPSHOT_CHUNK,
              {static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(i)}, 0, part, error);
    if (rc != 0) return rc;
    // All chunks but the last are full; the last holds the remainder, 2500 - 2 * 1000 = 500 in the
    // example above. Exact sizes make the joined text come to `bytes`.
    const std::uint64_t expected = i + 1 < chunks ? chunkBytes : bytes - i * chunkBytes;
    if (part.size() != expected) {
      error = "vexad sent a snapshot chunk of the wrong size";
      return tmv::door::DOOR_E_PROTOCOL;
    }
    text += part;
  }
  return parseJson(text, tree, error);
}

int VexadClient::get(const std::string& path, nlohmann::json& node, std::string& error) const {
  std::string payload;
  int rc = call(METHOD_GET, {path}, 0, payload, error);
  return rc != 0 ? rc : parseJson(payload, node, error);
}

int VexadClient::subscribe(unsigned& watcher, std::string& error) const {
  Subscription s;
  int rc = subscribe(nullptr, s, error);
  if (rc == 0) watcher = s.watcher;
  return rc;
}

// With a null cursor the call has no parameters; otherwise it sends the cursor's boot and its
// sequence number as decimal text.
int VexadClient::subscribe(const Cursor* cursor, Subscription& out, std::string& error) const {
  std::string payload;
  std::vector<tmv::door::Value> params;
  if (cursor != nullptr) params = {cursor->boot, std::to_string(cursor->seq)};
  int rc = call(METHOD_SUBSCRIBE, params, 0, payload, error);
  if (rc != 0) return rc;
  nlohmann::json j;
  if ((rc = parseJson(payload, j, error)) != 0) return rc;
  // contains() is false for JSON that is not an object, so such a reply also ends here.
  if (!j.contains("watcher") || !j["watcher"].is_number_unsigned()) {
    error = "vexad sent a subscription without a watcher id";
    return tmv::door::DOOR_E_PROTOCOL;
  }
  // Only the watcher id is required: a missing or mistyped "boot" or "last_seq" leaves that member
  // at its default.
  Subscription s;
  s.watcher = j["watcher"].get<unsigned>();
  if (j.contains("boot") && j["boot"].is_string()) s.boot = j["boot"].get<std::string>();
  if (j.contains("last_seq") && j["last_seq"].is_number_unsigned())
    s.lastSeq = j["last_seq"].get<std::uint64_t>();
  out = std::move(s);
  return 0;
}

int VexadClient::rescan(nlohmann::json& out, std::string& error) const {
  std::string payload;
  int rc = call(METHOD_RESCAN, {}, 0, payload, error);
  return rc != 0 ? rc : parseJson(payload, out, error);
}

int VexadClient::stats(nlohmann::json& out, std::string& error) const {
  std::string payload;
  int rc = call(METHOD_STATS, {}, 0, payload, error);
  return rc != 0 ? rc : parseJson(payload, out, error);
}

// The key is tested before it is read because operator[] on a const object requires it to exist.
bool VexadClient::isResync(const nlohmann::json& element) {
  return element.is_object() && element.contains("notice") && element["notice"] == "resync";
}

int VexadClient::status(nlohmann::json& out, std::string& error) const {
  std::string payload;
  int rc = call(METHOD_STATUS, {}, 0, payload, error);
  if (rc != 0) return rc;
  nlohmann::json j;
  if ((rc = parseJson(payload, j, error)) != 0) return rc;
  if (!j.is_object() || !j.contains("settled") || !j["settled"].is_boolean()) {
    error = "vexad sent a malformed status";
    return tmv::door::DOOR_E_PROTOCOL;
  }
  out = std::move(j);
  return 0;
}

int VexadClient::poll(unsigned watcher, int timeoutMs, Events& out, std::string& error) const {
  // The clamped wait is used twice: vexad gets it as the poll's time limit, and call() adds it to
  // the door timeout, so that a poll which waits its full time is not cut off by the client first.
  if (timeoutMs < 0) timeoutMs = 0;
  if (timeoutMs > MAX_POLL_TIMEOUT_MS) timeoutMs = MAX_POLL_TIMEOUT_MS;
  std::string payload;
  int rc =
      call(METHOD_POLL, {static_cast<std::uint32_t>(watcher), static_cast<std::int32_t>(timeoutMs)},
           timeoutMs, payload, error);
  if (rc != 0) return rc;
  nlohmann::json j;
  if ((rc = parseJson(payload, j, error)) != 0) return rc;
  if (!j.is_object() || !j.contains("events") || !j["events"].is_array()) {
    error = "vexad sent a malformed poll reply";
    return tmv::door::DOOR_E_PROTOCOL;
  }
  Events e;
  for (auto& ev : j["events"]) e.events.push_back(std::move(ev));
  out = std::move(e);
  return 0;
}

int VexadClient::unsubscribe(unsigned watcher, std::string& error) const {
  std::string payload;
  // Success is the status alone; the payload is not looked at.
  return call(METHOD_UNSUBSCRIBE, {static_cast<std::uint32_t>(watcher)}, 0, payload, error);
}

}  // namespace vexad
