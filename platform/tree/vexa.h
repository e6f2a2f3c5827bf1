// The tree daemon's own C++ interface: what vexad, its client door, tests and
// benchmarks use beyond the plug-in calls of ptree.h.
//
// There is one daemon state per process (tree, event queue, plug-in registry); the
// ptree_* calls act on it. Thread-safe throughout unless a comment says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ptree.h"

namespace vexa {

// ---- Settings ------------------------------------------------------------------------
// Absolute configuration paths are resolved under the system root (default "/",
// environment VEXA_SYSROOT, or setSysroot). Resolution never leaves the root: ".."
// components that would climb above it are refused.
void setSysroot(const std::string& dir);
std::string sysroot();
// Maps an absolute configuration path to the file actually opened; relative paths are
// returned as given. Returns "" when the path would climb above the root.
std::string resolveUnderSysroot(const std::string& path);
// Why the calling thread's latest vexad_pluginutil_parse_config_file call failed, as
// "<file>:<line>: <reason>" (or "<file>: <reason>" when no line applies); "" after a
// success. Thread-local: each plug-in init thread sees its own.
std::string lastParseError();

// Configuration files are parsed once and their parsed form kept, keyed by the path
// opened; a file is read and parsed again whenever its device, inode, size, modification
// or status-change time differ from the version kept (rewritten, replaced, removed).
// A file changed within the settle time (2 s by default) before it is read is not kept.
struct ConfigCacheStats {
  std::uint64_t hits = 0;   // loads served from a kept parse
  std::uint64_t reads = 0;  // loads that read (and parsed) the file
  std::size_t files = 0;    // parsed files kept now
  std::size_t bytes = 0;    // bytes of text they were parsed from
};
ConfigCacheStats configCacheStats();
// Forgets every kept parse and zeroes the counts.
void clearConfigCache();
// How long a file must have been left alone before its parse is kept (tests: 0).
void setConfigSettleTime(std::chrono::nanoseconds t);

// ---- Tree ----------------------------------------------------------------------------
// Property types a configuration file can declare.
enum class PropType { Int32, UInt32, String };
using PropValue = std::variant<std::int32_t, std::uint32_t, std::string>;

struct PropView {
  std::string name;
  PropType type;
  PropValue value;
};

// A consistent copy of one node and (optionally) its sub-tree.
struct NodeView {
  vexa_nodehdl_t handle = 0;
  std::string name;  // "" for the root
  std::string cls;   // the node's class
  std::string path;  // full path; "" for a detached node's sub-tree
  bool attached = true;
  std::vector<PropView> props;     // in declaration order
  std::vector<NodeView> children;  // in creation order
};

// Copies the sub-tree at `path` ("/" for the whole tree) as it stood at one instant.
// depth < 0: unlimited; 0: the node alone. Returns a ptree_result.
int snapshot(const std::string& path, NodeView& out, int depth = -1);
// The same by handle; works on detached nodes until they are destroyed.
int snapshotHandle(vexa_nodehdl_t handle, NodeView& out, int depth = -1);

// Receives a sub-tree one node at a time, as it stands at one instant: enter() for a node
// (its fields and properties; `children` left empty), then its children's in creation
// order, then leave(). It runs under the tree's read lock, so writers wait for it: it must
// not call into the tree, must not block, and should do little more than copy or format
// what it is given. `node` is valid only for the call.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual void enter(const NodeView& node) = 0;
  virtual void leave() = 0;
};
// Walks the sub-tree at `path` (as snapshot() copies it, `depth` levels down) without
// copying it whole: the reader of a large tree holds one node at a time, not the tree.
int visit(const std::string& path, TreeVisitor& visitor, int depth = -1);
// The node by handle without its properties or children: its handle, name, class, path
// and whether it is attached. What an event's consumer shows of the nodes it names, at a
// fraction of a copy's cost.
int describeHandle(vexa_nodehdl_t handle, NodeView& out);
// Number of live nodes (attached or detached, not destroyed), for tests and benchmarks.
std::size_t liveNodeCount();

// Empties the tree (every node destroyed, a fresh root created) and the fault plan.
// Handles are still never reused. REQUIRES: no event in flight (call drainEvents first).
void resetTree();

// ---- Fault injection -----------------------------------------------------------------
enum class Op {
  GetRoot,
  GetNodeByPath,
  GetPropval,
  UpdatePropval,
  DeleteNode,
  DestroyNode,
  PostEvent,
  ParseConfigFile,
  Register,
};

// Makes calls of `op` fail with `code`: after `skip` matching calls have gone through,
// the next `count` matching calls fail without any effect. A call matches when `match`
// is empty or equals the call's path (GetNodeByPath), property name (Get/UpdatePropval),
// file name as passed (ParseConfigFile), event name (PostEvent) or plug-in name
// (Register).
struct Fault {
  Op op;
  int code;
  unsigned skip = 0;
  unsigned count = 1;
  std::string match;
};
void injectFault(const Fault& fault);
void clearFaults();

