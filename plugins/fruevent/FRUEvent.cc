// The plug-in's registration with the tree daemon, and its init and fini entries.
#include <atomic>
#include <cstdlib>
#include <new>

#include "FRUTree.h"
#include "door.h"
#include "doornames.h"
#include "proxies.h"
#include "ptree.h"
#include "tmvsyslog.h"

namespace {

// Registration record and its name: static storage, alive as long as the library.
char pluginName[] = "KRLQ_tmvfruevent";
vexad_plugin_reg_t fruevent_reg_info;

// Set by init, cleared by fini; only the daemon's init/fini thread touches them.
DoorServer* server = nullptr;
FRUTree* fruTree = nullptr;

std::atomic<unsigned> serverAllocFailures{0};

bool debugRequested() {
  return std::getenv("FRUEVENT_DEBUG") != nullptr;
}

// The library's load-time initialiser registers the plug-in.
struct Registrar {
  Registrar() { FRUEventPluginRegistration(); }
} registrar;

}  // namespace

void fruevent::testing::failServerAllocations(unsigned count) {
  serverAllocFailures = count;
}

void FRUEventPluginRegistration(void) {
  if (debugRequested()) tmvSyslog(LOG_ERR, "inside FRUEventPluginRegistration");
  fruevent_reg_info.version = VEXAD_PLUGIN_VERSION_1;
  fruevent_reg_info.critical = 0;
  fruevent_reg_info.name = pluginName;
  fruevent_reg_info.plugin_init = FRUEventPluginInit;
  fruevent_reg_info.plugin_fini = FRUEventPluginFini;
  int rc = vexad_plugin_register(&fruevent_reg_info);
  if (rc != 0) tmvSyslog(LOG_ERR, "failed in FRUEventPluginRegistration, retval is %d", rc);
}

void FRUEventPluginInit(void) {
  // A previous fini gave up on waits and outgoing calls; this run makes them again.
  FRUTree::endStop();
  // Kept for the whole of init; no operation is called on it.
  FRUContainerProxy sepd(1, SEPD_DOOR);
  if (debugRequested()) tmvSyslog(LOG_ERR, "Inside FRUEventPluginInit");

  if (serverAllocFailures.load() > 0) {
    --serverAllocFailures;
    server = nullptr;
  } else {
    server = new (std::nothrow) DoorServer(1);
  }
  if (server == nullptr) {
    tmvSyslog(LOG_ERR, "Instantiate server object failed");
    return;
  }
  fruTree = FRUTree::instance();
  if (fruTree == nullptr) return;

  fruTree->fruEventDebug = debugRequested();
  (void)server->registerObj(fruTree, 0);
  (void)server->doorCreate(FRU_EVENT_DOOR, 0);
  fruTrace("Finished FRUEventPluginInit");

  if (FRUTree::checkDoorOK(PMON_DOOR)) {
    (void)fruTree->destroyFRUTree();
    fruTree->rebuildStateMachine();
  } else {
    // Started before the platform's daemons: learn the machine once they serve.
    FRUTree::startDaemonWatch();
  }
}

// Order matters: first every wait on a daemon is cut short (retries give up, outgoing
// calls are abandoned), so that what follows ends promptly whatever the daemons do; then
// the daemon watcher ends, the door stops (no call in progress or able to start), the
// rebuild threads and the events the plug-in posted are waited for, and only then the
// tree object goes; the server is destroyed last.
void FRUEventPluginFini(void) {
  fruTrace("FRUEventPluginFini has been called");
  FRUTree::beginStop();
  FRUTree::stopDaemonWatch();
  if (server != nullptr) server->shutdown();
  FRUTree::quiesce();
  FRUTree::destroyInstance();
  fruTree = nullptr;
  delete server;
  server = nullptr;
}
