/*
 * Turns each client method into one call on the control door and unpacks the reply. The first
 * argument is the control object's id, and the first result is the simulator's status. Methods
 * that return a value expect a second result and store it only after both the status and its type
 * have been checked.
 */
#include "SimControlClient.h"

#include "ReplyCheck.h"
#include "daemonproto.h"
#include "doornames.h"
#include "proxies.h"

namespace platsim {

using tmv::door::Value;
using tmv::proxy::replyStatus;
using tmv::proxy::resultAs;
using namespace tmv::proto;

namespace {

// A null PLATSIM_DOOR becomes an empty path, because a std::string must not be built from a null
// pointer.
std::string defaultDoor(std::string door) {
  if (!door.empty()) return door;
  return PLATSIM_DOOR != nullptr ? PLATSIM_DOOR : "";
}

}  // namespace

// Negative timeouts get the default as well as 0.
SimControlClient::SimControlClient(std::string door, int timeoutMs)
    : door_(defaultDoor(std::move(door)),
            timeoutMs > 0 ? timeoutMs : tmv::door::defaultTimeoutMs()) {}

int SimControlClient::hotPlug(unsigned method, const TMVComponent& unit, int& pluginStatus) const {
  std::vector<Value> results;
  int rc = door_.call(method, {SIM_CONTROL_ID, unit}, results);
  // Two results are expected: the simulator's status, then the plug-in's. A failure of the first
  // is returned; the second goes to pluginStatus, so a return of 0 does not mean that the plug-in
  // succeeded.
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  const auto* status = resultAs<std::int32_t>(results, 1);
  if (status == nullptr) return tmv::door::DOOR_E_TYPE;
  pluginStatus = *status;
  return 0;
}

int SimControlClient::insert(const TMVComponent& u, int& s) const {
  return hotPlug(SIM_INSERT, u, s);
}
int SimControlClient::remove(const TMVComponent& u, int& s) const {
  return hotPlug(SIM_REMOVE, u, s);
}
int SimControlClient::powerOn(const TMVComponent& u, int& s) const {
  return hotPlug(SIM_POWER_ON, u, s);
}
int SimControlClient::powerOff(const TMVComponent& u, int& s) const {
  return hotPlug(SIM_POWER_OFF, u, s);
}

int SimControlClient::show(std::string& json) const {
  return jsonOf(SIM_SHOW, json);
}

int SimControlClient::stats(std::string& json) const {
  return jsonOf(SIM_STATS, json);
}

int SimControlClient::jsonOf(unsigned method, std::string& json) const {
  std::vector<Value> results;
  int rc = door_.call(method, {SIM_CONTROL_ID}, results);
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  const auto* text = resultAs<std::string>(results, 1);
  if (text == nullptr) return tmv::door::DOOR_E_TYPE;
  json = *text;
  return 0;
}

int SimControlClient::injectFault(const Fault& f) const {
  std::vector<Value> results;
  // The arguments are positional and typed, so their order and integer widths are part of the
  // protocol with the control door. The unit is sent even when anyUnit is 1.
  int rc = door_.call(SIM_FAULT,
                      {SIM_CONTROL_ID, std::int32_t(f.op), std::uint32_t(f.anyUnit ? 1 : 0), f.unit,
                       std::int32_t(f.code), std::int32_t(f.tryAgain), std::int32_t(f.delayMs)},
                      results);
  return replyStatus(rc, results, 1);
}

int SimControlClient::clearFaults() const {
  std::vector<Value> results;
  int rc = door_.call(SIM_CLEAR_FAULTS, {SIM_CONTROL_ID}, results);
  return replyStatus(rc, results, 1);
}

}  // namespace platsim
