// FRUTree: the singleton, the door dispatch, the unit event handlers, the reset of
// "/frutree" and the start-up rebuild.
#include "FRUTree.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "FRUState.h"
#include "doornames.h"
#include "proxies.h"
#include "tmvlog.h"
#include "tmvsyslog.h"

FRUTree* FRUTree::_instance = nullptr;

namespace {

// Serialises the creation (and fini's destruction) of FRUTree::_instance.
pthread_mutex_t instanceMutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<unsigned> treeAllocFailures{0};

// Rebuild threads alive right now, and the stop flag fini raises. A thread is counted
// before it is created, so fini cannot miss one that has not started yet.
std::mutex rebuildMutex;
std::condition_variable rebuildDone;
int liveRebuildThreads = 0;  // guarded by rebuildMutex
std::atomic<bool> rebuildStop{false};

// Ends a rebuild thread's share in the count, on every way out of the thread.
struct RebuildThreadGuard {
  ~RebuildThreadGuard() {
    std::lock_guard<std::mutex> lock(rebuildMutex);
    if (--liveRebuildThreads == 0) rebuildDone.notify_all();
  }
};

// The card tables of the slot-1 I/O boards: (typeCode, position, presNum).
const CardConfig_t hPCICassConfig[tmv::HP_CARDS_PERPCI] = {
    {33, 0, 0}, {33, 1, 2}, {34, 0, 1}, {34, 1, 3}};
const CardConfig_t hPCIXCassConfig[tmv::HP_CARDS_PERPCI] = {
    {33, 0, 0}, {33, 1, 2}, {34, 0, 1}, {33, 2, 3}};
const CardConfig_t wPCICassConfig[tmv::HP_CARDS_PERWPCI] = {{33, 0, 0}, {34, 0, 1}};
const CardConfig_t wPCIParConfig[tmv::PAROLI_CARDS_PERWPCI] = {{36, 0, 0}, {36, 1, 1}};

}  // namespace

void fruevent::testing::failTreeAllocations(unsigned count) {
  treeAllocFailures = count;
}

void fruTrace(const char* fmt, ...) {
  if (!FRUTree::debugOn()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = tmv::log::vformat(fmt, ap);
  va_end(ap);
  tmvSyslog(LOG_ERR, "%s", text.c_str());
}

void fruAssertFailed(const char* text, const char* file, int line) {
  tmvSyslog(LOG_ERR, "assertion failed: %s (%s:%d)", text, file, line);
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, text);
  std::abort();
}

// ---- The singleton ------------------------------------------------------------------------

FRUTree::FRUTree() : DoorService(true), fruEventDebug(false) {}

FRUTree::~FRUTree() = default;

FRUTree* FRUTree::instance() {
  pthread_mutex_lock(&instanceMutex);
  if (_instance == nullptr) {
    if (treeAllocFailures.load() > 0) {
      --treeAllocFailures;
    } else {
      _instance = new (std::nothrow) FRUTree();
    }
    if (_instance == nullptr) tmvSyslog(LOG_ERR, "Instantiate frutree object failed");
  }
  FRUTree* tree = _instance;
  pthread_mutex_unlock(&instanceMutex);
  return tree;
}

void FRUTree::destroyInstance() {
  pthread_mutex_lock(&instanceMutex);
  FRUTree* tree = _instance;
  _instance = nullptr;
  pthread_mutex_unlock(&instanceMutex);
  delete tree;
}

bool FRUTree::debugOn() {
  pthread_mutex_lock(&instanceMutex);
  bool on = _instance != nullptr && _instance->fruEventDebug;
  pthread_mutex_unlock(&instanceMutex);
  return on;
}

void FRUTree::allowRebuild() {
  rebuildStop = false;
}

void FRUTree::waitForRebuild() {
  std::unique_lock<std::mutex> lock(rebuildMutex);
  rebuildDone.wait(lock, [] { return liveRebuildThreads == 0; });
}

void FRUTree::quiesce() {
  rebuildStop = true;
  waitForRebuild();
  // Completions may finish a power-on (which reaches the tree object for its traces);
  // with the door and the rebuild stopped no new event can be posted meanwhile.
  waitForPostedEvents();
}

// ---- Door dispatch ------------------------------------------------------------------------

