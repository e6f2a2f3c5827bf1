#include "doornames.h"

#include <cstdlib>

namespace {

constexpr const char* DEFAULT_RUN_DIR = "/var/run/tmv";

// Never destroyed, so that a global read during another library's static destruction
// still points at live storage.
struct Names {
  std::string run;
  std::string fruEvent, pmon, sepd, ioxd, vexad, platsim;
};
Names& names() {
  static Names* n = new Names;
  return *n;
}

void apply(const std::string& dir) {
  Names& n = names();
  n.run = dir;
  // A trailing "/" would double up in every path.
  while (n.run.size() > 1 && n.run.back() == '/') n.run.pop_back();
  n.fruEvent = n.run + "/fruevent_door";
  n.pmon = n.run + "/pmon_door";
  n.sepd = n.run + "/sepd_door";
  n.ioxd = n.run + "/ioxd_door";
  n.vexad = n.run + "/vexad_door";
  n.platsim = n.run + "/platsim_door";
  FRU_EVENT_DOOR = n.fruEvent.c_str();
  PMON_DOOR = n.pmon.c_str();
  SEPD_DOOR = n.sepd.c_str();
  IOXD_DOOR = n.ioxd.c_str();
  VEXAD_DOOR = n.vexad.c_str();
  PLATSIM_DOOR = n.platsim.c_str();
}

struct InitFromEnvironment {
  InitFromEnvironment() {
    const char* env = std::getenv("TMV_RUN_DIR");
    apply(env != nullptr && *env != '\0' ? env : DEFAULT_RUN_DIR);
  }
};

}  // namespace

// Constant-initialised to the default paths, so they are valid even before this
// library's static initialisers have run.
const char* FRU_EVENT_DOOR = "/var/run/tmv/fruevent_door";
const char* PMON_DOOR = "/var/run/tmv/pmon_door";
const char* SEPD_DOOR = "/var/run/tmv/sepd_door";
const char* IOXD_DOOR = "/var/run/tmv/ioxd_door";
const char* VEXAD_DOOR = "/var/run/tmv/vexad_door";
const char* PLATSIM_DOOR = "/var/run/tmv/platsim_door";

namespace {
const InitFromEnvironment initFromEnvironment;
}  // namespace

namespace tmv {

void setRunDir(const std::string& dir) {
  apply(dir.empty() ? DEFAULT_RUN_DIR : dir);
}

std::string runDir() {
  return names().run;
}

}  // namespace tmv
