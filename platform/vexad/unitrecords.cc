#include "unitrecords.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>

#include "ContainerLayout.h"
#include "UnitKinds.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "eventjson.h"
#include "tmvlog.h"

namespace vexad {
namespace {

std::atomic<std::uint64_t> nextGeneration{1};

constexpr const char* CHASSIS_PATH = "/frutree/chassis";

// The door methods of the plug-in by name, as fructl's verbs call them.
const char* methodName(unsigned method) {
  switch (method) {
    case tmv::proto::FRU_RESET:
      return "reset";
    case tmv::proto::FRU_INSERT:
      return "insert";
    case tmv::proto::FRU_REMOVE:
      return "remove";
    case tmv::proto::FRU_POWER_ON:
      return "poweron";
    case tmv::proto::FRU_POWER_OFF:
      return "poweroff";
    case tmv::proto::FRU_SEEPROMS_READY:
      return "seeproms-ready";
    default:
      return "unknown";
  }
}

std::string baseName(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file);
}

// The type a file builds (the class of its FRU node), from the file's name: "cpu" for
// ".../cpu.conf", "exb" for ".../exb5.conf". What a failed build names as its type.
std::string typeOfFile(std::string_view file) {
  std::string base = baseName(file);
  if (base.size() > 5 && base.compare(base.size() - 5, 5, ".conf") == 0)
    base.resize(base.size() - 5);
  static const std::pair<const char*, const char*> kRenamed[] = {
      {"fantray", "fan-tray"}, {"powersupply", "power-supply"}, {"scper", "sc-peripheral"},
      {"cdcdimm", "cdc-dimm"}, {"wcidimm", "wci-dimm"},         {"pars", "paroli"}};
  for (const auto& [file, type] : kRenamed)
    if (base == file) return type;
  // One file per expander and per CSB: "exb5", "csb1".
  while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.pop_back();
  return base;
}

// The unit kind at a location path ("/frutree/chassis/EXB5/exb/SB1"), nullptr for a
// location the table of unit kinds does not know (a module's). Runs for every build: the
// location names are looked up one by one as they stand in the path, without the unit
// name and the list of its parts built first.
const tmv::UnitKind* kindAtLocation(const std::string& locationPath) {
  constexpr std::string_view chassis = "/frutree/chassis/";
  std::string_view rest = locationPath;
  if (rest.substr(0, chassis.size()) == chassis && rest.size() > chassis.size() &&
      rest.find("//") == std::string_view::npos && rest.back() != '/') {
    rest.remove_prefix(chassis.size());
    // Below the chassis the path alternates location and FRU node: the locations count.
    const tmv::UnitKind* at = nullptr;
    std::string segment;
    for (std::size_t i = 0;; ++i) {
      const std::size_t slash = rest.find('/');
      if (i % 2 == 0) {
        segment.assign(rest.substr(0, slash));
        unsigned number = 0;
        at = tmv::unitKindAt(segment, at, number);
        if (at == nullptr) return nullptr;
      }
      if (slash == std::string_view::npos) return at;
      rest.remove_prefix(slash + 1);
    }
  }
  const std::string name = UnitRecorder::unitName(locationPath);
  std::vector<std::string> slot;
  std::size_t i = 0;
  while (i <= name.size()) {
    const std::size_t j = std::min(name.find('/', i), name.size());
    slot.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  return tmv::unitKindOfSlot(slot);
}

// Whether the location at `path` is right below the chassis ("/frutree/chassis/EXB5").
bool inChassis(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string_view::npos && slash != 0 && path.substr(0, slash) == CHASSIS_PATH;
}

// The node's integer property `name` now, or `fallback`.
std::int64_t intProp(vexa_nodehdl_t node, const char* name, std::int64_t fallback) {
  vexa::NodeView view;
  if (vexa::snapshotHandle(node, view, 0) != 0) return fallback;
  for (const vexa::PropView& p : view.props) {
    if (p.name != name) continue;
    if (const auto* i = std::get_if<std::int32_t>(&p.value)) return *i;
    if (const auto* u = std::get_if<std::uint32_t>(&p.value)) return *u;
  }
  return fallback;
}

void appendCause(std::string& out, const UnitRecorder::Cause& c) {
  out += "{\"type\":";
  appendJsonString(out, c.type);
  if (c.type == "hot-plug") {
    out += ",\"method\":";
    appendJsonString(out, c.detail);
  } else if (c.type == "rebuild") {
    out += ",\"reason\":";
    appendJsonString(out, c.detail);
  }
  out += '}';
}

std::string causeText(const UnitRecorder::Cause& c) {
  return c.detail.empty() ? c.type : c.type + " " + c.detail;
}

}  // namespace

// What one plug-in thread is in the middle of.
struct UnitRecorder::ThreadState {
  std::uint64_t generation = 0;
  Build build;
  bool haveOpen = false;  // a change waiting for its announcement
  Change open;
  std::vector<std::uint64_t> pending;  // events posted since the thread's last change
};

UnitRecorder::UnitRecorder(Sink sink)
    : generation_(nextGeneration++), sink_(std::make_shared<const Sink>(std::move(sink))) {
  tmv::MutexLock l(mu_);
  publishReasonLocked();
}

UnitRecorder::~UnitRecorder() = default;

UnitRecorder::ThreadState& UnitRecorder::self() {
  thread_local ThreadState state;
  if (state.generation != generation_) {
    state = ThreadState();
    state.generation = generation_;
  }
  return state;
}

std::string UnitRecorder::unitName(const std::string& locationPath) {
  constexpr std::string_view chassis = "/frutree/chassis/";
  std::string_view rest = locationPath;
  if (rest.substr(0, chassis.size()) != chassis) return locationPath;  // not a chassis unit
  rest.remove_prefix(chassis.size());
  // Below the chassis the path alternates location and FRU node: keep the locations.
  std::string name;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (i % 2 == 0) {
      if (!name.empty()) name += '/';
      name.append(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name;
}

void UnitRecorder::initStarting(const char* reason) {
  tmv::MutexLock l(mu_);
  initReason_ = reason != nullptr ? reason : "start-up";
  publishReasonLocked();
}

void UnitRecorder::publishReasonLocked() {
  static const std::string monitorUp = "monitor-up";
  const std::string& now = rebuild_.active       ? rebuild_.reason
                           : initReason_.empty() ? monitorUp
                                                 : initReason_;
  const std::string* kept = nullptr;
  for (const auto& r : reasons_)
    if (*r == now) kept = r.get();
  if (kept == nullptr) {
    reasons_.push_back(std::make_unique<const std::string>(now));
    kept = reasons_.back().get();
  }
  reason_.store(kept, std::memory_order_release);
}

void UnitRecorder::initFinished() {
  std::string fields;
  {
    tmv::MutexLock l(mu_);
    initReason_.clear();
    if (rebuild_.active && vexa::busyPlugins().empty()) endRebuildLocked(fields);
    publishReasonLocked();
  }
  if (!fields.empty()) emitFields(std::move(fields), {}, false);
}

void UnitRecorder::causeNow(Cause& out) {
  // Asked at every build: the door's name goes into a string that keeps its room, and
  // the rebuild's reason is read from what the last change of the rebuild published.
  thread_local std::string door;
  unsigned method = 0;
  if (tmv::door::servingCall(door, method) && FRU_EVENT_DOOR != nullptr && door == FRU_EVENT_DOOR) {
    if (method == tmv::proto::FRU_RESET) {
      out.type = "reset";
      out.detail.clear();
    } else {
      out.type = "hot-plug";
      out.detail = methodName(method);
    }
    return;
  }
  out.type = "rebuild";
  out.detail = *reason_.load(std::memory_order_acquire);
}

UnitRecorder::Cause UnitRecorder::causeNow() {
  Cause c;
  causeNow(c);
  return c;
}

void UnitRecorder::emitFields(std::string fields, std::vector<std::uint64_t> ordinals, bool unit,
                              std::function<void()> log) {
  // The message-log line is written on the event thread with the record it goes with:
  // the plug-in's threads do not queue for the logger, and the lines come in the stream's
  // order. Dropped only when the event thread is stopped, when no watcher can read it
  // anyway; its line is written here then.
  auto note = [sink = sink_, fields = std::move(fields), ordinals = std::move(ordinals), unit,
               log = std::move(log)] {
    if (log) log();
    (*sink)(fields, unit ? &ordinals : nullptr);
  };
  if (vexa::postNote(std::move(note)) != PTREE_SUCCESS && log) log();
}

void UnitRecorder::emit(Change c) {
  std::string f;
  f.reserve(320);
  f += "\"record\":\"unit\",\"change\":\"";
  f += c.change;
  f += "\",\"unit\":";
  appendJsonString(f, c.unit.unit);
  f += ",\"path\":";
  appendJsonString(f, c.unit.path);
  f += ",\"location\":";
  appendJsonString(f, c.unit.location);
  f += ",\"kind\":";
  appendJsonString(f, c.unit.kind);
  f += ",\"type\":";
  appendJsonString(f, c.unit.type);
  f += ",\"container_info\":" + std::to_string(c.unit.containerInfo);
  f += ",\"old_state\":" + std::to_string(c.oldState);
  f += ",\"new_state\":" + std::to_string(c.newState);
  f += ",\"cause\":";
  appendCause(f, c.cause);
  if (c.cause.type == "rebuild" && std::strcmp(c.change, "inserted") == 0) {
    tmv::MutexLock l(mu_);
    if (rebuild_.active) ++rebuild_.units;
  }
  auto log = [change = c.change, unit = c.unit.unit, type = c.unit.type,
              cause = causeText(c.cause)] {
    TMV_REPORT(4, VEXAD_UNIT_CHANGE, change, unit, type, cause);
  };
  emitFields(std::move(f), std::move(c.ordinals), true, std::move(log));
}

void UnitRecorder::failBuild(ThreadState& t, std::int64_t newState) {
  Build& b = t.build;
  if (!b.open) return;
  b.open = false;
  Change c{"build-failed", {}, b.oldState, newState, b.cause, {}};
  c.unit.unit = unitName(b.location);
  c.unit.location = b.location;
  c.unit.kind = b.at != nullptr ? b.at->name : "";
  c.unit.type = typeOfFile(b.file);
  c.unit.loc = b.loc;
  emit(std::move(c));
}

void UnitRecorder::closeThread(ThreadState& t) {
  if (t.build.open) failBuild(t, intProp(t.build.loc, "STATE", t.build.newState));
  if (t.haveOpen) {
    t.haveOpen = false;
    emit(std::move(t.open));
  }
}

void UnitRecorder::rootParsed(ThreadState& t) {
  closeThread(t);
  const Cause cause = causeNow();
  std::vector<Unit> vanished;
  std::string end, begin;
  {
    tmv::MutexLock l(mu_);
    for (auto& [loc, u] : byLocation_)
      if (u.role == tmv::layout::Role::Unit) vanished.push_back(u);
    byLocation_.clear();
    locationOfFru_.clear();
    if (cause.type == "rebuild") {
      if (rebuild_.active) endRebuildLocked(end);
      rebuild_ = Rebuild{true, cause.detail, 0, 0};
      publishReasonLocked();
      begin = "\"record\":\"rebuild-begin\",\"reason\":";
      appendJsonString(begin, cause.detail);
    }
  }
  if (!end.empty()) emitFields(std::move(end), {}, false);
  if (!begin.empty()) emitFields(std::move(begin), {}, false);
  // The units went with the old "/frutree", whose removal this thread has just posted.
  for (Unit& u : vanished) emit(Change{"removed", std::move(u), 1, 0, cause, t.pending});
  t.pending.clear();
}

void UnitRecorder::endRebuildLocked(std::string& fields) {
  fields = "\"record\":\"rebuild-end\",\"reason\":";
  appendJsonString(fields, rebuild_.reason);
  fields += ",\"units\":" + std::to_string(rebuild_.units);
  fields += ",\"modules\":" + std::to_string(rebuild_.modules);
  rebuild_ = Rebuild();
  publishReasonLocked();
}

void UnitRecorder::configParsed(vexa_nodehdl_t node, const char* file, int rc,
                                const vexa::NodeView* described) {
  ThreadState& t = self();
  vexa::NodeView looked;
  if (described == nullptr && vexa::describeHandle(node, looked) != 0) return;
  const vexa::NodeView& where = described != nullptr ? *described : looked;
  if (where.path == "/") {
    if (baseName(file) == FRU_ROOT_FILE_NAME) rootParsed(t);
    return;
  }
  if (where.cls != "location" || where.path.rfind("/frutree/", 0) != 0) return;
  closeThread(t);
  // Written into the thread's build in place: its strings keep their room from one build
  // to the next. The kind and type are named from the location and file when a record
  // needs them.
  Build& b = t.build;
  b.open = true;
  b.loc = node;
  b.location = where.path;
  b.file = file;
  b.at = kindAtLocation(where.path);
  // A unit's location is empty when its build begins ("STATE" 0); its write during the
  // build says otherwise, and a build that fails before one reads the location.
  b.oldState = b.newState = 0;
  b.wrote = false;
  causeNow(b.cause);
  if (rc != 0) {
    t.build.oldState = t.build.newState = intProp(node, "STATE", 0);
    failBuild(t, t.build.newState);
  }
}

void UnitRecorder::intPropertyWritten(const vexa::IntPropertyWrite& w) {
  const vexa_nodehdl_t node = w.node;
  const char* name = w.name;
  const std::int64_t before = w.before, after = w.after;
  ThreadState& t = self();
  if (std::strcmp(name, "ContainerInfo") == 0) {
    // The FRU node the build made, attached right below the location being built: its
    // path is the location's and its name (the tree's, read under the write).
    if (!t.build.open || w.parent == 0 || w.parent != t.build.loc) return;
    // The build is complete: a unit is inserted, or a module learned.
    Build& b = t.build;
    b.open = false;
    const auto info = static_cast<std::uint32_t>(after);
    // What is a unit, a module or a fixed part: the rule of the unit census.
    const tmv::layout::Role role = tmv::fruRole(info, b.at, inChassis(b.location));
    if (role != tmv::layout::Role::Unit) {
      // Only units have records: a module's or the fixed part's "STATE" writes are looked
      // up and passed over, so it is not kept; what the location held before goes.
      const bool counted = role == tmv::layout::Role::SubFRU && b.cause.type == "rebuild";
      tmv::MutexLock l(mu_);
      if (auto it = byLocation_.find(b.loc); it != byLocation_.end()) {
        locationOfFru_.erase(it->second.fru);
        byLocation_.erase(it);
      }
      if (counted && rebuild_.active) ++rebuild_.modules;
      return;
    }
    Unit u;
    u.unit = unitName(b.location);
    u.path = b.location + "/" + w.nodeName;
    u.location = b.location;
    u.type = w.nodeClass;
    u.containerInfo = info;
    u.fru = node;
    u.loc = b.loc;
    u.role = role;
    const tmv::UnitKind* at = b.at != nullptr ? b.at : tmv::unitKindOfInfo(info);
    u.kind = at != nullptr ? at->name : "";
    {
      tmv::MutexLock l(mu_);
      byLocation_[b.loc] = u;
      locationOfFru_[node] = b.loc;
    }
    if (b.newState == b.oldState) {
      // The location was not emptied and filled by this build: nothing to report but a
      // build that did not change the location ("STATE" already 1), which stays silent.
      return;
    }
    t.open =
        Change{"inserted", std::move(u), b.oldState, b.newState, b.cause, std::move(t.pending)};
    t.pending.clear();
    t.haveOpen = true;
    return;
  }
  if (std::strcmp(name, "STATE") != 0 || before == after) return;
  if (t.build.open && node == t.build.loc) {
    if (!t.build.wrote) t.build.oldState = before;  // the location before the build
    t.build.wrote = true;
    t.build.newState = after;
    // Emptied again within its build: the plug-in gave the unit up.
    if (after == 0) failBuild(t, 0);
    return;
  }
  if (t.build.open) failBuild(t, intProp(t.build.loc, "STATE", t.build.newState));
  Unit u;
  bool atLocation = false;
  {
    tmv::MutexLock l(mu_);
    if (auto it = byLocation_.find(node); it != byLocation_.end()) {
      u = it->second;
      atLocation = true;
      if (after == 0) {
        locationOfFru_.erase(it->second.fru);
        byLocation_.erase(it);
      }
    } else if (auto f = locationOfFru_.find(node); f != locationOfFru_.end()) {
      if (auto l2 = byLocation_.find(f->second); l2 != byLocation_.end()) u = l2->second;
    } else {
      return;  // not a unit's node
    }
  }
  // A module's or the fixed part's: its events stay for its board's change.
  if (u.role != tmv::layout::Role::Unit) return;
  if (t.haveOpen) {
    t.haveOpen = false;
    emit(std::move(t.open));
  }
  const Cause cause = causeNow();
  if (atLocation) {
    if (after != 0) return;  // a location's "STATE" other than emptied is a build's
    emit(Change{"removed", std::move(u), before, after, cause, std::move(t.pending)});
    t.pending.clear();
    return;
  }
  if (after != 0) {
    // Powered on: announced by the event the thread posts next.
    t.open = Change{"powered-on", std::move(u), before, after, cause, std::move(t.pending)};
    t.pending.clear();
    t.haveOpen = true;
    return;
  }
  emit(Change{"powered-off", std::move(u), before, after, cause, std::move(t.pending)});
  t.pending.clear();
}

void UnitRecorder::eventPosted(const char*, std::uint64_t ordinal) {
  ThreadState& t = self();
  if (t.build.open) failBuild(t, intProp(t.build.loc, "STATE", t.build.newState));
  if (t.haveOpen) {
    t.open.ordinals.push_back(ordinal);
    t.haveOpen = false;
    emit(std::move(t.open));
    return;
  }
  if (t.pending.size() >= MAX_PENDING_EVENTS_PER_THREAD) t.pending.erase(t.pending.begin());
  t.pending.push_back(ordinal);
}

void UnitRecorder::pluginWork(const char*, bool busy, bool idle) {
  if (busy) return;
  closeThread(self());
  if (!idle) return;
  std::string fields;
  {
    tmv::MutexLock l(mu_);
    if (rebuild_.active && initReason_.empty()) endRebuildLocked(fields);
  }
  if (!fields.empty()) emitFields(std::move(fields), {}, false);
}

}  // namespace vexad
