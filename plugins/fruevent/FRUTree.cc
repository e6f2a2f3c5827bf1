// FRUTree: the singleton, the door dispatch, the unit event handlers, the reset of
// "/frutree" and the start-up rebuild.
#include "FRUTree.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "CardTable.h"
#include "DoorStats.h"
#include "FRUState.h"
#include "Machine.h"
#include "Mutex.h"
#include "doornames.h"
#include "proxies.h"
#include "tmvlog.h"
#include "tmvsyslog.h"
#include "vexa.h"

FRUTree* FRUTree::_instance = nullptr;

namespace {

// Serialises the creation (and fini's destruction) of FRUTree::_instance.
pthread_mutex_t instanceMutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<unsigned> treeAllocFailures{0};
std::atomic<unsigned> threadAttrFailures{0};
std::atomic<unsigned> wakeFdFailures{0};

// One failure planted by a test seam: true (and one fewer left) while any are left.
bool takeFailure(std::atomic<unsigned>& left) {
  unsigned n = left.load();
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

// Rebuild threads alive right now, and the stop flag fini raises. A thread is counted
// before it is created, so fini cannot miss one that has not started yet.
tmv::Mutex rebuildMutex;
tmv::CondVar rebuildDone;  // liveRebuildThreads reached 0
int liveRebuildThreads GUARDED_BY(rebuildMutex) = 0;
std::atomic<bool> rebuildStop{false};
// Each rebuild thread is work in progress for the daemon (fructl settle waits for it).
constexpr char kRebuildWork[] = "tmvfruevent rebuild";

// The pause between "try again" answers, cut short by fini and by a reset. rebuildStop is
// written under retryMutex as well, so that a waiter cannot miss the wake-up.
constexpr std::chrono::seconds RETRY_PAUSE{2};
tmv::Mutex retryMutex;
tmv::CondVar retryWake;  // rebuildStop raised or a reset began
int resetsInProgress GUARDED_BY(retryMutex) = 0;

// Marks a reset in progress for its whole duration: retries give up meanwhile, so the
// reset never waits for a unit lock held by a thread that keeps asking a daemon.
struct ResetInProgress {
  ResetInProgress() {
    {
      tmv::MutexLock lock(retryMutex);
      ++resetsInProgress;
    }
    retryWake.notifyAll();
  }
  ~ResetInProgress() {
    tmv::MutexLock lock(retryMutex);
    --resetsInProgress;
  }
};

// Serialises the resets of "/frutree" (door method 0, init, the daemon watcher), so
// that the watcher's "no /frutree yet" and its own reset are one step: a reset by a
// peer either comes first (the watcher then leaves the tree alone) or after. Taken
// before any component lock (clearFRUStateMap), never while holding one.
tmv::Mutex resetMutex;

// The daemon watcher (startDaemonWatch). Touched only by the init/fini thread, except
// wakeFd, which the watcher reads.
pthread_t watcherThread;
bool watcherRunning = false;
int watcherWakeFd = -1;  // eventfd: written by stopDaemonWatch
// How long the watcher sleeps between two looks when no file event wakes it (a socket
// file appears before its server listens, and inotify may be unavailable).
constexpr int WATCH_RECHECK_MS = 500;

// Ends a rebuild thread's share in the count, on every way out of the thread.
struct RebuildThreadGuard {
  ~RebuildThreadGuard() {
    tmv::MutexLock lock(rebuildMutex);
    (void)vexad_plugin_busy(kRebuildWork, 0);
    if (--liveRebuildThreads == 0) rebuildDone.notifyAll();
  }
};

// The card tables of the slot-1 I/O boards as (typeCode, position, presNum): the
// component library's tables (CardTable.h), split into cassettes and Paroli cards, so
// that the rebuild and every other user of a board's cards agree on them.
std::vector<CardConfig_t> cardConfig(tmv::TMVComponentType_t board, bool paroli) {
  std::vector<CardConfig_t> table;
  for (const tmv::CardSlot_t& card : tmv::cardTable(board))
    if (card.paroli == paroli) table.push_back({card.typeCode, card.position, card.slot});
  return table;
}
const std::vector<CardConfig_t> hPCICassConfig = cardConfig(tmv::TYPE_HPCI, false);
const std::vector<CardConfig_t> hPCIXCassConfig = cardConfig(tmv::TYPE_HPCIX, false);
const std::vector<CardConfig_t> wPCICassConfig = cardConfig(tmv::TYPE_WPCI, false);
const std::vector<CardConfig_t> wPCIParConfig = cardConfig(tmv::TYPE_WPCI, true);

}  // namespace

void fruevent::testing::failTreeAllocations(unsigned count) {
  treeAllocFailures = count;
}

void fruevent::testing::failThreadAttrSetups(unsigned count) {
  threadAttrFailures = count;
}

void fruevent::testing::failWakeFds(unsigned count) {
  wakeFdFailures = count;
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
  tmv::MutexLock lock(retryMutex);
  rebuildStop = false;
}

void FRUTree::beginStop() {
  {
    tmv::MutexLock lock(retryMutex);
    rebuildStop = true;
  }
  retryWake.notifyAll();
  tmv::door::setClientCallsAbandoned(true);
}

void FRUTree::endStop() {
  allowRebuild();
  tmv::door::setClientCallsAbandoned(false);
}

bool FRUTree::stopping() {
  return rebuildStop;
}

bool FRUTree::waitBeforeRetry() {
  tmv::MutexLock lock(retryMutex);
  const auto deadline = tmv::CondVar::Clock::now() + RETRY_PAUSE;
  while (!rebuildStop.load() && resetsInProgress == 0)
    if (!retryWake.waitUntil(retryMutex, deadline))
      return !rebuildStop.load() && resetsInProgress == 0;
  return false;  // cut short
}

void FRUTree::waitForRebuild() {
  tmv::MutexLock lock(rebuildMutex);
  while (liveRebuildThreads != 0) rebuildDone.wait(rebuildMutex);
}

bool FRUTree::waitForRebuild(std::chrono::milliseconds limit) {
  tmv::MutexLock lock(rebuildMutex);
  const auto deadline = tmv::CondVar::Clock::now() + limit;
  while (liveRebuildThreads != 0)
    if (!rebuildDone.waitUntil(rebuildMutex, deadline)) return liveRebuildThreads == 0;
  return true;
}

void FRUTree::quiesce() {
  beginStop();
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
      // Before any lock is taken: a storm of unit operations waits here for the events
      // already posted to be completed, instead of piling them up without bound.
      vexa::awaitEventRoom();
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
      int location = tmv::LOC_NONE;
      unsigned number = 0;
      (void)getParam(location);
      (void)getParam(number);
      bool ready = false;
      int rc = MEM_ALLOC_FAILED;  // no registry: nothing can be ready
      if (fruStMgr != nullptr) {
        rc = fruStMgr->areSeepromsReady(static_cast<tmv::TMVComponentLocation_t>(location), number,
                                        ready);
      } else {
        TMV_REPORT(4, MEM_ALLOC_FAILED, "FRUStateManager");
      }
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

namespace {

// True when the unit's state says more than the tree holds: it is not waiting for an
// ancestor, yet its node was never built or is gone (a failed build of a child inserted
// by its parent). Such a state must not answer "already inserted".
bool isStale(FRUState* state) {
  if (state->isInsertPending()) return false;
  vexa_nodehdl_t node = 0;
  return !state->isBuilt() ||
         ptree_get_node_by_path(state->fruPath.c_str(), &node) == PTREE_ENODE_NOT_FOUND;
}

}  // namespace

int FRUTree::insertFRU(TMVComponent& component) {
  return runUnitHandler(component, "insertFRU for %s", [&](FRUStateManager* mgr, bool& abandon) {
    if (FRUState* known = mgr->getFRUState(component)) {
      if (!isStale(known)) {
        fruTrace("insertFRU: %s is already inserted", component.msgString().c_str());
        return 0;
      }
      mgr->discardFRUState(known);
    }
    int refusal = 0;
    FRUState* state = mgr->createFRUState(component, refusal);
    if (state == nullptr) {
      abandon = true;
      if (refusal == INVALID_ARG_RECEIVED) {
        // A module (E-cache, DIMM, mezzanine...) lives and dies with its board.
        TMV_REPORT(4, INVALID_ARG_RECEIVED, "insertFRU", component.msgString());
        return refusal;
      }
      return -1;
    }
    // What the location holds before the build, so that a failed build takes back all
    // it attached.
    const LocationMark before = markLocation(state->locPath.c_str());
    int r = state->insert();
    if (r != 0 && !state->isBuilt()) {
      // Nothing of the unit is in the tree (a reset took the tree away meanwhile, or
      // the build failed): forget it, so that the next insert builds it rather than
      // answering "already inserted" for a unit the tree does not have.
      (void)discardFRU(state->locPath.c_str(), state->fruPath.c_str(), before);
      mgr->discardFRUState(state);
    }
    return r;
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
  tmv::MutexLock serial(resetMutex);
  return resetFRUTree();
}

int FRUTree::resetFRUTree() {
  ResetInProgress resetting;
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
  if (fruStMgr == nullptr) {
    TMV_REPORT(4, MEM_ALLOC_FAILED, "FRUStateManager");
    return MEM_ALLOC_FAILED;
  }
  fruStMgr->clearFRUStateMap();
  return initFRUTree();
}

// ---- Start-up rebuild ----------------------------------------------------------------------

void FRUTree::rebuildStateMachine() {
  pthread_attr_t attr;
  int rc = takeFailure(threadAttrFailures) ? ENOMEM : pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) (void)pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // No thread can be created without its attributes: nothing is rebuilt.
    TMV_REPORT(4, PTHREAD_ATTR_FAILED, "rebuildStateMachine", rc);
    return;
  }

  auto start = [&attr](void* (*body)(void*), void* arg) {
    {
      tmv::MutexLock lock(rebuildMutex);
      ++liveRebuildThreads;
      (void)vexad_plugin_busy(kRebuildWork, 1);
    }
    pthread_t tid;
    int err = pthread_create(&tid, &attr, body, arg);
    if (err != 0) {
      tmvSyslog(LOG_ERR, "pthread_create failed, rc=%d", err);
      tmv::MutexLock lock(rebuildMutex);
      (void)vexad_plugin_busy(kRebuildWork, 0);
      if (--liveRebuildThreads == 0) rebuildDone.notifyAll();
    }
  };
  start(rebuildNonExpanders, nullptr);
  for (std::intptr_t e = 0; e < tmv::MAX_EXP_BOARDS; ++e)
    start(rebuildExpander, reinterpret_cast<void*>(e));

  (void)pthread_attr_destroy(&attr);
}

namespace {

// The common start of both rebuild threads: the snapshot of device presence. Null when
// the thread must end (fini has begun, or no presence data).
// How much less CPU a rebuild thread asks for than the daemon's other threads (a nice
// value): the rebuild is background work, and a client's call or an event on its way to a
// watcher should not queue behind nineteen threads learning the machine.
constexpr int REBUILD_NICENESS = 5;

FRUTree* startRebuildThread(Config& config) {
  // Per thread on Linux; a process that may not lower a priority simply keeps its own.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), REBUILD_NICENESS);
  // Not the name of the thread that started it (the daemon watcher's, say).
  (void)pthread_setname_np(pthread_self(), "fru-rebuild");
  if (rebuildStop) return nullptr;
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  // Fini destroys the tree object only once every rebuild thread has ended.
  FRUTree* fruTree = FRUTree::instance();
  if (fruTree == nullptr) return nullptr;
  int rc = pmon.getDevicePresData(config);
  if (rc != 0) {
    TMV_REPORT(4, FRUEVENT_GET_DEV_PRES_FAILED, rc);
    return nullptr;
  }
  return fruTree;
}

void insertCards(FRUTree* fruTree, const Config& config, int exb, tmv::TMVComponentType_t board,
                 const std::vector<CardConfig_t>& table, bool paroli) {
  for (std::size_t i = 0; i < table.size() && !rebuildStop; ++i) {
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
      insertCards(fruTree, config, e, b, hPCICassConfig, false);
      break;
    case tmv::TYPE_V2HPCIX:
    case tmv::TYPE_HPCIX:
      insertCards(fruTree, config, e, b, hPCIXCassConfig, false);
      break;
    case tmv::TYPE_WPCI:
      insertCards(fruTree, config, e, b, wPCICassConfig, false);
      insertCards(fruTree, config, e, b, wPCIParConfig, true);
      break;
    default:  // TYPE_NONE, an MCPU board or an unknown type: no cards
      break;
  }
  return nullptr;
}

bool FRUTree::rebuildStopping() {
  return rebuildStop;
}

// ---- Late start of the monitoring daemon -------------------------------------------------

namespace {

// The rebuild asks the monitoring daemon for the cards and the hardware access daemon
// for everything else: both must serve before it can learn anything.
bool daemonsServe() {
  return FRUTree::checkDoorOK(PMON_DOOR) && FRUTree::checkDoorOK(IOXD_DOOR);
}

void* watchDaemons(void*) {
  const std::string door = PMON_DOOR;
  const std::string dir = door.substr(0, door.rfind('/'));
  int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events >= 0 &&
      inotify_add_watch(events, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    close(events);
    events = -1;  // only the periodic look remains
  }
  while (!FRUTree::stopping()) {
    if (daemonsServe()) {
      FRUTree* fruTree = FRUTree::instance();
      if (fruTree == nullptr || FRUTree::stopping()) break;
      fruTree->learnIfNoTree();
      break;
    }
    pollfd fds[2] = {{watcherWakeFd, POLLIN, 0}, {events, POLLIN, 0}};
    (void)poll(fds, events >= 0 ? 2 : 1, WATCH_RECHECK_MS);
    if (fds[0].revents & POLLIN) break;  // stopDaemonWatch
    if (events >= 0 && (fds[1].revents & POLLIN)) {
      char buf[4096];
      while (read(events, buf, sizeof buf) > 0) {
      }
    }
  }
  if (events >= 0) close(events);
  return nullptr;
}

}  // namespace

void FRUTree::learnIfNoTree() {
  tmv::MutexLock serial(resetMutex);
  vexa_nodehdl_t frutree = 0;
  if (ptree_get_node_by_path("/frutree", &frutree) != PTREE_ENODE_NOT_FOUND) {
    // A peer has reset the tree (and may have inserted units) since init: what it built
    // stays. Without "/frutree" every insert failed, so nothing is lost by learning.
    fruTrace("monitoring daemon is up: \"/frutree\" exists, keeping it");
    return;
  }
  fruTrace("monitoring daemon is up: rebuilding");
  (void)resetFRUTree();
  rebuildStateMachine();
}

void FRUTree::startDaemonWatch() {
  if (watcherRunning) return;
  if (takeFailure(wakeFdFailures)) {
    watcherWakeFd = -1;
    errno = EMFILE;
  } else {
    watcherWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  if (watcherWakeFd < 0) {
    // Without it fini could not end the watcher: none is started, and the plug-in
    // waits for door events only.
    TMV_REPORT(4, EVENTFD_FAILED, "startDaemonWatch", errno);
    return;
  }
  int rc = pthread_create(&watcherThread, nullptr, watchDaemons, nullptr);
  if (rc != 0) {
    tmvSyslog(LOG_ERR, "pthread_create failed, rc=%d", rc);
    close(watcherWakeFd);
    watcherWakeFd = -1;
    return;
  }
  // Visible to an operator (top -H) and to the tests, which wait for it to end.
  (void)pthread_setname_np(watcherThread, "fru-daemonwatch");
  watcherRunning = true;
}

void FRUTree::waitForDaemonWatch() {
  if (!watcherRunning) return;
  pthread_join(watcherThread, nullptr);
  watcherRunning = false;
  close(watcherWakeFd);
  watcherWakeFd = -1;
}

void FRUTree::stopDaemonWatch() {
  if (!watcherRunning) return;
  const std::uint64_t one = 1;
  (void)!write(watcherWakeFd, &one, sizeof one);
  pthread_join(watcherThread, nullptr);
  watcherRunning = false;
  close(watcherWakeFd);
  watcherWakeFd = -1;
}
