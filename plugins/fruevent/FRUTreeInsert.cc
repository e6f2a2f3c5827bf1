// FRUTree: the skeleton of "/frutree" and the construction of a unit's sub-tree.
#include "FRUTree.h"
#include "tmvlog.h"

// Builds and takes down units in the property tree. initFRUTree parses the root file under the
// tree's root; it has to run before insertFRU, which finds its location by path. insertFRU parses
// a unit's file under that location, and discardFRU takes the result away again without posting an
// event.
int FRUTree::initFRUTree() {
  vexa_nodehdl_t root = 0;
  int rc = ptree_get_root(&root);
  if (rc != 0) {
    TMV_REPORT(4, GET_ROOT_FAILED, rc);
    return rc;
  }
  rc = vexad_pluginutil_parse_config_file(root, VEXAFRUTREE_CONFIGFILE);
  if (rc != 0) {
    TMV_REPORT(4, PARSE_CONFIG_FILE_FAILED, "initFRUTree", 1, rc);
    return rc;
  }
  return 0;
}

int FRUTree::insertFRU(const char* locPath, const char* fruPath, const char* configFile,
                       const unsigned containerInfo) {
  vexa_nodehdl_t loc = 0;
  int rc = ptree_get_node_by_path(locPath, &loc);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "insertFRU", 1, rc);
    return rc;
  }
  rc = vexad_pluginutil_parse_config_file(loc, configFile);
  if (rc != 0) {
    TMV_REPORT(4, PARSE_CONFIG_FILE_FAILED, "insertFRU", 1, rc);
    return rc;
  }
  const int inserted = 1;
  rc = ptree_update_propval_by_name(loc, "STATE", &inserted, 4);
  if (rc != 0) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "insertFRU", 1, rc);
    return rc;
  }
  // The unit's node can be looked up only now, because parsing configFile under the location is
  // what creates it.
  vexa_nodehdl_t fru = 0;
  rc = ptree_get_node_by_path(fruPath, &fru);
  if (rc != 0) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "insertFRU", 2, rc);
    return rc;
  }
  const unsigned info = containerInfo;
  rc = ptree_update_propval_by_name(fru, "ContainerInfo", &info, 4);
  if (rc != 0) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "insertFRU", 2, rc);
    return rc;
  }
  return 0;
}

int FRUTree::discardFRU(const char* locPath, const char* fruPath) {
  vexa_nodehdl_t fru = 0;
  int rc = ptree_get_node_by_path(fruPath, &fru);
  // A missing unit node is not an error, so a half-built sub-tree can be discarded too.
  if (rc == 0) {
    rc = ptree_delete_node(fru);
    if (rc == 0) rc = ptree_destroy_node(fru);
    if (rc != 0) {
      TMV_REPORT(4, DELETE_NODE_FAILED, "discardFRU", 1, rc);
      return rc;
    }
  }
  vexa_nodehdl_t loc = 0;
  if (ptree_get_node_by_path(locPath, &loc) != 0) return 0;
  const int empty = 0;
  rc = ptree_update_propval_by_name(loc, "STATE", &empty, 4);
  // A location without a STATE property has nothing to reset, so that one error counts as success.
  if (rc != 0 && rc != PTREE_EPROP_NOT_FOUND) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "discardFRU", 1, rc);
    return rc;
  }
  return 0;
}