void FRUTree::methodDispatch() {
  unsigned id = getMethodID();
  if (id > 5) return;  // no reply: the framework releases the caller with an error

  switch (id) {
    case 0:
      setReturn(destroyFRUTree());
      break;
    case 1:
    case 2:
    case 3:
    case 4: {
      // A parameter that cannot be read leaves the placeholder, whose location has no
      // component lock: the handler then answers the lock's error.
      TMVComponent component(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
      (void)getParam(component);
      int rc = 0;
      if (id == 1) rc = insertFRU(component);
      if (id == 2) rc = removeFRU(component);
      if (id == 3) rc = poweronFRU(component);
      if (id == 4) rc = poweroffFRU(component);
      setReturn(rc);
      break;
    }
    case 5: {
      FRUStateManager* fruStMgr = FRUStateManager::instance();
      FRU_ASSERT(fruStMgr != NULL);
      int location = tmv::LOC_NONE;
      unsigned number = 0;
      (void)getParam(location);
      (void)getParam(number);
      bool ready = false;
      int rc = fruStMgr->areSeepromsReady(static_cast<tmv::TMVComponentLocation_t>(location),
                                          number, ready);
      setReturn(ready ? 1u : 0u);
      setReturn(rc);
      break;
    }
  }
  doorReturn();
}

// ---- Unit event handlers ----------------------------------------------------------------
//
// The frame shared by the four handlers: registry, trace, component lock, the handler's
// own step, unlock; the step's code wins over the unlock's.

namespace {

template <class Step>
int runUnitHandler(TMVComponent& component, const char* trace, Step step) {
  FRUStateManager* fruStMgr = FRUStateManager::instance();
  if (fruStMgr == nullptr) {
    TMV_REPORT(4, MEM_ALLOC_FAILED, "FRUStateManager");
    return MEM_ALLOC_FAILED;
  }
  fruTrace(trace, component.msgString().c_str());
  int rc = fruStMgr->lockFRUState(component);
  if (rc != 0) return rc;
  bool abandon = false;
  int r = step(fruStMgr, abandon);
  if (abandon) {
    (void)fruStMgr->unlockFRUState(component);
    return r;
  }
  int u = fruStMgr->unlockFRUState(component);
  return r != 0 ? r : u;
}

}  // namespace

int FRUTree::insertFRU(TMVComponent& component) {
  return runUnitHandler(component, "insertFRU for %s", [&](FRUStateManager* mgr, bool& abandon) {
    if (mgr->getFRUState(component) != nullptr) {
      fruTrace("insertFRU: %s is already inserted", component.msgString().c_str());
      return 0;
    }
    FRUState* state = mgr->createFRUState(component);
    if (state == nullptr) {
      abandon = true;
      return -1;
    }
    return state->insert();
  });
}

int FRUTree::removeFRU(TMVComponent& component) {
  return runUnitHandler(component, "removeFRU for %s", [&](FRUStateManager* mgr, bool&) {
    mgr->removeFRUState(component);
    return 0;
  });
}

int FRUTree::poweronFRU(TMVComponent& component) {
  return runUnitHandler(component, "poweronFRU for %s", [&](FRUStateManager* mgr, bool&) {
    FRUState* state = mgr->getFRUState(component);
    if (state != nullptr && state->isPowerOff()) return state->powerOn();
    return 0;
  });
}

int FRUTree::poweroffFRU(TMVComponent& component) {
  return runUnitHandler(component, "poweroffFRU for %s", [&](FRUStateManager* mgr, bool&) {
    FRUState* state = mgr->getFRUState(component);
    if (state != nullptr && !state->isPowerOff()) return state->powerOff();
    return 0;
  });
}

// ---- Reset ------------------------------------------------------------------------------

int FRUTree::destroyFRUTree() {
  vexa_nodehdl_t frutree = 0;
  int rc = ptree_get_node_by_path("/frutree", &frutree);
  if (rc != 0 && rc != PTREE_ENODE_NOT_FOUND) {
    TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, "destroyFRUTree", 1, rc);
    return rc;
  }
  if (rc == 0) {
    vexa_nodehdl_t root = 0;
    rc = ptree_get_root(&root);
    if (rc != 0) {
      TMV_REPORT(4, GET_ROOT_FAILED, rc);
      return rc;
    }
    rc = ptree_delete_node(frutree);
    if (rc != 0) {
      TMV_REPORT(4, DELETE_NODE_FAILED, "destroyFRUTree", 1, rc);
      return rc;
    }
    char name[] = "vexa-fru-removed";
    rc = postVEXAEvent(name, root, 0, frutree);
    if (rc != 0) {
      TMV_REPORT(4, POST_VEXA_EVENT_FAILED, "destroyFRUTree", 1, rc);
      // No completion will run for it and nobody else holds its handle.
      (void)ptree_destroy_node(frutree);
      return rc;
    }
  }
  FRUStateManager* fruStMgr = FRUStateManager::instance();
  FRU_ASSERT(fruStMgr != NULL);
  fruStMgr->clearFRUStateMap();
  return initFRUTree();
}

