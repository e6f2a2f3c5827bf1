// The simulated hardware access daemon: presence and component types (object
// DEV_PRESENT_ID), and the SEEPROM reads of each board's registers (one object per board).
#include "DaemonDoors.h"
#include "daemonproto.h"

namespace platsim {

using namespace tmv::proto;

void IoxdDoor::methodDispatch() {
  const unsigned method = getMethodID();
  unsigned id = 0;
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  switch (method) {
    case IOXD_GET_DEV_PRESENCE:
    case IOXD_GET_COMPONENT_TYPE: {
      if (!readComponent(id, c)) return;
      // Tested after the parameters, so a malformed request gets readComponent's error even when
      // its object id is wrong too.
      if (id != DEV_PRESENT_ID) return reply(D_E_OBJECT);
      if (method == IOXD_GET_DEV_PRESENCE) {
        bool present = false;
        const int rc = state_.presence(c, present);
        // Presence travels as an unsigned 0 or 1, and reply leaves it out when rc is non-zero.
        return reply(rc, present ? 1u : 0u);
      }
      int type = 0;
      const int rc = state_.componentType(c, type);
      return reply(rc, type);
    }
    case IOXD_READ_LOCAL_SEEPROM:
    case IOXD_READ_DIMM_SEEPROM:
    case IOXD_READ_MCAT_SEEPROM: {
      int number = 0, len = 0;
      unsigned offset = 0;
      // The three reads take the same parameters. Here id is not compared with a constant: it
      // selects the board, and readSeeprom receives it together with the number, offset and length
      // as they came.
      if (getParam(id) != 0 || getParam(number) != 0 || getParam(offset) != 0 || getParam(len) != 0)
        return reply(D_E_ARGUMENT);
      // The last branch can only be the Mcat read, because the case labels admit just these three
      // methods.
      const Op op = method == IOXD_READ_LOCAL_SEEPROM  ? Op::ReadLocalSeeprom
                    : method == IOXD_READ_DIMM_SEEPROM ? Op::ReadDIMMSeeprom
                                                       : Op::ReadMcatSeeprom;
      std::string bytes;
      const int rc = state_.readSeeprom(op, id, number, offset, len, bytes);
      return reply(rc, bytes);
    }
    default:
      return reply(D_E_METHOD);
  }
}

}  // namespace platsim
