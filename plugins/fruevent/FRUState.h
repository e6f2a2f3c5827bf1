// The FRU state machine of the plug-in: the registry of per-unit life-cycle objects
// (FRUStateManager), the life cycle itself (FRUState), the thirteen unit types and the
// sub-FRUs that live and die with a board.
//
// Locking. The registry holds 22 component locks and mapMutex, all recursive pthread
// mutexes (clang's -Wthread-safety cannot see them, so what each guards is written next
// to it). The order is always one component lock, then mapMutex; no thread ever holds two
// component locks. Every FRUState object is used only by a thread holding the component
// lock of its unit's group; no caller keeps a state pointer after releasing that lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "TMVComponent.h"
#include "tmvtypes.h"

// ---- Configuration files ---------------------------------------------------------------
// Full paths of the per-type configuration files, read each time a file name is needed
// (so a test may point one elsewhere before the call). VEXAFRUTREE_CONFIGFILE, the root
// file, is defined with the tree operations; the other 21 are defined in FRUState.cc.
extern const char* VEXAFRUTREE_CONFIGFILE;
extern const char* FANTRAY_CONFIGFILE;
extern const char* PS_CONFIGFILE;
extern const char* SC_CONFIGFILE;
extern const char* SCPER_CONFIGFILE;
extern const char* CPU_CONFIGFILE;
extern const char* MCPU_CONFIGFILE;
extern const char* SPCI_CONFIGFILE;  // exported only; no unit type uses it
extern const char* HPCI_CONFIGFILE;
extern const char* WPCI_CONFIGFILE;
extern const char* HPCIX_CONFIGFILE;
extern const char* V2HPCIX_CONFIGFILE;
extern const char* ECACHE_CONFIGFILE;
extern const char* DIMM_CONFIGFILE;
extern const char* C3V_CONFIGFILE;
extern const char* C3VX_CONFIGFILE;
extern const char* C5V_CONFIGFILE;
extern const char* PARS_CONFIGFILE;
extern const char* CDCDIMM_CONFIGFILE;
extern const char* MEZZ_CONFIGFILE;
extern const char* MEZZX_CONFIGFILE;
extern const char* WCIDIMM_CONFIGFILE;

// Directory of the per-unit files of CSB and expander boards (csbN.conf, exbN.conf).
inline constexpr const char* FRU_CONFIG_DIR = "/etc/opt/KRLQTMV/TMV1.5/config/fru";

// ---- Power states ----------------------------------------------------------------------
inline constexpr int FRU_POWER_OFF = 0;
inline constexpr int FRU_POWER_ON_PENDING = 1;  // powered in the tree, added event in flight
inline constexpr int FRU_POWER_ON = 2;          // the added event has completed

// One sub-FRU of a board: a unit without a state object of its own whose nodes are built
// by the board's power-on and removed by its power-off and removal. A plain value.
struct SubFRUInfo {
  SubFRUInfo();
  SubFRUInfo(const SubFRUInfo& other);
  SubFRUInfo& operator=(const SubFRUInfo& other);
  ~SubFRUInfo();

  std::string fruPath;         // the sub-FRU's own node
  std::string locPath;         // the node it hangs under
  std::string configFile;      // full path of its configuration file
  unsigned containerInfo = 0;  // its container information word
};

// The life-cycle object of one registered unit. Owned by FRUStateManager, which creates
// it (createFRUState) and deletes it (removeFRUState, clearFRUStateMap).
// Thread safety: none of its own; every call REQUIRES the unit's component lock.
class FRUState {
 public:
  explicit FRUState(const TMVComponent& component);
  FRUState(const FRUState&) = delete;
  FRUState& operator=(const FRUState&) = delete;

