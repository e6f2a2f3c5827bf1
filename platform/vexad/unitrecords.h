// Unit records: what happened to a unit, and why, derived from the tree calls vexad makes
// for the FRU plug-in (schema in docs/vexad.md, "Unit records").
//
// The recorder observes the plug-in's tree calls (vexa::TreeObserver) on the plug-in's
// own threads, in the order each thread makes them, and turns the "STATE" writes into
// records:
//   - a unit's build is the parse of its file under its location node; it succeeds when
//     the FRU node's "ContainerInfo" is written (the last step of a build). The location's
//     "STATE" 0->1 within it makes the unit "inserted". A build that ends any other way
//     (the parse fails, the thread goes on to something else, the location is emptied
//     again) is "build-failed", with the location's "STATE" before and after.
//   - the FRU node's "STATE" ->1 is "powered-on", ->0 "powered-off"; the location's
//     "STATE" 1->0 is "removed". What is a unit is the unit census's rule (tmv::fruRole,
//     unitcensus.h): modules (a board's sub-FRUs) are no units: their builds only count,
//     and their tree events belong with their board's change; the fixed part (the
//     centerplane) is neither and has no records. A record's "kind" is the unit kind
//     (UnitKinds.h: "slot0"), its "type" the FRU node's class ("cpu").
//   - the tree events a change belongs with are those its thread posted for it: an
//     "inserted" or "powered-on" takes the next event its thread posts (its
//     announcement), a "removed" or "powered-off" the events its thread posted since the
//     thread's last change (its modules' and its own removals).
//   - the cause: a door call of the plug-in's door on the thread is a "hot-plug" with the
//     method's name (method 0, the reset, a "reset"); anything else is the rebuild in
//     progress. A rebuild begins when the plug-in parses its root file outside a door
//     call (reason "start-up" or "rescan" while vexad runs the plug-ins' init, else
//     "monitor-up") and ends when the plug-ins' work in progress (vexad_plugin_busy) is
//     over and the init has returned; its begin record comes first and its end record,
//     counting the units and modules it learned, last. The units the root parse takes
//     away with the old "/frutree" are "removed" with the same cause.
// Each record is put into the event queue as a note (vexa::postNote) right when the
// change is complete, so that the stream holds it after the tree events it names, and
// reaches the sink on the event thread in stream order. Its JSON (all but the envelope
// and "events") is written on the plug-in's thread; one message-log line per unit change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ContainerLayout.h"
#include "Mutex.h"
#include "UnitKinds.h"
#include "streamelement.h"
#include "vexa.h"

namespace vexad {

// The FRU plug-in's root file: its parse outside a door call begins a rebuild.
inline constexpr const char* FRU_ROOT_FILE_NAME = "vexafrutree.conf";
// Tree events a thread may post before a change claims them; older ones are forgotten
// (a thread that posts events and makes no unit change would otherwise grow without end).
inline constexpr std::size_t MAX_PENDING_EVENTS_PER_THREAD = 4096;

// Thread-safe: the observer methods run on any plug-in thread at once; one mutex guards
// the table of known units and the rebuild in progress; each thread's own progress
// (its open change, its build, its events not yet claimed) is thread-local.
class UnitRecorder : public vexa::TreeObserver {
 public:
  // Receives each record on the event thread, in stream order: `fields` are the record's
  // JSON members without the envelope ("seq", "boot", "time") and without "events", as
  // `"record":"unit","change":...`; `ordinals` the tree events a unit record belongs
  // with (null for a rebuild's begin and end, which have no "events").
  using Sink =
      std::function<void(const std::string& fields, const std::vector<std::uint64_t>* ordinals)>;

  explicit UnitRecorder(Sink sink);
  ~UnitRecorder() override;

  // vexad runs the plug-ins' init now, for `reason` ("start-up" or "rescan").
  void initStarting(const char* reason) EXCLUDES(mu_);
  // The init has returned; ends a rebuild whose work is over.
  void initFinished() EXCLUDES(mu_);

