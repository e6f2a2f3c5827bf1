// TMVComponent::initTMVComponentType lives with the proxies because it is a call to the
// hardware access daemon; the rest of TMVComponent is in the component library.
#include "ReplyCheck.h"
#include "TMVComponent.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"

int TMVComponent::initTMVComponentType() {
  tmv::door::DoorClient door(IOXD_DOOR != nullptr ? IOXD_DOOR : "");
  std::vector<tmv::door::Value> results;
  int rc =
      door.call(tmv::proto::IOXD_GET_COMPONENT_TYPE, {tmv::proto::DEV_PRESENT_ID, *this}, results);
  if ((rc = tmv::proxy::replyStatus(rc, results, 2)) != 0) return rc;
  const auto* type = tmv::proxy::resultAs<std::int32_t>(results, 1);
  if (type == nullptr) return tmv::door::DOOR_E_TYPE;
  typeCode = *type;
  return 0;
}
