// The door protocols of the platform daemons that the proxies call: the environment
// monitoring daemon (PMON_DOOR), the SEEPROM access daemon (SEPD_DOOR) and the hardware
// access daemon (IOXD_DOOR), the simulator's control door (PLATSIM_DOOR), and the methods
// of the FRU event plug-in's door (FRU_EVENT_DOOR) that these daemons and fructl call.
// docs/daemon-protocols.md describes each method with its parameters and results.
//
// Every request's first parameter is the caller's object id (uint32). Every reply's
// first result is an int32 status: 0, or a code of the daemon (below), PMON_TRY_AGAIN,
// or an injected fault's code. A successful reply carries exactly the results listed;
// a failed one may carry only the status.
#pragma once

#include <cstddef>

#include "ResultRanges.h"
#include "door.h"

namespace tmv::proto {

// Status codes of the daemons (distinct from the door framework's 1001..1007).
enum DaemonResult : int {
  D_OK = 0,
  D_E_OBJECT = 2001,     // unknown object id for this method
  D_E_ARGUMENT = 2002,   // a parameter missing, of the wrong type or out of range
  D_E_NO_DEVICE = 2003,  // no such unit in the machine, or it is absent
  D_E_NO_ANSWER = 2004,  // the SEEPROM did not answer
  D_E_METHOD = 2005,     // unknown method id
  // The simulator's control door only: what a real slot could not do.
  SIM_E_OCCUPIED = 2006,  // insert: the slot holds a unit already
  SIM_E_EMPTY = 2007,     // remove: the slot holds nothing
};
static_assert(tmv::results::DAEMON.holds(D_E_OBJECT) && tmv::results::DAEMON.holds(D_E_METHOD));

// Every DaemonResult's name and meaning; the monitoring daemon's "try again" keeps its
// protocol's value (ResultRanges.h) and is named here too.
inline constexpr tmv::results::ResultWords DAEMON_RESULTS[] = {
    {D_OK, "D_OK", "success"},
    {D_E_OBJECT, "D_E_OBJECT", "unknown object id"},
    {D_E_ARGUMENT, "D_E_ARGUMENT", "bad argument"},
    {D_E_NO_DEVICE, "D_E_NO_DEVICE", "no such device"},
    {D_E_NO_ANSWER, "D_E_NO_ANSWER", "the SEEPROM did not answer"},
    {D_E_METHOD, "D_E_METHOD", "unknown method"},
    {SIM_E_OCCUPIED, "SIM_E_OCCUPIED", "the slot holds a unit already"},
    {SIM_E_EMPTY, "SIM_E_EMPTY", "the slot is empty"},
};
static_assert(tmv::results::fitsRange(DAEMON_RESULTS, tmv::results::DAEMON));
inline constexpr tmv::results::ResultWords PMON_TRY_AGAIN_RESULT[] = {
    tmv::results::PMON_TRY_AGAIN_WORDS,
};

// ---- Environment monitoring daemon (PMON_DOOR) -------------------------------------------
// The monitoring daemon serves one object.
inline constexpr unsigned PMON_DATA_ID = 0;  // every method
enum PmonMethod : unsigned {
  // (uint id) -> (int status, string config): Config::encode() of the presence snapshot.
  PMON_GET_DEVICE_PRES_DATA = 1,
  // (uint id, TMVComponent) -> (int status, int state): state 0 powered, 1 not.
  PMON_GET_POWER_STATE = 2,
};
inline constexpr DoorService::MethodName PMON_METHOD_NAMES[] = {
    {PMON_GET_DEVICE_PRES_DATA, "get_device_pres_data"},
    {PMON_GET_POWER_STATE, "get_power_state"},
};

// ---- SEEPROM access daemon (SEPD_DOOR) ---------------------------------------------------
// Object ids of the SEEPROM access daemon: board types are the FRU data object's, purges
// the FRU container object's.
inline constexpr unsigned SEPD_FRU_DATA_ID = 0;
inline constexpr unsigned SEPD_FRU_CONTAINER_ID = 1;
enum SepdMethod : unsigned {
  // (uint id SEPD_FRU_DATA_ID, TMVComponent) -> (int status, int typeCode)
  SEPD_GET_BOARD_TYPE = 1,
  // (uint id SEPD_FRU_CONTAINER_ID, uint containerInfo) -> (int status)
  SEPD_PURGE_SEEPROM_INFO = 2,
};
inline constexpr DoorService::MethodName SEPD_METHOD_NAMES[] = {
    {SEPD_GET_BOARD_TYPE, "get_board_type"},
    {SEPD_PURGE_SEEPROM_INFO, "purge_seeprom_info"},
};

// ---- Hardware access daemon (IOXD_DOOR) --------------------------------------------------
enum IoxdMethod : unsigned {
  // (uint id, TMVComponent) -> (int status, uint present): present 1 or 0.
  IOXD_GET_DEV_PRESENCE = 1,
  // (uint id, TMVComponent) -> (int status, int typeCode): TYPE_NONE when absent.
  IOXD_GET_COMPONENT_TYPE = 2,
  // (uint id, int seeprom, uint offset, int len) -> (int status, string bytes)
  // id SLOT0_CSR_ID_BASE + exb.
  IOXD_READ_LOCAL_SEEPROM = 3,
  // (uint id, int dimm, uint offset, int len) -> (int status, string bytes)
  IOXD_READ_DIMM_SEEPROM = 4,
  // (uint id, int seeprom, uint offset, int len) -> (int status, string bytes)
  // id SLOT1_CSR_ID_BASE + exb.
  IOXD_READ_MCAT_SEEPROM = 5,
};
inline constexpr DoorService::MethodName IOXD_METHOD_NAMES[] = {
    {IOXD_GET_DEV_PRESENCE, "get_dev_presence"},
    {IOXD_GET_COMPONENT_TYPE, "get_component_type"},
    {IOXD_READ_LOCAL_SEEPROM, "read_local_seeprom"},
    {IOXD_READ_DIMM_SEEPROM, "read_dimm_seeprom"},
    {IOXD_READ_MCAT_SEEPROM, "read_mcat_seeprom"},
};

// Object ids of the hardware access daemon.
inline constexpr unsigned DEV_PRESENT_ID = 738;     // presence and component types
inline constexpr unsigned SLOT0_CSR_ID_BASE = 632;  // + expander number
inline constexpr unsigned SLOT1_CSR_ID_BASE = 650;  // + expander number

// SEEPROM reads: a request asks for at most this many bytes (the plug-in asks for 10).
inline constexpr int MAX_SEEPROM_READ = 4096;
// Simulated SEEPROM image size; reads past it answer fewer bytes.
inline constexpr unsigned SEEPROM_IMAGE_BYTES = 256;

// ---- The FRU event plug-in's door (FRU_EVENT_DOOR) ----------------------------------------
// No object id here: the parameters are exactly those listed.
enum FruEventMethod : unsigned {
  FRU_RESET = 0,           // () -> (int status)
  FRU_INSERT = 1,          // (TMVComponent) -> (int status)
  FRU_REMOVE = 2,          // (TMVComponent) -> (int status)
  FRU_POWER_ON = 3,        // (TMVComponent) -> (int status)
  FRU_POWER_OFF = 4,       // (TMVComponent) -> (int status)
  FRU_SEEPROMS_READY = 5,  // (int location, uint number) -> (uint ready, int status)
};

// Who may call each method of the plug-in's door besides root and vexad's own user (the
// platform daemons): operators send the events by hand, readers may ask the question.
inline constexpr tmv::door::MethodRole FRU_EVENT_ACCESS[] = {
    {FRU_RESET, tmv::door::Role::OPERATOR, "reset"},
    {FRU_INSERT, tmv::door::Role::OPERATOR, "insert"},
    {FRU_REMOVE, tmv::door::Role::OPERATOR, "remove"},
    {FRU_POWER_ON, tmv::door::Role::OPERATOR, "poweron"},
    {FRU_POWER_OFF, tmv::door::Role::OPERATOR, "poweroff"},
    {FRU_SEEPROMS_READY, tmv::door::Role::READER, "ready"},
};
static_assert(tmv::door::eachMethodOnce(FRU_EVENT_ACCESS));

// ---- The simulator's control door (PLATSIM_DOOR) -----------------------------------------
// Requests carry the object id SIM_CONTROL_ID first, like every other door here.
enum SimMethod : unsigned {
  // (uint id, TMVComponent) -> (int status, int pluginStatus): update the hardware, then
  // call FRU_EVENT_DOOR with the plug-in method of the same number. status 0: the plug-in
  // answered pluginStatus; otherwise the unit is not in the machine (D_E_NO_DEVICE), the
  // slot is occupied already (SIM_E_OCCUPIED, insert) or empty (SIM_E_EMPTY, remove), or
  // the plug-in's door failed (a door code), and pluginStatus is 0.
  SIM_INSERT = FRU_INSERT,
  SIM_REMOVE = FRU_REMOVE,
  SIM_POWER_ON = FRU_POWER_ON,
  SIM_POWER_OFF = FRU_POWER_OFF,
  // (uint id) -> (int status, string json): the simulated state.
  SIM_SHOW = 5,
  // (uint id, int op, uint anyUnit, TMVComponent unit, int code, int tryAgain, int delayMs)
  //   -> (int status)
  SIM_FAULT = 6,
  // (uint id) -> (int status)
  SIM_CLEAR_FAULTS = 7,
  // (uint id) -> (int status, string json): platsim's metrics (door calls, the simulated
  // daemons' answers, hot-plug calls, purges, memory), as tmv::metrics::Registry JSON.
  SIM_STATS = 8,
};
// The control door does not check the object id.
inline constexpr unsigned SIM_CONTROL_ID = 0;
// Its methods' names in the metrics (the access table names the fructl verbs).
inline constexpr DoorService::MethodName SIM_METHOD_NAMES[] = {
    {SIM_INSERT, "insert"},
    {SIM_REMOVE, "remove"},
    {SIM_POWER_ON, "poweron"},
    {SIM_POWER_OFF, "poweroff"},
    {SIM_SHOW, "show"},
    {SIM_FAULT, "fault"},
    {SIM_CLEAR_FAULTS, "clear_faults"},
    {SIM_STATS, "stats"},
};

// The control door drives the simulated hardware (`fructl sim`): operators only, besides
// root and platsim's own user.
inline constexpr tmv::door::MethodRole SIM_CONTROL_ACCESS[] = {
    {SIM_INSERT, tmv::door::Role::OPERATOR, "sim insert"},
    {SIM_REMOVE, tmv::door::Role::OPERATOR, "sim remove"},
    {SIM_POWER_ON, tmv::door::Role::OPERATOR, "sim poweron"},
    {SIM_POWER_OFF, tmv::door::Role::OPERATOR, "sim poweroff"},
    {SIM_SHOW, tmv::door::Role::OPERATOR, "sim show"},
    {SIM_FAULT, tmv::door::Role::OPERATOR, "sim fault"},
    {SIM_CLEAR_FAULTS, tmv::door::Role::OPERATOR, "sim clear-faults"},
    {SIM_STATS, tmv::door::Role::OPERATOR, "sim stats"},
};
static_assert(tmv::door::eachMethodOnce(SIM_CONTROL_ACCESS));

}  // namespace tmv::proto
