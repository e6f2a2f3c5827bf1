// The simulated environment monitoring daemon: the presence snapshot and power states.
#include "DaemonDoors.h"
#include "daemonproto.h"

namespace platsim {

using namespace tmv::proto;

// Replies itself when a parameter cannot be read, so on false the caller must return without a
// second reply.
bool SimDoor::readComponent(unsigned& id, TMVComponent& c) {
  if (getParam(id) != 0 || getParam(c) != 0) {
    reply(D_E_ARGUMENT);
    return false;
  }
  return true;
}

void PmonDoor::methodDispatch() {
  unsigned id = 0;
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  switch (getMethodID()) {
    case PMON_GET_DEVICE_PRES_DATA: {
      if (getParam(id) != 0) return reply(D_E_ARGUMENT);
      if (id != PMON_DATA_ID) return reply(D_E_OBJECT);
      std::string snapshot;
      const int rc = state_.devicePresData(snapshot);
      // The snapshot is passed along even when rc is a fault's code, and is then empty.
      return reply(rc, snapshot);
    }
    case PMON_GET_POWER_STATE: {
      if (!readComponent(id, c)) return;
      // Checked after the parameters, so a malformed call gets D_E_ARGUMENT even if its id is
      // wrong too.
      if (id != PMON_DATA_ID) return reply(D_E_OBJECT);
      int power = 0;
      const int rc = state_.powerState(c, power);
      return reply(rc, power);
    }
    default:
      return reply(D_E_METHOD);
  }
}

}  // namespace platsim
