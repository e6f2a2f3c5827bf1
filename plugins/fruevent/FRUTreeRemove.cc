// FRUTree: removal of a unit's sub-tree.
#include "FRUTree.h"
#include "doornames.h"
#include "proxies.h"
#include "tmvlog.h"

int FRUTree::removeFRU(const char* locPath, const char* fruPath) {
  // Lives on the stack: released on every way out.
  FRUContainerProxy sepd(1, SEPD_DOOR);

  vexa_nodehdl_t loc = 0;
  int rc = ptree_get_node_by_path(locPath, &loc);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "removeFRU", 1, rc);
    return rc;
  }
  vexa_nodehdl_t fru = 0;
  rc = ptree_get_node_by_path(fruPath, &fru);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "removeFRU", 2, rc);
    return rc;
  }
  // Read before the node is detached: it names the container whose SEEPROM data goes.
  unsigned info = 0;
  rc = ptree_get_propval_by_name(fru, "ContainerInfo", &info, 4);
  if (rc != 0) {
    TMV_REPORT(4, GET_PROPVAL_BY_NAME_FAILED, "removeFRU", 1, rc);
    return rc;
  }
  rc = ptree_delete_node(fru);
  if (rc != 0) {
    TMV_REPORT(4, DELETE_NODE_FAILED, "removeFRU", 1, rc);
    return rc;
  }
  char name[] = "vexa-fru-removed";
  rc = postVEXAEvent(name, loc, 0, fru);
  if (rc != 0) {
    TMV_REPORT(4, POST_VEXA_EVENT_FAILED, "removeFRU", 1, rc);
    // No completion will destroy the detached node, and nobody else holds its handle.
    (void)ptree_destroy_node(fru);
    return rc;
  }
  rc = sepd.purgeSeepromInfo(info);
  if (rc != 0) {
    TMV_REPORT(4, SEPD_FAILURE, "removeFRU", rc);
    return rc;
  }
  const int empty = tmv::LOCATION_STATE_EMPTY;
  rc = ptree_update_propval_by_name(loc, "STATE", &empty, 4);
  if (rc != 0) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "removeFRU", 1, rc);
    return rc;
  }
  return 0;
}