  // Releases the fields only: touches neither the tree nor the registry.
  virtual ~FRUState();
  // Base: !isInsertPending().
  virtual bool areSeepromsReady();
  // Full path of the file the unit's own sub-tree is built from.
  virtual std::string getConfigFileName() = 0;
  // Base: announces the unit's node (FRUTree::addFRU).
  virtual int postInsert();
  // Base: asks the environment monitoring daemon, retrying every 2 seconds while it
  // answers "try again". A failed query counts as not powered (level-1 message).
  virtual bool isFRUPowered();
  // Base: 0. Non-zero stops powerOn() before anything changes.
  virtual int prePowerOn();
  // Base: empty. The sub-FRUs built and removed with the unit, in order.
  virtual std::list<SubFRUInfo> getSubFRUInfoList();

  // Builds the unit's nodes (unless an ancestor container has no state yet: then 0 and
  // nothing is built), announces them, powers the unit on when the hardware reports
  // power, then inserts every registered child. Results are OR-ed.
  int insert();
  // Removes every descendant's state (bottom-up), then the sub-FRU nodes, then the
  // unit's node. REQUIRES: called by FRUStateManager::removeFRUState (mapMutex held).
  int remove();
  // prePowerOn, FRU_POWER_ON_PENDING, the sub-FRU nodes, then the unit's power property.
  int powerOn();
  // The sub-FRU nodes go, FRU_POWER_OFF (even when the tree operation fails), power off.
  int powerOff();
  // FRU_POWER_ON_PENDING becomes FRU_POWER_ON; any other state is left alone.
  void completePowerOn();
  // True when some ancestor container (at any depth) has no registered state.
  bool isInsertPending();
  bool isPowerOff() const { return powerState == FRU_POWER_OFF; }
  // True once insert() has built the unit's own nodes.
  bool isBuilt() const { return built; }

  // Container number of a component. REQUIRES: the component validates (the states'
  // own components do: createFRUState checks them); any other is a fatal error.
  static void getContainerNum(const TMVComponent& component, unsigned short& number);
  // The same for any component: false, `number` untouched, for one without a container.
  static bool findContainerNum(const TMVComponent& component, unsigned short& number);
  // `path` before its last "/"; unchanged without "/"; "" when the only "/" is first.
  static std::string getLocPath(const std::string& path);

  // Guarded by the unit's component lock.
  int powerState;
  TMVComponent component;
  tmv::ContainerInfo_t containerInfo;
  std::string fruPath;  // the unit's own node
  std::string locPath;  // the node it hangs under

 private:
  bool built = false;  // insert() built the unit's nodes; guarded by the component lock
};

// ---- The thirteen unit types -------------------------------------------------------------

class FTFRUState : public FRUState {  // fan tray
 public:
  explicit FTFRUState(const TMVComponent& component);
  ~FTFRUState() override;
  std::string getConfigFileName() override;
};

class PSFRUState : public FRUState {  // power supply
 public:
  explicit PSFRUState(const TMVComponent& component);
  ~PSFRUState() override;
  std::string getConfigFileName() override;
};

class CSBFRUState : public FRUState {  // CSB board
 public:
  explicit CSBFRUState(const TMVComponent& component);
  ~CSBFRUState() override;
  bool areSeepromsReady() override;          // power-on completed
  std::string getConfigFileName() override;  // <dir>/csbN.conf
  int prePowerOn() override;                 // powers on the location-4 component
};

class SCFRUState : public FRUState {  // system controller
 public:
  explicit SCFRUState(const TMVComponent& component);
  ~SCFRUState() override;
  std::string getConfigFileName() override;
};

class SCPerFRUState : public FRUState {  // system-controller peripheral board
 public:
  explicit SCPerFRUState(const TMVComponent& component);
  ~SCPerFRUState() override;
  std::string getConfigFileName() override;
};

class EXBFRUState : public FRUState {  // expander board
 public:
  explicit EXBFRUState(const TMVComponent& component);
  ~EXBFRUState() override;
  bool areSeepromsReady() override;                    // power-on completed
  std::string getConfigFileName() override;            // <dir>/exbN.conf
  std::list<SubFRUInfo> getSubFRUInfoList() override;  // the CDC DIMM
};

