#include "status.h"

#include "ResultRanges.h"
#include "daemonproto.h"
#include "door.h"
#include "ptree.h"
#include "tmvlog.h"
#include "tmvtypes.h"

namespace fructl {
namespace {

struct Known {
  int code;
  const char* name;     // nullptr: the code has no name of its own
  const char* meaning;  // nullptr: the name says it
};

// Statuses a verb may meet besides the door framework's (named by the door library): the
// plug-in's own, the platform daemons' (which the plug-in and the simulator pass on), the
// tree's and the component library's. Their ranges never overlap, so each code has one
// name.
constexpr Known kStatuses[] = {
    {0, "ok", nullptr},
    {-1, nullptr, "no state object could be created"},
    {tmv::proto::D_E_OBJECT, "D_E_OBJECT", "unknown object id"},
    {tmv::proto::D_E_ARGUMENT, "D_E_ARGUMENT", "bad argument"},
    {tmv::proto::D_E_NO_DEVICE, "D_E_NO_DEVICE", "no such device"},
    {tmv::proto::D_E_NO_ANSWER, "D_E_NO_ANSWER", "the SEEPROM did not answer"},
    {tmv::proto::D_E_METHOD, "D_E_METHOD", "unknown method"},
    {tmv::proto::SIM_E_OCCUPIED, "SIM_E_OCCUPIED", "the slot holds a unit already"},
    {tmv::proto::SIM_E_EMPTY, "SIM_E_EMPTY", "the slot is empty"},
    {PTREE_FAILURE, "PTREE_FAILURE", nullptr},
    {PTREE_EINVAL, "PTREE_EINVAL", nullptr},
    {PTREE_ESTALE_HANDLE, "PTREE_ESTALE_HANDLE", nullptr},
    {PTREE_EPROP_NOT_FOUND, "PTREE_EPROP_NOT_FOUND", nullptr},
    {PTREE_ESIZE, "PTREE_ESIZE", nullptr},
    {PTREE_EATTACHED, "PTREE_EATTACHED", nullptr},
    {PTREE_EDETACHED, "PTREE_EDETACHED", nullptr},
    {PTREE_EPARSE, "PTREE_EPARSE", nullptr},
    {PTREE_ENODE_NOT_FOUND, "PTREE_ENODE_NOT_FOUND", nullptr},
    {PTREE_EQUEUE_FULL, "PTREE_EQUEUE_FULL", nullptr},
    {tmv::results::PMON_TRY_AGAIN_CODE, "PMON_TRY_AGAIN", "try again"},
    {PTREE_EREGISTER, "PTREE_EREGISTER", nullptr},
    {PTREE_ENOMEM, "PTREE_ENOMEM", nullptr},
    {tmv::E_INVALID, "E_INVALID", "invalid argument"},
    {tmv::E_NOT_FOUND, "E_NOT_FOUND", "not found"},
    {tmv::E_DOOR, "E_DOOR", "a daemon could not be reached or answered garbage"},
};

const Known* known(int status) {
  for (const Known& k : kStatuses)
    if (k.code == status) return &k;
  return nullptr;
}

// The door framework's meaning, but for a busy server what the caller should do.
const char* doorMeaning(int status) {
  if (status == tmv::door::DOOR_E_BUSY) return "busy, try again";
  return tmv::door::resultText(status);
}

}  // namespace

std::string statusName(int status) {
  if (const Known* k = known(status); k != nullptr && k->name != nullptr) return k->name;
  if (status == 0) return "ok";
  // A few statuses are the number of a message identifier.
  if (const char* n = tmv::log::messageName(status)) return n;
  if (const char* n = tmv::door::resultName(status)) return n;
  return "error";
}

std::string statusText(int status, const std::string& meaning) {
  std::string text = statusName(status) + " (" + std::to_string(status) + ")";
  const char* general = nullptr;
  if (const Known* k = known(status))
    general = k->meaning;
  else if (status != 0 && tmv::log::messageName(status) == nullptr)
    general = doorMeaning(status);
  if (!meaning.empty())
    text += ": " + meaning;
  else if (status == tmv::door::DOOR_E_ACCESS && !tmv::door::DoorClient::lastRefusal().empty())
    text += ": " + tmv::door::DoorClient::lastRefusal();  // the server names the role lacked
  else if (general != nullptr)
    text += std::string(": ") + general;
  return text;
}

}  // namespace fructl
