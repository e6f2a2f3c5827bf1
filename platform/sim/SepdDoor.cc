// The simulated SEEPROM access daemon: board types, and purges of what it holds about a
// container.
#include "DaemonDoors.h"
#include "daemonproto.h"

namespace platsim {

using namespace tmv::proto;

void SepdDoor::methodDispatch() {
  unsigned id = 0;
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  switch (getMethodID()) {
    case SEPD_GET_BOARD_TYPE: {
      if (!readComponent(id, c)) return;
      if (id != SEPD_FRU_DATA_ID) return reply(D_E_OBJECT);
      int type = 0;
      const int rc = state_.boardType(c, type);
      return reply(rc, type);
    }
    case SEPD_PURGE_SEEPROM_INFO: {
      unsigned info = 0;
      if (getParam(id) != 0 || getParam(info) != 0) return reply(D_E_ARGUMENT);
      if (id != SEPD_FRU_CONTAINER_ID) return reply(D_E_OBJECT);
      return reply(state_.purge(info));
    }
    default:
      return reply(D_E_METHOD);
  }
}

}  // namespace platsim