class CPUFRUState : public FRUState {  // CPU board (slot 0)
 public:
  explicit CPUFRUState(const TMVComponent& component);
  ~CPUFRUState() override;
  bool areSeepromsReady() override;  // power-on completed
  std::string getConfigFileName() override;
  // E-cache modules, then DIMMs, of the SEEPROMs that answered the one 40-read sweep
  // made the first time the board is found powered.
  std::list<SubFRUInfo> getSubFRUInfoList() override;

  // Guarded by the component lock; set once by the sweep, kept for the object's life.
  bool seepromsRead;
  unsigned ecacheMask;  // bits 0..7
  unsigned dimmMask;    // bits 0..31
};

class MCPUFRUState : public FRUState {  // MCPU board (slot 1, type 4)
 public:
  explicit MCPUFRUState(const TMVComponent& component);
  ~MCPUFRUState() override;
  bool areSeepromsReady() override;  // power-on completed
  std::string getConfigFileName() override;
  // E-cache modules of the Mcat SEEPROMs that answered the one 4-read sweep.
  std::list<SubFRUInfo> getSubFRUInfoList() override;

  // Guarded by the component lock; set once by the sweep.
  bool seepromsRead;
  unsigned ecacheMask;  // bits 0..3
};

class HPCIFRUState : public FRUState {  // hPCI board (slot 1, type 2)
 public:
  explicit HPCIFRUState(const TMVComponent& component);
  ~HPCIFRUState() override;
  std::string getConfigFileName() override;
  std::list<SubFRUInfo> getSubFRUInfoList() override;  // the mezzanine
};

class HPCIXFRUState : public FRUState {  // hPCIX board (slot 1, type 7)
 public:
  explicit HPCIXFRUState(const TMVComponent& component);
  ~HPCIXFRUState() override;
  std::string getConfigFileName() override;
  // The mezzanine, whose parentType is the board's own type code.
  std::list<SubFRUInfo> getSubFRUInfoList() override;
};

class V2HPCIXFRUState : public HPCIXFRUState {  // V2 hPCIX board (slot 1, type 3)
 public:
  explicit V2HPCIXFRUState(const TMVComponent& component);
  ~V2HPCIXFRUState() override;
  std::string getConfigFileName() override;
};

class WPCIFRUState : public FRUState {  // wPCI board (slot 1, type 5)
 public:
  explicit WPCIFRUState(const TMVComponent& component);
  ~WPCIFRUState() override;
  std::string getConfigFileName() override;
  std::list<SubFRUInfo> getSubFRUInfoList() override;  // the two WCI DIMMs
};

class IOCassFRUState : public FRUState {  // I/O cassette or Paroli card (types 33..36)
 public:
  explicit IOCassFRUState(const TMVComponent& component);
  ~IOCassFRUState() override;
  // By type code. REQUIRES: typeCode 33..36 (any other is a fatal assertion).
  std::string getConfigFileName() override;
  bool isFRUPowered() override;  // always true: a cassette powers on when inserted
};

// ---- The registry ---------------------------------------------------------------------------

// The single registry of FRU life-cycle states and the table of component locks.
// Created on first use by instance(); lives until the process ends.
// Thread safety: every operation may be called from any thread; the map is guarded by
// mapMutex, each FRUState by its unit's component lock (see the calling contract).
//
// Calling contract of the event handlers: lockFRUState(c); getFRUState / createFRUState
// and the FRUState operation; unlockFRUState(c). completePowerOn and areSeepromsReady
// take the component lock themselves.
class FRUStateManager {
 public:
  // The registry, created on first use (null only if it could not be allocated).
  static FRUStateManager* instance();

