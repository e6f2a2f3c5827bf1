// The FRU event plug-in's door service and tree maintainer.
//
// FRUTree is the single object (FRUTree::instance()) that serves the door FRU_EVENT_DOOR,
// runs the four unit event handlers and the reset of "/frutree", starts the start-up
// rebuild, and makes every change the plug-in applies to the platform tree (the path
// forms below). It is created by FRUEventPluginInit and destroyed by FRUEventPluginFini.
//
// Thread safety: every member may be called from many threads at once (door threads,
// rebuild threads, the event thread). The members keep no state of their own beyond
// fruEventDebug, which init writes once before the door exists and which is only read
// afterwards; per-unit serialisation is the FRU state registry's component locks.
//
// Life cycle guarantee (see docs/plugin.md): FRUEventPluginFini first stops the door
// (no call in progress or able to start), then stops the rebuild threads and waits for
// them, then waits until every event the plug-in posted has completed, and only then
// destroys the object. Nothing of the plug-in can therefore reach a destroyed FRUTree.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TMVComponent.h"
#include "door.h"
#include "ptree.h"
#include "tmvtypes.h"

class FRUTree : public DoorService {
 public:
  // Base constructed with true (the door service serves many calls at once); debug off.
  FRUTree();
  ~FRUTree() override;

  // The single object, created on first use under the creation mutex (taken on every
  // call). Null only when the allocation failed; "Instantiate frutree object failed" is
  // then written to the system log (always), again at every call that finds none.
  static FRUTree* instance();
  // True when `path` is a door file with a live server process. Keeps no state, never
  // logs; open and fstat are retried on EINTR, door_info is called once.
  static bool checkDoorOK(const char* path);

  // ---- Door service -------------------------------------------------------------------
  // Methods: 0 reset; 1 insert, 2 remove, 3 power on, 4 power off (a TMVComponent each);
  // 5 SEEPROMs ready (int location, unsigned number) -> unsigned flag, int status.
  // Ids above 5 are not dispatched; the framework releases that caller with an error.
  void methodDispatch() override;
  // Operators may send methods 0-4, readers ask method 5 (FRUTreeAccess.cc).
  tmv::door::AccessTable accessTable() const override;
  // The statuses its replies carry, for the door's metrics: a failing step's code passed
  // on (the tree's, the component library's, a platform daemon's, a message number).
  std::vector<std::span<const tmv::results::ResultWords>> resultTables() const override;

  // Resets "/frutree": detaches it (announcing "vexa-fru-removed"), forgets every unit
  // and parses the root configuration file again. 0 or the failing step's code. Resets
  // run one at a time.
  int destroyFRUTree();
  // The daemon watcher's step once the daemons serve: when "/frutree" does not exist,
  // the reset and the rebuild, as init would have done; otherwise nothing (a peer reset
  // the tree meanwhile, and what it built stays). One step with respect to resets.
  void learnIfNoTree();

  // ---- Unit event handlers (door methods 1-4 and the rebuild) ---------------------------
  // Each takes the unit's component lock around its step. 0, the failing step's code,
  // -1 (insert: no state object created) or MEM_ALLOC_FAILED (no registry).
  int insertFRU(TMVComponent& component);
  int removeFRU(TMVComponent& component);
  int poweronFRU(TMVComponent& component);
  int poweroffFRU(TMVComponent& component);

  // ---- Start-up rebuild -----------------------------------------------------------------
  // Starts nineteen detached threads (rebuildNonExpanders, rebuildExpander 0..17) and
  // returns at once.
  void rebuildStateMachine();
  // Examines one component and hands it to insertFRU(TMVComponent&) when present.
  // Returns its type code then, otherwise TYPE_NONE (also once fini has begun).
  tmv::TMVComponentType_t checkAndInsert(tmv::TMVComponentLocation_t location, int number);

  // ---- Path forms: tree maintenance --------------------------------------------------
  // Location path first, FRU path second. 0 or the failing tree call's code, unchanged;
  // each failure is reported once (level 4) with the operation's name and a site number.
  int initFRUTree();
  int insertFRU(const char* locPath, const char* fruPath, const char* configFile,
                const unsigned containerInfo);
  int poweronFRU(const char* locPath, const char* fruPath);
  int addFRU(const char* locPath, const char* fruPath);
  int poweroffFRU(const char* locPath, const char* fruPath);
  // A location node and the nodes directly below it, as they stood before a build (see
  // discardFRU). location is 0 when the path names no node.
  struct LocationMark {
    vexa_nodehdl_t location = 0;
    std::vector<vexa_nodehdl_t> children;  // in creation order
  };
  static LocationMark markLocation(const char* locPath);
  // Takes back what a failed build of a unit left behind: every node below the location
  // that is not in `before` (the nodes the unit's file attached, whatever their names;
  // detached and destroyed at once, as they were never announced), the FRU node, and the
  // location's "STATE" 0. A location that is another node than `before`'s (a reset
  // replaced "/frutree" meanwhile) loses only the FRU node. Posts nothing, purges
  // nothing. 0 or the failing call's code; a FRU node or location that does not exist is
  // not a failure.
  int discardFRU(const char* locPath, const char* fruPath, const LocationMark& before);
  // Detaches the FRU node, announces it, purges its SEEPROM information (SEPD_DOOR) and
  // marks the location empty. The detached node is destroyed by the event's completion,
  // or at once when the event could not be posted (nobody else can reach it).
  int removeFRU(const char* locPath, const char* fruPath);