  void intPropertyWritten(const vexa::IntPropertyWrite& write) override EXCLUDES(mu_);
  void configParsed(vexa_nodehdl_t node, const char* file, int rc,
                    const vexa::NodeView* where) override EXCLUDES(mu_);
  void eventPosted(const char* name, std::uint64_t ordinal) override EXCLUDES(mu_);
  void pluginWork(const char* what, bool busy, bool idle) override EXCLUDES(mu_);

  // What a unit is, as its records name it.
  struct Unit {
    std::string unit;      // "EXB5/SB0": the location names below the chassis
    std::string path;      // the FRU node's path ("" when none was built)
    std::string location;  // the location node's path
    std::string kind;      // its unit kind (UnitKinds.h: "slot0"); "" for no unit's location
    std::string type;      // the FRU node's class ("cpu"), or the file's for a failed build
    std::uint32_t containerInfo = 0;
    vexa_nodehdl_t fru = 0;
    vexa_nodehdl_t loc = 0;
    // Unit, module (SubFRU) or fixed part, by tmv::fruRole: only units have records.
    tmv::layout::Role role = tmv::layout::Role::Unit;
  };
  struct Cause {
    std::string type;    // CAUSE_TYPES
    std::string detail;  // the hot-plug's method, the rebuild's reason
  };
  struct Change {
    const char* change;
    Unit unit;
    std::int64_t oldState = 0;
    std::int64_t newState = 0;
    Cause cause;
    std::vector<std::uint64_t> ordinals;
  };
  struct Build {
    bool open = false;
    vexa_nodehdl_t loc = 0;
    std::string location;
    std::string file;                   // the file parsed (a failed build's type)
    const tmv::UnitKind* at = nullptr;  // the unit kind at the location, if any
    std::int64_t oldState = 0, newState = 0;
    bool wrote = false;  // the location's "STATE" was written within the build
    Cause cause;
  };

  // "EXB5/SB0" for "/frutree/chassis/EXB5/exb/SB0" (tests).
  static std::string unitName(const std::string& locationPath);

 private:
  struct ThreadState;
  ThreadState& self();
  // The cause of what the calling thread does now: its door call, or the rebuild.
  Cause causeNow();
  void causeNow(Cause& out);
  // Publishes the cause outside a door call (reason_) after a change of the rebuild or
  // the init.
  void publishReasonLocked() REQUIRES(mu_);
  // Ends the thread's open change and build, as the thread moves on to something else.
  void closeThread(ThreadState& t) EXCLUDES(mu_);
  void failBuild(ThreadState& t, std::int64_t newState) EXCLUDES(mu_);
  void emit(Change c) EXCLUDES(mu_);
  // Posts a record's fields behind the events posted before; `log` writes its
  // message-log line (none when empty).
  void emitFields(std::string fields, std::vector<std::uint64_t> ordinals, bool unit = true,
                  std::function<void()> log = {});
  void rootParsed(ThreadState& t) EXCLUDES(mu_);
  void endRebuildLocked(std::string& fields) REQUIRES(mu_);

  // Constant after construction.
  const std::uint64_t generation_;  // tells this recorder's thread states from another's
  const std::shared_ptr<const Sink> sink_;

  // Guards the units known and the rebuild: every plug-in thread changes them.
  tmv::Mutex mu_;
  std::unordered_map<vexa_nodehdl_t, Unit> byLocation_ GUARDED_BY(mu_);
  std::unordered_map<vexa_nodehdl_t, vexa_nodehdl_t> locationOfFru_ GUARDED_BY(mu_);
  std::string initReason_ GUARDED_BY(mu_);  // "" when no init runs
  // Every reason published so far, kept for good (there are a handful): a cause reads the
  // one published last without taking mu_, which every build on every thread would do.
  std::vector<std::unique_ptr<const std::string>> reasons_ GUARDED_BY(mu_);
  std::atomic<const std::string*> reason_{nullptr};
  struct Rebuild {
    bool active = false;
    std::string reason;
    std::uint64_t units = 0, modules = 0;
  } rebuild_ GUARDED_BY(mu_);
};

}  // namespace vexad