// ---- Start-up rebuild ----------------------------------------------------------------------

void FRUTree::rebuildStateMachine() {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  FRU_ASSERT(rc == 0);
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  FRU_ASSERT(rc == 0);

  auto start = [&attr](void* (*body)(void*), void* arg) {
    {
      std::lock_guard<std::mutex> lock(rebuildMutex);
      ++liveRebuildThreads;
    }
    pthread_t tid;
    int err = pthread_create(&tid, &attr, body, arg);
    if (err != 0) {
      tmvSyslog(LOG_ERR, "pthread_create failed, rc=%d", err);
      std::lock_guard<std::mutex> lock(rebuildMutex);
      if (--liveRebuildThreads == 0) rebuildDone.notify_all();
    }
  };
  start(rebuildNonExpanders, nullptr);
  for (std::intptr_t e = 0; e < tmv::MAX_EXP_BOARDS; ++e)
    start(rebuildExpander, reinterpret_cast<void*>(e));

  rc = pthread_attr_destroy(&attr);
  FRU_ASSERT(rc == 0);
}

namespace {

// The common start of both rebuild threads: the snapshot of device presence. Null when
// the thread must end (fini has begun, or no presence data).
FRUTree* startRebuildThread(Config& config) {
  if (rebuildStop) return nullptr;
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  FRUTree* fruTree = FRUTree::instance();
  FRU_ASSERT(fruTree != NULL);
  int rc = pmon.getDevicePresData(config);
  if (rc != 0) {
    TMV_REPORT(4, FRUEVENT_GET_DEV_PRES_FAILED, rc);
    return nullptr;
  }
  return fruTree;
}

void insertCards(FRUTree* fruTree, const Config& config, int exb, tmv::TMVComponentType_t board,
                 const CardConfig_t* table, int entries, bool paroli) {
  for (int i = 0; i < entries && !rebuildStop; ++i) {
    TMVComponent card(tmv::LOC_SLOT1, exb, table[i].typeCode);
    card.unitIndex = table[i].position;
    card.parentType = board;
    int present = paroli ? config.getParoliCardPresence(exb, table[i].presNum)
                         : config.getHPCassettePresence(exb, table[i].presNum);
    if (present == 0) (void)fruTree->insertFRU(card);
  }
}

}  // namespace

void* rebuildNonExpanders(void*) {
  RebuildThreadGuard guard;
  Config config;
  FRUTree* fruTree = startRebuildThread(config);
  if (fruTree == nullptr) return nullptr;

  for (int n = 0; n < tmv::MAX_FAN_TRAYS; ++n) fruTree->checkAndInsert(tmv::LOC_FT, n);
  for (int n = 0; n < tmv::MAX_POWER_SUPPLIES; ++n) fruTree->checkAndInsert(tmv::LOC_PS, n);
  for (int n = 0; n < tmv::MAX_CSBS; ++n) {
    if (fruTree->checkAndInsert(tmv::LOC_CSB, n) != tmv::TYPE_NONE) {
      fruTree->checkAndInsert(tmv::LOC_SC, n);
      fruTree->checkAndInsert(tmv::LOC_SCPER, n);
    }
  }
  return nullptr;
}

void* rebuildExpander(void* arg) {
  RebuildThreadGuard guard;
  const int e = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  Config config;
  FRUTree* fruTree = startRebuildThread(config);
  if (fruTree == nullptr) return nullptr;

  if (fruTree->checkAndInsert(tmv::LOC_EXB, e) == tmv::TYPE_NONE) return nullptr;
  (void)fruTree->checkAndInsert(tmv::LOC_SLOT0, e);
  tmv::TMVComponentType_t b = fruTree->checkAndInsert(tmv::LOC_SLOT1, e);
  switch (b) {
    case tmv::TYPE_HPCI:
      insertCards(fruTree, config, e, b, hPCICassConfig, tmv::HP_CARDS_PERPCI, false);
      break;
    case tmv::TYPE_V2HPCIX:
    case tmv::TYPE_HPCIX:
      insertCards(fruTree, config, e, b, hPCIXCassConfig, tmv::HP_CARDS_PERPCI, false);
      break;
    case tmv::TYPE_WPCI:
      insertCards(fruTree, config, e, b, wPCICassConfig, tmv::HP_CARDS_PERWPCI, false);
      insertCards(fruTree, config, e, b, wPCIParConfig, tmv::PAROLI_CARDS_PERWPCI, true);
      break;
    default:  // TYPE_NONE, an MCPU board or an unknown type: no cards
      break;
  }
  return nullptr;
}

bool FRUTree::rebuildStopping() {
  return rebuildStop;
}
