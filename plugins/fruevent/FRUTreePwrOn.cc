// FRUTree: a unit's power-on property and its announcement.
#include "FRUTree.h"
#include "tmvlog.h"

// STATE is written before the event is posted, so the event goes out only for a unit already
// marked as powered. If the location lookup or the post then fails, its code is returned and STATE
// keeps the powered value.
int FRUTree::poweronFRU(const char* locPath, const char* fruPath) {
  vexa_nodehdl_t fru = 0;
  int rc = ptree_get_node_by_path(fruPath, &fru);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "poweronFRU", 1, rc);
    return rc;
  }
  const int on = tmv::FRU_STATE_POWERED;
  rc = ptree_update_propval_by_name(fru, "STATE", &on, 4);
  if (rc != 0) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "poweronFRU", 1, rc);
    return rc;
  }
  vexa_nodehdl_t loc = 0;
  rc = ptree_get_node_by_path(locPath, &loc);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "poweronFRU", 2, rc);
    return rc;
  }
  char name[] = "vexa-fru-added";
  rc = postVEXAEvent(name, loc, 0, fru);
  if (rc != 0) {
    TMV_REPORT(4, POST_VEXA_EVENT_FAILED, "poweronFRU", 1, rc);
    return rc;
  }
  return 0;
}

// Posts the same event as poweronFRU but leaves STATE alone. Both nodes are resolved first, so a
// missing one posts nothing; the report's number tells which, 1 for the unit, 2 for the location.
int FRUTree::addFRU(const char* locPath, const char* fruPath) {
  vexa_nodehdl_t fru = 0;
  int rc = ptree_get_node_by_path(fruPath, &fru);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "addFRU", 1, rc);
    return rc;
  }
  vexa_nodehdl_t loc = 0;
  rc = ptree_get_node_by_path(locPath, &loc);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "addFRU", 2, rc);
    return rc;
  }
  char name[] = "vexa-fru-added";
  rc = postVEXAEvent(name, loc, 0, fru);
  if (rc != 0) {
    TMV_REPORT(4, POST_VEXA_EVENT_FAILED, "addFRU", 1, rc);
    return rc;
  }
  return 0;
}
