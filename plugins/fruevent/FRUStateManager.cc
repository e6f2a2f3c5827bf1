// The FRU state registry: singleton, component locks, factory, lookups and removal.

#include <new>

#include "ContainerNum.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "Machine.h"
#include "doornames.h"
#include "proxies.h"
#include "tmvlog.h"

std::atomic<FRUStateManager*> FRUStateManager::_instance{nullptr};
pthread_mutex_t FRUStateManager::instanceMutex = PTHREAD_MUTEX_INITIALIZER;

FRUStateManager* FRUStateManager::instance() {
  FRUStateManager* fruStMgr = _instance.load(std::memory_order_acquire);
  if (fruStMgr != nullptr) return fruStMgr;
  lockMutex(&instanceMutex);
  fruStMgr = _instance.load(std::memory_order_relaxed);
  if (fruStMgr == nullptr) {
    fruStMgr = new (std::nothrow) FRUStateManager();
    _instance.store(fruStMgr, std::memory_order_release);
  }
  unlockMutex(&instanceMutex);
  return fruStMgr;
}

FRUStateManager::FRUStateManager() {
  initMutex(&mapMutex);
  initMutex(&fanTrayMutex);
  initMutex(&powerSupplyMutex);
  for (pthread_mutex_t& m : controllerMutex) initMutex(&m);
  for (pthread_mutex_t& m : expanderMutex) initMutex(&m);
}

FRUStateManager::~FRUStateManager() {
  clearFRUStateMap();
  destroyMutex(&mapMutex);
  destroyMutex(&fanTrayMutex);
  destroyMutex(&powerSupplyMutex);
  for (pthread_mutex_t& m : controllerMutex) destroyMutex(&m);
  for (pthread_mutex_t& m : expanderMutex) destroyMutex(&m);
}

// ---- Mutex primitives -------------------------------------------------------------------

void FRUStateManager::initMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  rc |= pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  rc |= pthread_mutex_init(mutex, &attr);
  rc |= pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    TMV_REPORT(4, PTHREAD_MUTEX_INIT_FAILED, rc);
    FRU_ASSERT(false);
  }
}

void FRUStateManager::destroyMutex(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_destroy(mutex);
  if (rc != 0) {
    TMV_REPORT(4, PTHREAD_MUTEX_DESTROY_FAILED, rc);
    FRU_ASSERT(false);
  }
}

void FRUStateManager::lockMutex(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  if (rc != 0) {
    TMV_REPORT(4, PTHREAD_MUTEX_LOCK_FAILED, rc);
    FRU_ASSERT(false);
  }
}

void FRUStateManager::unlockMutex(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_unlock(mutex);
  if (rc != 0) {
    TMV_REPORT(4, PTHREAD_MUTEX_UNLOCK_FAILED, rc);
    FRU_ASSERT(false);
  }
}

// ---- Component locks --------------------------------------------------------------------

int FRUStateManager::getFRUStateLock(const TMVComponent& component, pthread_mutex_t*& lock) {
  const int number = component.number;
  switch (component.location) {
    case tmv::LOC_SLOT0:
    case tmv::LOC_SLOT1:
    case tmv::LOC_EXB:
      if (number < 0 || number >= tmv::MAX_EXP_BOARDS) return INVALID_ARG_RECEIVED;
      lock = &expanderMutex[number];
      return 0;
    case tmv::LOC_CSB:
    case tmv::LOC_SC:
    case tmv::LOC_SCPER:
      if (number < 0 || number >= tmv::MAX_CSBS) return INVALID_ARG_RECEIVED;
      lock = &controllerMutex[number];
      return 0;
    case tmv::LOC_FT:
      lock = &fanTrayMutex;
      return 0;
    case tmv::LOC_PS:
      lock = &powerSupplyMutex;
      return 0;
    default:
      return INVALID_ARG_RECEIVED;
  }
}

