// A small plug-in for vexad's tests. It registers from its static initialiser; its init
// parses "/etc/vexadtest/test.conf" (under the system root) below the root and serves a
// door, "<run dir>/vexadtest_door", through which a test makes it post events on demand;
// its fini writes "<run dir>/vexadtest.fini", so a test can see that it ran, and posts
// one last event, "vexad-test-fini", whose completion writes "<run dir>/vexadtest.drained":
// it exists after vexad's exit only if vexad completed every queued event before leaving.
//
// Door method 1 (string path, int count): posts `count` events "vexad-test-event" for
// the node at `path`, each with "vexa-fru-handle" (the node), "ContainerInfo" (its
// property, when it has one) and "index" (0, 1, ...). Replies (int status, int posted).
#include <libnvpair.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door.h"
#include "doornames.h"
#include "ptree.h"

namespace {

constexpr int MAX_EVENTS_PER_CALL = 100000;

void completion(char* name, void* arg, std::size_t) {
  nvlist_free(static_cast<nvlist_t*>(arg));
  std::free(name);
}

int postFor(vexa_nodehdl_t node, int index) {
  nvlist_t* list = nullptr;
  if (nvlist_alloc(&list, NV_UNIQUE_NAME_TYPE, 0) != 0) return -1;
  std::uint32_t info = 0;
  bool hasInfo = ptree_get_propval_by_name(node, "ContainerInfo", &info, sizeof info) == 0;
  if (nvlist_add_uint64(list, "vexa-fru-handle", node) != 0 ||
      (hasInfo && nvlist_add_uint32(list, "ContainerInfo", info) != 0) ||
      nvlist_add_int32(list, "index", index) != 0) {
    nvlist_free(list);
    return -1;
  }
  char* name = strdup("vexad-test-event");
  if (name == nullptr) {
    nvlist_free(list);
    return -1;
  }
  int rc = ptree_post_event(name, list, 0, completion);
  if (rc != 0) {
    nvlist_free(list);
    std::free(name);
  }
  return rc;
}

class TestService : public DoorService {
 public:
  TestService() : DoorService(/* multiThreaded = */ true) {}
  void methodDispatch() override {
    std::string path;
    int count = 0;
    int status = 0, posted = 0;
    vexa_nodehdl_t node = 0;
    if (getMethodID() != 1 || getParam(path) != 0 || getParam(count) != 0 || count < 0 ||
        count > MAX_EVENTS_PER_CALL) {
      status = PTREE_EINVAL;
    } else if ((status = ptree_get_node_by_path(path.c_str(), &node)) == 0) {
      for (; posted < count; ++posted)
        if ((status = postFor(node, posted)) != 0) break;
    }
    setReturn(status);
    setReturn(posted);
    doorReturn();
  }
};

TestService* service = nullptr;
DoorServer* server = nullptr;

std::string runFile(const char* name) {
  return tmv::runDir() + "/" + name;
}

void writeFile(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

void testInit() {
  vexa_nodehdl_t root = 0;
  int rc = ptree_get_root(&root);
  if (rc == 0) rc = vexad_pluginutil_parse_config_file(root, "/etc/vexadtest/test.conf");
  if (rc != 0) writeFile(runFile("vexadtest.error"), "parse " + std::to_string(rc) + "\n");
  service = new TestService();
  server = new DoorServer(0);
  if (server->registerObj(service, 0) != 0 ||
      server->doorCreate(runFile("vexadtest_door").c_str(), 0) != 0)
    writeFile(runFile("vexadtest.error"), "door\n");
}

void finiCompletion(char* name, void*, std::size_t) {
  std::free(name);
  writeFile(runFile("vexadtest.drained"), "drained\n");
}

void testFini() {
  delete server;
  server = nullptr;
  delete service;
  service = nullptr;
  writeFile(runFile("vexadtest.fini"), "fini\n");
  char* name = strdup("vexad-test-fini");
  if (name != nullptr && ptree_post_event(name, nullptr, 0, finiCompletion) != 0) std::free(name);
}

char pluginName[] = "vexad-test-plugin";
vexad_plugin_reg_t registration = {VEXAD_PLUGIN_VERSION_1, 0, pluginName, testInit, testFini};

struct Registrar {
  Registrar() { vexad_plugin_register(&registration); }
} registrar;

}  // namespace
