// The plug-in door's access table: the door framework checks each caller's role against
// it before a method is dispatched (door.h).
#include "FRUTree.h"
#include "daemonproto.h"

tmv::door::AccessTable FRUTree::accessTable() const {
  return tmv::proto::FRU_EVENT_ACCESS;
}