int FRUStateManager::lockFRUState(const TMVComponent& component) {
  pthread_mutex_t* lock = nullptr;
  int rc = getFRUStateLock(component, lock);
  if (rc != 0) return rc;
  lockMutex(lock);
  return 0;
}

int FRUStateManager::unlockFRUState(const TMVComponent& component) {
  pthread_mutex_t* lock = nullptr;
  int rc = getFRUStateLock(component, lock);
  if (rc != 0) return rc;
  unlockMutex(lock);
  return 0;
}

std::list<pthread_mutex_t*> FRUStateManager::componentLocks() {
  std::list<pthread_mutex_t*> locks{&fanTrayMutex, &powerSupplyMutex};
  for (pthread_mutex_t& m : controllerMutex) locks.push_back(&m);
  for (pthread_mutex_t& m : expanderMutex) locks.push_back(&m);
  return locks;
}

// ---- Factory -----------------------------------------------------------------------------

namespace {

// Power supplies are tracked only when the SEEPROM daemon can say which model they are,
// and it is a model the platform knows (a state is built only for a valid component).
bool checkPowerSupplyType(TMVComponent& component, unsigned short number) {
  FRUDataProxy sepd(0, SEPD_DOOR);
  int rc = sepd.getBoardType(component);
  unsigned short final = 0;
  if (rc != 0 || component.typeCode == tmv::TYPE_NONE ||
      !FRUState::findContainerNum(component, final) || final != number) {
    TMV_REPORT(4, FRUEVENT_BOARD_TYPE_FAILED, component.msgString());
    return false;
  }
  return true;
}

// The hardware cannot tell a 3.3V cassette from a 3.3V-X one; only the SEEPROM of a
// cassette on an hPCIX board (either version) can. Everywhere else it is a 3.3V one.
// False (with the message) when the type the SEEPROM reports makes the component another
// container or none at all: then no state can stand for it.
bool fixCassetteType(TMVComponent& component, unsigned short number) {
  if (component.parentType == tmv::TYPE_V2HPCIX || component.parentType == tmv::TYPE_HPCIX) {
    FRUDataProxy sepd(0, SEPD_DOOR);
    if (sepd.getBoardType(component) != 0)
      TMV_REPORT(4, FRUEVENT_BOARD_TYPE_FAILED, component.msgString());
    if (component.typeCode == tmv::TYPE_NONE) component.typeCode = tmv::TYPE_C3V;
  } else {
    component.typeCode = tmv::TYPE_C3V;
  }
  unsigned short final = 0;
  if (!FRUState::findContainerNum(component, final) || final != number) {
    TMV_REPORT(4, FRUEVENT_BOARD_TYPE_FAILED, component.msgString());
    return false;
  }
  return true;
}

// The slot-1 board or card of `component`, or null for another type. REQUIRES: a
// cassette's type is settled (fixCassetteType).
FRUState* newSlot1State(TMVComponent& component) {
  switch (component.typeCode) {
    case tmv::TYPE_HPCI:
      return new (std::nothrow) HPCIFRUState(component);
    case tmv::TYPE_V2HPCIX:
      return new (std::nothrow) V2HPCIXFRUState(component);
    case tmv::TYPE_MCPU:
      return new (std::nothrow) MCPUFRUState(component);
    case tmv::TYPE_WPCI:
      return new (std::nothrow) WPCIFRUState(component);
    case tmv::TYPE_HPCIX:
      return new (std::nothrow) HPCIXFRUState(component);
    case tmv::TYPE_C3V:
    case tmv::TYPE_C3VX:
    case tmv::TYPE_C5V:
    case tmv::TYPE_PAROLI:
      fruTrace("creating FRU for %s", component.msgString().c_str());
      return new (std::nothrow) IOCassFRUState(component);
    default:
      return nullptr;
  }
}

// The types of what sits at location slot 1: its board and the cards the board carries.
bool isSlot1ComponentType(tmv::TMVComponentType_t type) {
  switch (type) {
    case tmv::TYPE_HPCI:
    case tmv::TYPE_V2HPCIX:
    case tmv::TYPE_MCPU:
    case tmv::TYPE_WPCI:
    case tmv::TYPE_HPCIX:
    case tmv::TYPE_C3V:
    case tmv::TYPE_C5V:
    case tmv::TYPE_C3VX:
    case tmv::TYPE_PAROLI:
      return true;
    default:
      return false;
  }
}

}  // namespace

