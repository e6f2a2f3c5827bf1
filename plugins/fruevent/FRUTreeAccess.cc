// The plug-in door's access table: the door framework checks each caller's role against
// it before a method is dispatched (door.h); and the words of the door's metrics.
#include "FRUTree.h"
#include "daemonproto.h"
#include "ptree.h"
#include "tmvlog.h"
#include "tmvtypes.h"

tmv::door::AccessTable FRUTree::accessTable() const {
  return tmv::proto::FRU_EVENT_ACCESS;
}

std::vector<std::span<const tmv::results::ResultWords>> FRUTree::resultTables() const {
  return {PTREE_RESULTS, tmv::COMPONENT_RESULTS, tmv::proto::DAEMON_RESULTS,
          tmv::proto::PMON_TRY_AGAIN_RESULT, tmv::log::MESSAGE_RESULTS};
}
