#include "status.h"

#include "ResultRanges.h"
#include "daemonproto.h"
#include "door.h"
#include "ptree.h"
#include "tmvlog.h"
#include "tmvtypes.h"

namespace fructl {
namespace {

using tmv::results::ResultWords;

// The plug-in's own statuses besides the codes of the pieces it passes on.
constexpr ResultWords PLUGIN_RESULTS[] = {
    {0, "ok", nullptr},
    {-1, nullptr, "no state object could be created"},
};

// A status's row: the plug-in's own, or of the piece whose range holds it (the platform
// daemons', the tree's, the component library's: each piece's one table, beside its
// codes). The door framework's are read through the door library below. The ranges never
// overlap, so each code has one row.
const ResultWords* known(int status) {
  using tmv::results::findResult;
  if (const ResultWords* r = findResult(PLUGIN_RESULTS, status)) return r;
  if (const ResultWords* r = findResult(tmv::proto::DAEMON_RESULTS, status)) return r;
  if (const ResultWords* r = findResult(PTREE_RESULTS, status)) return r;
  if (const ResultWords* r = findResult(tmv::COMPONENT_RESULTS, status)) return r;
  if (status == tmv::results::PMON_TRY_AGAIN_WORDS.code) return &tmv::results::PMON_TRY_AGAIN_WORDS;
  return nullptr;
}

// The door framework's meaning, but for a busy server what the caller should do.
const char* doorMeaning(int status) {
  if (status == tmv::door::DOOR_E_BUSY) return "busy, try again";
  return tmv::door::resultText(status);
}

}  // namespace

std::string statusName(int status) {
  if (const ResultWords* k = known(status); k != nullptr && k->name != nullptr) return k->name;
  if (status == 0) return "ok";
  // A few statuses are the number of a message identifier.
  if (const char* n = tmv::log::messageName(status)) return n;
  if (const char* n = tmv::door::resultName(status)) return n;
  return "error";
}

std::string statusText(int status, const std::string& meaning) {
  std::string text = statusName(status) + " (" + std::to_string(status) + ")";
  const char* general = nullptr;
  if (const ResultWords* k = known(status))
    general = k->text;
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