// ---- Events --------------------------------------------------------------------------
// A consumer sees every event (name, and the argument as posted: an nvlist_t*) on the
// event thread, in the order accepted, before the event's completion handler runs (on
// one of the completion threads, side by side with other events' completions). It must not
// block for long: vexad's watchers are served through bounded per-watcher queues instead.
using Consumer = std::function<void(const char* name, const void* arg)>;
int subscribe(Consumer consumer);  // returns an id > 0
void unsubscribe(int id);          // after return the consumer is never called again

// Inside a consumer's call: the number of the event being delivered, in the order the
// events were accepted (from 1, for the whole process), and when it was accepted, by the
// steady clock. Outside a consumer's call the ordinal is 0. For measuring delivery.
struct EventStamp {
  std::uint64_t ordinal = 0;
  std::chrono::steady_clock::time_point accepted;
};
EventStamp deliveringEvent();

// Runs `note` on the event thread in queue order: after every event accepted before it
// has been handed to the consumers, before any event accepted after it. No completion
// handler, no ordinal; notes are not counted as events. What vexad uses to put its unit
// records into the stream exactly where they happened. 0, or PTREE_FAILURE when the
// event thread is stopped (the note is then dropped, never run).
int postNote(std::function<void()> note);

// Blocks until every event and note accepted before the call has been delivered and
// completed.
void drainEvents();
// Back-pressure before work that posts events (a plug-in's unit operation): blocks while
// the events accepted and not yet completed number kEventBacklogRoom (1024) or more,
// until completions bring them below or the event thread stops. Nothing is refused or
// dropped; the work only starts later. The caller must hold nothing that a completion
// handler may wait for. Returns at once on the event threads.
void awaitEventRoom();
// Callers blocked in awaitEventRoom right now (tests).
int eventRoomWaiters();
// Events accepted and completed so far in this run.
std::uint64_t eventsPosted();
std::uint64_t eventsCompleted();

// Stops the event thread: events still queued are delivered and completed first; later
// posts are refused. Idempotent. startEvents() starts it again (tests).
void stopEvents();
void startEvents();

// ---- Observing the plug-ins' tree calls ----------------------------------------------
// The tree calls that change what a unit is, reported on the calling (plug-in) thread
// right after the call, in the order that thread made them: the observer learns what
// happened and on whose behalf (the thread's door call, say) without the plug-in knowing.
// One observer at a time. Its methods must be quick, must not call the ptree_* interface
// (they may read the tree through this header's functions) and must not throw.
// A successful ptree_update_propval_by_name of a 4-byte integer property, with what the
// tree knew of the node at the write, so that an observer need not take the tree's lock
// again to learn it.
struct IntPropertyWrite {
  vexa_nodehdl_t node;
  vexa_nodehdl_t parent;         // 0: the root, or a node not attached to the tree
  const std::string& nodeName;   // the node's name
  const std::string& nodeClass;  // and class
  const char* name;              // the property's
  std::int64_t before;           // its value before
  std::int64_t after;            // the value written
};
class TreeObserver {
 public:
  virtual ~TreeObserver() = default;
  virtual void intPropertyWritten(const IntPropertyWrite& write) = 0;
  // vexad_pluginutil_parse_config_file(node, file) returned `rc`. `where` is the node as
  // describeHandle describes it, read by the parse under the tree's lock; null when the
  // parse failed before it reached the tree.
  virtual void configParsed(vexa_nodehdl_t node, const char* file, int rc,
                            const NodeView* where) = 0;
  // ptree_post_event accepted an event; `ordinal` is its EventStamp ordinal.
  virtual void eventPosted(const char* name, std::uint64_t ordinal) = 0;
  // vexad_plugin_busy(what, busy) was called; `idle`: no work is in progress now.
  virtual void pluginWork(const char* what, bool busy, bool idle) = 0;
};
// Installs `observer` (null: none). After return the previous one is never called by a
// call that starts later; every observer installed is kept alive until the process ends,
// for the calls that had started.
void setTreeObserver(std::shared_ptr<TreeObserver> observer);

// ---- Plug-in host --------------------------------------------------------------------
struct PluginInfo {
  std::string name;
  int version;
  int critical;
  std::string library;  // the file it was loaded from ("" when registered in-process)
};

// dlopen()s every "*.so" in `dir` (sorted by name). A library that fails to load or does
// not register is reported through `report` with its path and skipped. Returns the
// number of plug-ins registered by the libraries of `dir`.
int loadPlugins(const std::string& dir, const std::function<void(const std::string&)>& report);
// Calls every registered init in registration order, each on its own thread, and waits
// for them. finiPlugins() calls every fini in reverse order on the calling thread.
void initPlugins();
void finiPlugins();
std::vector<PluginInfo> plugins();
// Forgets every registration (tests that register the same plug-in again).
void clearPlugins();
// Names of the plug-ins' work in progress (vexad_plugin_busy), sorted.
std::vector<std::string> busyPlugins();
// When the last work in progress ended (vexad_plugin_busy), for the rebuild's duration;
// the clock's epoch when none has yet.
std::chrono::steady_clock::time_point lastPluginIdle();

}  // namespace vexa
