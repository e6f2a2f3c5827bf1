// A small plug-in for tests of the plug-in host (and of vexad end to end). It registers
// from a static initialiser; its init parses one configuration file and its fini leaves
// a marker, both steered by environment variables:
//   TESTPLUGIN_NAME         registration name, read when the library loads
//                           (default "tree_testplugin")
//   TESTPLUGIN_CONF         file that init parses (nothing parsed when unset)
//   TESTPLUGIN_PARENT       path of the node to parse it under (default "/")
//   TESTPLUGIN_INIT_MARKER  file init writes "<result code>\n" to (when set)
//   TESTPLUGIN_FINI_MARKER  file fini writes "fini\n" to (when set)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ptree.h"

namespace {

char gName[256] = "tree_testplugin";

void writeMarker(const char* var, const char* text) {
  const char* path = std::getenv(var);
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

void testPluginInit() {
  int rc = 0;
  if (const char* conf = std::getenv("TESTPLUGIN_CONF")) {
    const char* parent = std::getenv("TESTPLUGIN_PARENT");
    vexa_nodehdl_t node = 0;
    rc = ptree_get_node_by_path(parent && *parent ? parent : "/", &node);
    if (rc == PTREE_SUCCESS) rc = vexad_pluginutil_parse_config_file(node, conf);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%d\n", rc);
  writeMarker("TESTPLUGIN_INIT_MARKER", text);
}

void testPluginFini() {
  writeMarker("TESTPLUGIN_FINI_MARKER", "fini\n");
}

vexad_plugin_reg_t gReg = {VEXAD_PLUGIN_VERSION_1, 0, gName, testPluginInit, testPluginFini};

struct Registrar {
  Registrar() {
    if (const char* n = std::getenv("TESTPLUGIN_NAME"); n && *n) {
      std::strncpy(gName, n, sizeof gName - 1);
      gName[sizeof gName - 1] = '\0';
    }
    vexad_plugin_register(&gReg);
  }
} gRegistrar;

}  // namespace