  // Take or release the component lock of `component`'s group. 0, or the value of
  // INVALID_ARG_RECEIVED for a location or number without a lock (nothing locked).
  int lockFRUState(const TMVComponent& component);
  int unlockFRUState(const TMVComponent& component);
  // Stores the lock of `component`'s group and returns 0; INVALID_ARG_RECEIVED (no
  // message, `lock` untouched) for a location or number outside the table.
  int getFRUStateLock(const TMVComponent& component, pthread_mutex_t*& lock);

  // Creates and registers the state of the unit's class; null (with a message, except
  // when the unit already has a state) on any failure. May change component.typeCode
  // (power supplies and cassettes ask the SEEPROM daemon).
  // REQUIRES: the component lock of `component`.
  FRUState* createFRUState(TMVComponent& component);
  // The same, telling why there is none: `refusal` is 0 with a state; INVALID_ARG_RECEIVED
  // (not reported here: the caller reports it under its operation's name) for a module
  // that every other check accepted; -1 for any other failure (reported as above).
  FRUState* createFRUState(TMVComponent& component, int& refusal);
  // The registered state, or null. Never creates one.
  FRUState* getFRUState(TMVComponent& component);
  FRUState* getFRUState(unsigned short containerNum);
  // Runs the unit's removal (and so that of every descendant) and deletes its state;
  // nothing when it has none. REQUIRES: the component lock of the unit's group.
  void removeFRUState(TMVComponent& component);
  void removeFRUState(unsigned short containerNum);
  // Deletes `state` and its registry entry without touching the tree or the states of
  // its children: the undo of a createFRUState whose unit the tree does not hold.
  // REQUIRES: the component lock of the state's group; `state` is registered.
  void discardFRUState(FRUState* state);
  // Deletes every state that exists when it is called, without touching the tree. Takes
  // each component lock in turn (one at a time), so no state is deleted while another
  // thread works on it. A state created meanwhile in a group already cleared stays.
  // REQUIRES: the caller holds no component lock.
  void clearFRUStateMap();
  // Finishes the power-on of the unit `info` names (nothing for a top byte of 38 or
  // more, an unknown unit, or a unit without a lock). Takes the component lock.
  void completePowerOn(tmv::ContainerInfo_t info);
  // Whether the SEEPROMs of (location, number) are ready. 0 or an error code; `ready`
  // is untouched on error, false for a unit without a state. Takes the component lock.
  int areSeepromsReady(tmv::TMVComponentLocation_t location, unsigned number, bool& ready);

  // Recursive-mutex primitives for every registry mutex; any failure is fatal.
  static void initMutex(pthread_mutex_t* mutex);
  static void destroyMutex(pthread_mutex_t* mutex);
  static void lockMutex(pthread_mutex_t* mutex);
  static void unlockMutex(pthread_mutex_t* mutex);

  FRUStateManager(const FRUStateManager&) = delete;
  FRUStateManager& operator=(const FRUStateManager&) = delete;
  ~FRUStateManager();

 private:
  FRUStateManager();
  // Every component lock, in creation order (for clearFRUStateMap).
  std::list<pthread_mutex_t*> componentLocks();

  // Container number -> state; owns every state. A key with a null value is the same as
  // no key. Guarded by mapMutex.
  std::map<unsigned short, FRUState*> fruStateMap;
  pthread_mutex_t mapMutex;          // guards fruStateMap
  pthread_mutex_t fanTrayMutex;      // component lock of every fan tray
  pthread_mutex_t powerSupplyMutex;  // component lock of every power supply
  // Component locks of CSB, system controller and peripheral board number N.
  pthread_mutex_t controllerMutex[2];
  // Component locks of expander N: its board, its slot boards and their cards.
  pthread_mutex_t expanderMutex[18];

  // Set once under instanceMutex; read without a lock on the fast path (hence atomic).
  static std::atomic<FRUStateManager*> _instance;
  static pthread_mutex_t instanceMutex;  // guards the creation of _instance
};
