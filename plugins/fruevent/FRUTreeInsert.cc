// FRUTree: the skeleton of "/frutree" and the construction of a unit's sub-tree.
#include <set>

#include "FRUTree.h"
#include "tmvlog.h"
#include "vexa.h"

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
  const int inserted = tmv::LOCATION_STATE_OCCUPIED;
  rc = ptree_update_propval_by_name(loc, "STATE", &inserted, 4);
  if (rc != 0) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "insertFRU", 1, rc);
    return rc;
  }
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

FRUTree::LocationMark FRUTree::markLocation(const char* locPath) {
  LocationMark mark;
  vexa::NodeView view;
  if (vexa::snapshot(locPath, view, /* depth = */ 1) != 0) return mark;
  mark.location = view.handle;
  for (const vexa::NodeView& child : view.children) mark.children.push_back(child.handle);
  return mark;
}

namespace {

int discardNode(vexa_nodehdl_t node) {
  int rc = ptree_delete_node(node);
  if (rc == 0) rc = ptree_destroy_node(node);
  if (rc != 0) TMV_REPORT(4, DELETE_NODE_FAILED, "discardFRU", 1, rc);
  return rc;
}

}  // namespace

int FRUTree::discardFRU(const char* locPath, const char* fruPath, const LocationMark& before) {
  // A file whose node has another name than the unit's FRU path still attached it, and
  // the next build of the unit would fail on the names it holds. Only the holder of the
  // unit's component lock builds below this location, so every new child is this
  // build's, as long as the location is the node the mark was taken of.
  const LocationMark now = markLocation(locPath);
  if (now.location != 0 && now.location == before.location) {
    const std::set<vexa_nodehdl_t> kept(before.children.begin(), before.children.end());
    for (vexa_nodehdl_t child : now.children) {
      if (kept.count(child) != 0) continue;
      int rc = discardNode(child);
      if (rc != 0) return rc;
    }
  }
  vexa_nodehdl_t fru = 0;
  if (ptree_get_node_by_path(fruPath, &fru) == 0) {
    int rc = discardNode(fru);
    if (rc != 0) return rc;
  }
  vexa_nodehdl_t loc = 0;
  if (ptree_get_node_by_path(locPath, &loc) != 0) return 0;
  const int empty = tmv::LOCATION_STATE_EMPTY;
  int rc = ptree_update_propval_by_name(loc, "STATE", &empty, 4);
  if (rc != 0 && rc != PTREE_EPROP_NOT_FOUND) {
    TMV_REPORT(4, UPDATE_PROPVAL_BY_NAME_FAILED, "discardFRU", 1, rc);
    return rc;
  }
  return 0;
}