  // Posts a tree event named `name` (copied) with the non-zero handles as attributes and,
  // for "vexa-fru-added", the FRU node's "ContainerInfo". 0; -2 no name copy; -3 list
  // allocation failed; -4 an attribute could not be added; the tree's code when
  // "ContainerInfo" cannot be read; PTREE_POST_EVENT_FAILED when the tree refused it.
  // On failure nothing is posted and everything allocated is released.
  int postVEXAEvent(char* name, unsigned long long parent, unsigned long long location,
                    unsigned long long fru);

  // Debug switch: FRUEVENT_DEBUG existed when init ran (any value).
  bool fruEventDebug;

  // The single object; written only under the creation mutex.
  static FRUTree* _instance;

  // ---- Plug-in internals used by FRUEvent.cc ---------------------------------------------
  // Destroys the single object (if any) and sets _instance to null. REQUIRES: the door
  // is stopped and quiesce() has returned.
  static void destroyInstance();
  // True when the single object exists and its debug switch is on.
  static bool debugOn();
  // Re-arms the rebuild after a fini (init calls it first).
  static void allowRebuild();
  // True once fini has begun: rebuild threads examine no further component.
  static bool rebuildStopping();
  // Blocks until no rebuild thread is running (without stopping them).
  static void waitForRebuild();
  // The same for at most `limit`; false when rebuild threads still run then.
  static bool waitForRebuild(std::chrono::milliseconds limit);
  // Raises the stop flag for rebuild threads and waits until none is running, then waits
  // until every event posted by the plug-in has completed. REQUIRES: the door is stopped.
  static void quiesce();
  // Events posted by the plug-in whose completion has not run yet.
  static std::size_t eventsOutstanding();
  // Blocks until eventsOutstanding() is 0.
  static void waitForPostedEvents();

  // ---- Stopping and waiting ------------------------------------------------------------
  // Fini's first step: every wait before asking a daemon again ends at once, the rebuild
  // and the daemon watcher stop, and this process's outgoing door calls are abandoned
  // (they return at once), so that nothing fini waits for can wait on a daemon.
  static void beginStop();
  // Init's first step: waits and outgoing calls behave normally again.
  static void endStop();
  // True between beginStop() and the next endStop().
  static bool stopping();
  // The pause before asking a daemon that answered "try again" once more: 2 seconds, or
  // less when cut short. False when it was cut short, because the plug-in is stopping or
  // a reset is waiting (it deletes the unit's state anyway): the caller gives up then.
  static bool waitBeforeRetry();

  // ---- Late start of the monitoring daemon ------------------------------------------------
  // Started by init when the monitoring daemon's door is not served: a thread that waits
  // until the monitoring and hardware access daemons serve their doors, then runs
  // learnIfNoTree(): the reset and the rebuild only while "/frutree" does not exist.
  // Ends after that, or at stopDaemonWatch(), which joins it. The thread is named
  // "fru-daemonwatch". Called on the init/fini thread only.
  static void startDaemonWatch();
  static void stopDaemonWatch();
  // Blocks until the watcher has ended by itself (it has started the rebuild, so that
  // waitForRebuild() then waits for it). For tests; the init/fini thread only.
  static void waitForDaemonWatch();

 private:
  // destroyFRUTree's work. REQUIRES: the reset serialisation held.
  int resetFRUTree();
};

// Writes a debug trace to the system log (LOG_ERR) when the switch is on. The one helper
// every trace of the plug-in goes through, so no caller repeats the test.
void fruTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A broken invariant or platform contract: writes the text to the system log and aborts.
// Checked in every build type (not assert(), which NDEBUG removes).
[[noreturn]] void fruAssertFailed(const char* text, const char* file, int line);
#define FRU_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : fruAssertFailed(#expr, __FILE__, __LINE__))

// One entry of a slot-1 board's card table.
struct CardConfig_t {
  tmv::TMVComponentType_t typeCode;  // the card component's type
  std::int8_t position;              // copied into unitIndex
  std::int32_t presNum;              // Config::HPCNum (cassettes) or Config::PARNum (Paroli)
};

// The root configuration file of "/frutree".
extern const char* VEXAFRUTREE_CONFIGFILE;

extern "C" {
// Completion of every event the plug-in posts: destroys a removed node, finishes a
// power-on for an added one, and releases the name copy and the list in every case.
void completionHandler(char* name, void* arg, std::size_t size);
// Rebuild thread bodies; rebuildExpander's argument is the expander number (0..17).
void* rebuildExpander(void* arg);
void* rebuildNonExpanders(void* arg);
// Plug-in entry points.
void FRUEventPluginRegistration(void);
void FRUEventPluginInit(void);
void FRUEventPluginFini(void);
}

// Test seams: the next `count` allocations of the door server / of the tree object
// yield null, as a failing non-throwing allocation would.
namespace fruevent::testing {
void failServerAllocations(unsigned count);
void failTreeAllocations(unsigned count);
// The next `count` set-ups of the rebuild's thread attributes fail (ENOMEM), and the
// next `count` eventfd calls of the daemon watcher (EMFILE).
void failThreadAttrSetups(unsigned count);
void failWakeFds(unsigned count);
// The open and fstat that checkDoorOK calls (for a test that interrupts them); null
// restores the system's.
using OpenFn = int (*)(const char* path, int flags);
using FstatFn = int (*)(int fd, struct stat* st);
void setDoorCheckCalls(OpenFn openFn, FstatFn fstatFn);
}  // namespace fruevent::testing
