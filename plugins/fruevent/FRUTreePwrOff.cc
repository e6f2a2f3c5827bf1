// FRUTree: a unit's power-off property.
#include "FRUTree.h"
#include "tmvlog.h"

int FRUTree::poweroffFRU(const char* locPath, const char* fruPath) {
  vexa_nodehdl_t fru = 0;
  int rc = ptree_get_node_by_path(fruPath, &fru);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "poweroffFRU", 1, rc);
    return rc;
  }
  // The location must still exist; its handle is not needed.
  vexa_nodehdl_t loc = 0;
  rc = ptree_get_node_by_path(locPath, &loc);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "poweroffFRU", 2, rc);
    return rc;
  }
  const int off = tmv::FRU_STATE_OFF;
  rc = ptree_update_propval_by_name(fru, "STATE", &off, 4);
  if (rc != 0) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "poweroffFRU", 1, rc);
    return rc;
  }
  return 0;
}
