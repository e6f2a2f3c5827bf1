// Door-name globals. Each names a door file in the run directory: the run directory is
// TMV_RUN_DIR when set, else /var/run/tmv, fixed when the library is loaded; setRunDir
// moves it (programs' --run-dir, tests) and updates every global.
#pragma once

#include <string>

extern const char* FRU_EVENT_DOOR;  // the FRU event plug-in's door   ("<run>/fruevent_door")
extern const char* PMON_DOOR;       // environment monitoring daemon  ("<run>/pmon_door")
extern const char* SEPD_DOOR;       // SEEPROM access daemon           ("<run>/sepd_door")
extern const char* IOXD_DOOR;       // hardware access daemon          ("<run>/ioxd_door")
extern const char* VEXAD_DOOR;      // the tree daemon's client door   ("<run>/vexad_door")
extern const char* PLATSIM_DOOR;    // the simulator's control door    ("<run>/platsim_door")

namespace tmv {
// REQUIRES: no other thread is reading the globals (call at start-up or between tests).
void setRunDir(const std::string& dir);
std::string runDir();
}  // namespace tmv