FRUState* FRUStateManager::createFRUState(TMVComponent& component) {
  int refusal = 0;
  FRUState* state = createFRUState(component, refusal);
  if (state == nullptr && refusal == INVALID_ARG_RECEIVED)
    TMV_REPORT(4, INVALID_ARG_RECEIVED, "createFRUState", component.msgString());
  return state;
}

FRUState* FRUStateManager::createFRUState(TMVComponent& component, int& refusal) {
  refusal = -1;
  unsigned short number = 0;
  if (!FRUState::findContainerNum(component, number)) {
    TMV_REPORT(4, INVALID_COMPONENT, component.msgString());
    return nullptr;
  }
  if (getFRUState(number) != nullptr) return nullptr;

  // What each location accepts; a power supply's model and a cassette's type are settled
  // here (the SEEPROM daemon is asked).
  switch (component.location) {
    case tmv::LOC_SLOT1:
      if (!isSlot1ComponentType(component.typeCode)) {
        TMV_REPORT(4, INVALID_ARG_RECEIVED, "createFRUState", component.msgString());
        return nullptr;
      }
      if ((component.typeCode == tmv::TYPE_C3V || component.typeCode == tmv::TYPE_C3VX) &&
          !fixCassetteType(component, number)) {
        return nullptr;
      }
      break;
    case tmv::LOC_PS:
      if (!checkPowerSupplyType(component, number)) return nullptr;
      break;
    case tmv::LOC_SLOT0:
    case tmv::LOC_EXB:
    case tmv::LOC_CSB:
    case tmv::LOC_SC:
    case tmv::LOC_FT:
    case tmv::LOC_SCPER:
      break;
    default:
      TMV_REPORT(4, INVALID_ARG_RECEIVED, "createFRUState", component.msgString());
      return nullptr;
  }
  // A module that the location would otherwise take has no state of its own: its nodes
  // live and die with its board, and a state for it would build a second board below
  // the board. The caller reports it under its own operation's name.
  if (!tmv::isUnit(component)) {
    refusal = INVALID_ARG_RECEIVED;
    return nullptr;
  }

  FRUState* state = nullptr;
  switch (component.location) {
    case tmv::LOC_SLOT0:
      state = new (std::nothrow) CPUFRUState(component);
      break;
    case tmv::LOC_SLOT1:
      state = newSlot1State(component);
      break;
    case tmv::LOC_EXB:
      state = new (std::nothrow) EXBFRUState(component);
      break;
    case tmv::LOC_CSB:
      state = new (std::nothrow) CSBFRUState(component);
      break;
    case tmv::LOC_SC:
      state = new (std::nothrow) SCFRUState(component);
      break;
    case tmv::LOC_FT:
      state = new (std::nothrow) FTFRUState(component);
      break;
    case tmv::LOC_PS:
      state = new (std::nothrow) PSFRUState(component);
      break;
    case tmv::LOC_SCPER:
      state = new (std::nothrow) SCPerFRUState(component);
      break;
    default:
      break;  // refused above
  }
  if (state == nullptr) {
    TMV_REPORT(4, MEM_ALLOC_FAILED, "FRUState");
    return nullptr;
  }
  lockMutex(&mapMutex);
  fruStateMap[number] = state;
  unlockMutex(&mapMutex);
  refusal = 0;
  return state;
}

// ---- Lookups and removal -----------------------------------------------------------------

FRUState* FRUStateManager::getFRUState(TMVComponent& component) {
  unsigned short number = 0;
  if (!FRUState::findContainerNum(component, number)) {
    TMV_REPORT(4, INVALID_COMPONENT, component.msgString());
    return nullptr;
  }
  return getFRUState(number);
}

