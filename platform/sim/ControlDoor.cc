// The simulator's control door (`fructl sim`): hot-plug, the state, and faults.
#include "DaemonDoors.h"
#include "HotPlug.h"
#include "daemonproto.h"

namespace platsim {

using namespace tmv::proto;

void ControlDoor::methodDispatch() {
  const unsigned method = getMethodID();
  unsigned id = 0;
  TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  switch (method) {
    case SIM_INSERT:
    case SIM_REMOVE:
    case SIM_POWER_ON:
    case SIM_POWER_OFF: {
      if (!readComponent(id, c)) return;
      int pluginStatus = 0;
      const int rc = hotPlug(state_, method, c, pluginStatus);
      setReturn(rc);
      setReturn(pluginStatus);
      return doorReturn();
    }
    case SIM_SHOW:
      return reply(0, state_.json());
    case SIM_FAULT: {
      Fault f;
      int op = 0;
      unsigned any = 0;
      if (getParam(id) != 0 || getParam(op) != 0 || getParam(any) != 0 || getParam(f.unit) != 0 ||
          getParam(f.code) != 0 || getParam(f.tryAgain) != 0 || getParam(f.delayMs) != 0 ||
          op < 0 || op >= OP_COUNT || any > 1)
        return reply(D_E_ARGUMENT);
      f.op = static_cast<Op>(op);
      f.anyUnit = any == 1;
      return reply(state_.inject(f));
    }
    case SIM_CLEAR_FAULTS:
      state_.faults().clear();
      return reply(0);
    default:
      return reply(D_E_METHOD);
  }
}

}  // namespace platsim
