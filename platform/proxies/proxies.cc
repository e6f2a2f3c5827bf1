/*
 * Turns each proxy operation into one door call and checks the reply before any of it reaches the
 * caller. Each method sends its object id first, passes the call's code and the results through
 * replyStatus, then checks the type of the payload, and where needed its range or size, before
 * writing an out-parameter. The three SEEPROM reads share one helper and differ in method number
 * and in what their number argument selects.
 */
#include "proxies.h"

#include <cstring>

#include "ReplyCheck.h"
#include "daemonproto.h"

using tmv::door::DOOR_E_PROTOCOL;
using tmv::door::DOOR_E_TYPE;
using tmv::door::Value;
using tmv::proxy::replyStatus;
using tmv::proxy::resultAs;

namespace {

// A null door name cannot be served by anybody; the client then fails at once.
std::string doorPath(const char* door) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty path.
  return door != nullptr ? door : "";
}

// One SEEPROM read: (id, number, offset, len) -> (status, bytes). Copies the bytes into
// `buf` only on success; a reply longer than asked for is garbage.
int readSeeprom(const tmv::door::DoorClient& door, unsigned method, unsigned id, int number,
                unsigned offset, char* buf, int len) {
  if (len < 0 || len > tmv::proto::MAX_SEEPROM_READ || (buf == nullptr && len > 0))
    return tmv::E_INVALID;
  std::vector<Value> results;
  // The casts make both values int32 parameters, as the protocol lists them, while id and offset
  // go as unsigned.
  int rc = door.call(method, {id, std::int32_t(number), offset, std::int32_t(len)}, results);
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  const auto* bytes = resultAs<std::string>(results, 1);
  if (bytes == nullptr) return DOOR_E_TYPE;
  if (bytes->size() > static_cast<std::size_t>(len)) return DOOR_E_PROTOCOL;
  // With `len` 0 the buffer may be null, and memcpy must not be given a null pointer even for no
  // bytes.
  if (!bytes->empty()) std::memcpy(buf, bytes->data(), bytes->size());
  return 0;
}

}  // namespace

// ---- PmonDataServiceProxy ----------------------------------------------------------------

PmonDataServiceProxy::PmonDataServiceProxy(PMONObjectID_t id, const char* door)
    : id_(id), door_(doorPath(door)) {}

// Decoding goes into a local Config, and the caller's is replaced only once the whole string has
// been accepted.
int PmonDataServiceProxy::getDevicePresData(Config& config) {
  std::vector<Value> results;
  int rc = door_.call(tmv::proto::PMON_GET_DEVICE_PRES_DATA, {id_}, results);
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  const auto* bytes = resultAs<std::string>(results, 1);
  if (bytes == nullptr) return DOOR_E_TYPE;
  Config snapshot;
  if (!snapshot.decode(*bytes)) return DOOR_E_PROTOCOL;
  config = snapshot;
  return 0;
}

// PMON_TRY_AGAIN arrives as the daemon's status: a reply holding only 11 returns 11, because
// replyStatus looks at a non-zero status before it counts the results.
int PmonDataServiceProxy::getPowerState(TMVComponent& component, tmv::OnOff& state) {
  std::vector<Value> results;
  int rc = door_.call(tmv::proto::PMON_GET_POWER_STATE, {id_, component}, results);
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  const auto* value = resultAs<std::int32_t>(results, 1);
  if (value == nullptr) return DOOR_E_TYPE;
  // Any other number is refused before the cast, so `state` holds only ON or OFF after a success.
  if (*value != tmv::ON && *value != tmv::OFF) return DOOR_E_PROTOCOL;
  state = static_cast<tmv::OnOff>(*value);
  return 0;
}

// ---- FRUDataProxy / FRUContainerProxy ----------------------------------------------------

FRUDataProxy::FRUDataProxy(SEPDObjectID_t id, const char* door) : id_(id), door_(doorPath(door)) {}

// The component is both the question and the place for the answer; only its typeCode changes, and
// the code is stored without a check against known types.
int FRUDataProxy::getBoardType(TMVComponent& component) {
  std::vector<Value> results;
  int rc = door_.call(tmv::proto::SEPD_GET_BOARD_TYPE, {id_, component}, results);
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  const auto* type = resultAs<std::int32_t>(results, 1);
  if (type == nullptr) return DOOR_E_TYPE;
  component.typeCode = *type;
  return 0;
}

FRUContainerProxy::FRUContainerProxy(SEPDObjectID_t id, const char* door)
    : id_(id), door_(doorPath(door)) {}

int FRUContainerProxy::purgeSeepromInfo(const unsigned containerInfo) {
  std::vector<Value> results;
  int rc = door_.call(tmv::proto::SEPD_PURGE_SEEPROM_INFO, {id_, containerInfo}, results);
  // A purge returns nothing but its status, so one result is expected; a status of 0 followed by
  // anything more gives DOOR_E_PROTOCOL.
  return replyStatus(rc, results, 1);
}

// ---- Hardware access daemon --------------------------------------------------------------

DevPresentProxy::DevPresentProxy(unsigned id, const char* door, void* /*reserved*/)
    : id_(id), door_(doorPath(door)) {}

int DevPresentProxy::getDevPresence(TMVComponent& component, bool& present) {
  std::vector<Value> results;
  int rc = door_.call(tmv::proto::IOXD_GET_DEV_PRESENCE, {id_, component}, results);
  if ((rc = replyStatus(rc, results, 2)) != 0) return rc;
  // The flag is unsigned on the wire, unlike the other numeric answers here, so an int32 1 gives
  // DOOR_E_TYPE.
  const auto* flag = resultAs<std::uint32_t>(results, 1);
  if (flag == nullptr) return DOOR_E_TYPE;
  if (*flag > 1) return DOOR_E_PROTOCOL;
  present = *flag == 1;
  return 0;
}

Slot0CSRProxy::Slot0CSRProxy(unsigned id, const char* door) : id_(id), door_(doorPath(door)) {}

// The expander is chosen by the object id given at construction, not by an argument: expander 2 is
// id 632 + 2 = 634.
int Slot0CSRProxy::readLocalSeeprom(tmv::SeeprNum seeprom, unsigned offset, char* buf, int len) {
  return readSeeprom(door_, tmv::proto::IOXD_READ_LOCAL_SEEPROM, id_, seeprom, offset, buf, len);
}

// Uses the same object id as readLocalSeeprom; only the method number tells the daemon that the
// number is a DIMM.
int Slot0CSRProxy::readDIMMSeeprom(tmv::TMV_Dimm dimm, unsigned offset, char* buf, int len) {
  return readSeeprom(door_, tmv::proto::IOXD_READ_DIMM_SEEPROM, id_, dimm, offset, buf, len);
}

Slot1CSRProxy::Slot1CSRProxy(unsigned id, const char* door) : id_(id), door_(doorPath(door)) {}

// The ids for this call start from SLOT1_CSR_ID_BASE, so expander 2 is 652 here.
int Slot1CSRProxy::readMcatSeeprom(tmv::SeeprNum seeprom, unsigned offset, char* buf, int len) {
  return readSeeprom(door_, tmv::proto::IOXD_READ_MCAT_SEEPROM, id_, seeprom, offset, buf, len);
}