FRUState* FRUStateManager::getFRUState(unsigned short containerNum) {
  FRUState* state = nullptr;
  lockMutex(&mapMutex);
  auto it = fruStateMap.find(containerNum);
  if (it != fruStateMap.end()) state = it->second;
  unlockMutex(&mapMutex);
  return state;
}

void FRUStateManager::removeFRUState(TMVComponent& component) {
  unsigned short number = 0;
  if (!FRUState::findContainerNum(component, number)) {
    TMV_REPORT(4, INVALID_COMPONENT, component.msgString());
    return;
  }
  removeFRUState(number);
}

void FRUStateManager::discardFRUState(FRUState* state) {
  unsigned short number = 0;
  FRUState::getContainerNum(state->component, number);
  lockMutex(&mapMutex);
  auto it = fruStateMap.find(number);
  if (it != fruStateMap.end() && it->second == state) fruStateMap.erase(it);
  unlockMutex(&mapMutex);
  delete state;
}

void FRUStateManager::removeFRUState(unsigned short containerNum) {
  lockMutex(&mapMutex);
  auto it = fruStateMap.find(containerNum);
  if (it != fruStateMap.end() && it->second != nullptr) {
    FRUState* state = it->second;
    (void)state->remove();
    delete state;
    // remove() erased the children's entries; look the key up again rather than trust
    // an iterator across those changes.
    fruStateMap.erase(containerNum);
  }
  unlockMutex(&mapMutex);
}

void FRUStateManager::clearFRUStateMap() {
  // One group at a time: with the group's component lock held no other thread can be
  // working on one of its states, so deleting them is safe. Taking mapMutex only after
  // the component lock keeps the one lock order of the plug-in.
  for (pthread_mutex_t* lock : componentLocks()) {
    lockMutex(lock);
    lockMutex(&mapMutex);
    for (auto it = fruStateMap.begin(); it != fruStateMap.end();) {
      pthread_mutex_t* own = nullptr;
      FRUState* state = it->second;
      if (state == nullptr) {
        it = fruStateMap.erase(it);
      } else if (getFRUStateLock(state->component, own) == 0 && own == lock) {
        delete state;
        it = fruStateMap.erase(it);
      } else {
        ++it;
      }
    }
    unlockMutex(&mapMutex);
    unlockMutex(lock);
  }
  // createFRUState makes no state for a location without a lock, so none should be
  // left here; should one be, nobody can be holding a lock for it.
  lockMutex(&mapMutex);
  for (auto it = fruStateMap.begin(); it != fruStateMap.end();) {
    pthread_mutex_t* own = nullptr;
    if (it->second == nullptr || getFRUStateLock(it->second->component, own) != 0) {
      delete it->second;
      it = fruStateMap.erase(it);
    } else {
      ++it;
    }
  }
  unlockMutex(&mapMutex);
}

// ---- Raw-identity entry points -----------------------------------------------------------

void FRUStateManager::completePowerOn(tmv::ContainerInfo_t info) {
  if ((info >> 24) >= tmv::CONTAINER_INFO_LIMIT) return;
  TMVComponent component(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  if (ContainerNum().getTMVComponent(info, component) != 0) return;
  if (lockFRUState(component) != 0) return;
  if (FRUState* state = getFRUState(component)) state->completePowerOn();
  unlockFRUState(component);
}

int FRUStateManager::areSeepromsReady(tmv::TMVComponentLocation_t location, unsigned number,
                                      bool& ready) {
  TMVComponent component(location, static_cast<int>(number), tmv::TYPE_NONE);
  int rc = component.initTMVComponentType();
  if (rc != 0) {
    TMV_REPORT(4, INVALID_COMPONENT, component.msgString());
    return rc;
  }
  rc = lockFRUState(component);
  if (rc != 0) return rc;
  ready = false;
  if (FRUState* state = getFRUState(component)) ready = state->areSeepromsReady();
  return unlockFRUState(component);
}
