#include "vexadservice.h"
#include "ParseInt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doormetrics.h"
#include "doornames.h"
#include "treejson.h"
#include "unitcensus.h"
#include "vexa.h"
#include "vexadproto.h"

namespace vexad {
namespace {

std::string treeError(int rc, const std::string& path) {
  switch (rc) {
    case PTREE_ENODE_NOT_FOUND:
      return "path not found: " + path;
    case PTREE_EINVAL:
      return "invalid path: " + path;
    default:
      return "cannot read " + path + " (tree error " + std::to_string(rc) + ")";
  }
}

// VEXAD_E_TOO_LARGE and the message when a text of `bytes` is over `limit`.
int tooLarge(std::size_t bytes, std::size_t limit, const std::string& what, std::string& payload) {
  if (bytes <= limit) return VEXAD_OK;
  payload = what + " is " + std::to_string(bytes) + " bytes of JSON, over the limit of " +
            std::to_string(limit) + "; ask for a sub-tree or a smaller depth";
  return VEXAD_E_TOO_LARGE;
}

int sized(std::string text, const std::string& what, std::string& payload) {
  if (int rc = tooLarge(text.size(), MAX_PAYLOAD_BYTES, what, payload); rc != VEXAD_OK) return rc;
  payload = std::move(text);
  return VEXAD_OK;
}

// Reads the tree at a client's `path`, `depth` levels down (< 0: all), with `read(path,
// depth)` (a tree call returning its status). 0, or the status with `payload` the message.
template <typename Read>
int readTree(const std::string& path, int depth, std::string& payload, Read read) {
  if (std::string err = checkPath(path); !err.empty()) {
    payload = err;
    return VEXAD_E_BAD_REQUEST;
  }
  int rc = read(path, depth < 0 ? -1 : depth);
  if (rc != 0) payload = treeError(rc, path);
  return rc;
}

// Writes the tree at `path` into `writer` as it stands at one instant.
int writeTree(const std::string& path, int depth, TreeJsonWriter& writer, std::string& payload) {
  return readTree(path, depth, payload,
                  [&](const std::string& p, int d) { return vexa::visit(p, writer, d); });
}

// A cursor's sequence number: decimal digits only, within 64 bits.
bool parseSeq(const std::string& text, std::uint64_t& out) {
  return tmv::parseInt(text, out);
}

}  // namespace

// Returns "" for a usable path, else the message. The length and NUL checks come before the one
// that quotes the path, so a quoted path is never longer than MAX_PATH_BYTES and holds no NUL.
std::string checkPath(const std::string& path) {
  if (path.empty()) return "empty path";
  if (path.size() > MAX_PATH_BYTES)
    return "path of " + std::to_string(path.size()) + " bytes, over the limit of " +
           std::to_string(MAX_PATH_BYTES);
  if (path.find('\0') != std::string::npos) return "path holds a NUL byte";
  if (path[0] != '/') return "path does not start with \"/\": " + path;
  return "";
}

VexadService::VexadService(WatcherSet::Limits limits, WatcherSet::Now now)
    : DoorService(/* multiThreaded = */ true), watchers_(limits, std::move(now)) {
  watchers_.attach();
}

VexadService::~VexadService() {
  watchers_.detach();
  watchers_.close();
}

void VexadService::shutdown(std::chrono::milliseconds grace) {
  // Closing comes first: the wait is for watchers to be told of the close, and it lasts `grace` at
  // most for those that do not poll.
  watchers_.close();
  watchers_.waitToldOfClose(grace);
}

// Both snapshot methods write the tree's text as the walk goes, never holding a copy of
// the tree or a document of it: the text, in the chunks it is served in, is all a
// snapshot costs. The walk holds the tree's read lock and writes to memory only; the
// reply goes out after it, so a client slow to read holds no lock of the tree.
int VexadService::snapshotMethod(const std::string& path, int depth, std::string& payload) {
  TreeJsonWriter writer(MAX_PAYLOAD_BYTES, MAX_PAYLOAD_BYTES);
  if (int rc = writeTree(path, depth, writer, payload); rc != 0) return rc;
  if (int rc = tooLarge(writer.bytes(), MAX_PAYLOAD_BYTES, "the tree at " + path, payload);
      rc != VEXAD_OK)
    return rc;
  std::vector<std::string> chunks = writer.takeChunks();
  payload = chunks.empty() ? std::string() : std::move(chunks.front());
  return VEXAD_OK;
}

int VexadService::snapshotOpenMethod(const std::string& path, int depth, std::string& payload) {
  TreeJsonWriter writer(SNAPSHOT_CHUNK_BYTES, MAX_SNAPSHOT_BYTES);
  if (int rc = writeTree(path, depth, writer, payload); rc != 0) return rc;
  if (int rc = tooLarge(writer.bytes(), MAX_SNAPSHOT_BYTES, "the tree at " + path, payload);
      rc != VEXAD_OK)
    return rc;
  const std::size_t bytes = writer.bytes();
  std::vector<std::string> chunks = writer.takeChunks();
  const std::size_t count = chunks.size();
  const unsigned id = snapshots_.open(std::move(chunks));
  payload = toWire({{"snapshot", id},
                    {"bytes", bytes},
                    {"chunks", count},
                    {"chunk_bytes", SNAPSHOT_CHUNK_BYTES}});
  return VEXAD_OK;
}

int VexadService::getMethod(const std::string& path, std::string& payload) {
  vexa::NodeView view;
  if (int rc = readTree(path, /* depth = */ 0, payload,
                        [&](const std::string& p, int d) { return vexa::snapshot(p, view, d); });
      rc != 0)
    return rc;
  return sized(toWire(nodeToJson(view, /* withChildren = */ false)), "the node " + path, payload);
}

namespace {

// The methods' names in the metrics (the access table's names are the verbs a refusal
// names, which the two snapshot methods share).
constexpr DoorService::MethodName METHOD_NAMES[] = {
    {METHOD_SNAPSHOT, "snapshot"},
    {METHOD_GET, "get"},
    {METHOD_SUBSCRIBE, "subscribe"},
    {METHOD_POLL, "poll"},
    {METHOD_UNSUBSCRIBE, "unsubscribe"},
    {METHOD_STATUS, "status"},
    {METHOD_RESCAN, "rescan"},
    {METHOD_STATS, "stats"},
    {METHOD_SNAPSHOT_OPEN, "snapshot_open"},
    {METHOD_SNAPSHOT_CHUNK, "snapshot_chunk"},
};

const char* methodName(unsigned method) {
  for (const DoorService::MethodName& m : METHOD_NAMES)
    if (m.method == method) return m.name;
  return nullptr;
}

// What a request's status is called: vexad's own codes, and the tree's that a read passes on.
std::string statusName(int status) {
  if (const auto* row = tmv::results::findResult(VEXAD_RESULTS, status)) return row->name;
  if (const auto* row = tmv::results::findResult(PTREE_RESULTS, status)) return row->name;
  return std::to_string(status);
}

}  // namespace

std::vector<DoorService::MethodName> VexadService::methodNames() const {
  return {std::begin(METHOD_NAMES), std::end(METHOD_NAMES)};
}

std::vector<std::span<const tmv::results::ResultWords>> VexadService::resultTables() const {
  return {VEXAD_RESULTS, PTREE_RESULTS};
}

void VexadService::pluginsStarting(const char* reason) {
  if (UnitRecorder* r = watchers_.recorder()) r->initStarting(reason);
  ++starting_;
  tmv::MutexLock l(statsMu_);
  initStart_ = std::chrono::steady_clock::now();
  initStartWall_ = std::chrono::system_clock::now();
}

void VexadService::pluginsStarted() {
  {
    tmv::MutexLock l(statsMu_);
    initEnd_ = std::chrono::steady_clock::now();
    initRan_ = true;
  }
  if (UnitRecorder* r = watchers_.recorder()) r->initFinished();
  --starting_;
}

tmv::metrics::Registry VexadService::metrics() {
  using tmv::metrics::Type;
  tmv::metrics::Registry r;
  tmv::metrics::addDoorMetrics(r);
  r.family("vexad_requests_total", "Requests of the client door, by method and status",
           Type::Counter);
  {
    tmv::MutexLock l(statsMu_);
    for (const auto& [key, n] : requests_) {
      const char* name = methodName(key.first);
      r.counter("vexad_requests_total", "", static_cast<double>(n),
                {{"method", name != nullptr ? name : std::to_string(key.first)},
                 {"status", statusName(key.second)}});
    }
  }
  const Status status = this->status();
  const StreamStats& st = status.stream;
  r.gauge("vexad_event_queue_depth", "Tree events posted and not yet completed",
          static_cast<double>(status.progress.queueDepth()));
  r.counter("vexad_events_posted_total", "Tree events accepted by the event queue",
            static_cast<double>(status.progress.posted));
  r.counter("vexad_events_completed_total", "Tree events delivered and completed",
            static_cast<double>(status.progress.completed));
  r.counter("vexad_stream_events_total", "Events numbered by the stream (the last seq)",
            static_cast<double>(st.lastSeq));
  r.counter("vexad_stream_delivered_total", "Events handed to watchers by polls",
            static_cast<double>(st.delivered));
  r.counter("vexad_stream_dropped_total",
            "Events that overflowing watchers missed (each such watcher got a resync)",
            static_cast<double>(st.skipped));
  r.counter("vexad_stream_resyncs_total", "Resync notices sent", static_cast<double>(st.resyncs));
  r.counter("vexad_watchers_reaped_total", "Watchers reaped for not polling",
            static_cast<double>(st.reaped));
  r.gauge("vexad_watchers", "Watchers subscribed now", static_cast<double>(st.watchers));
  r.gauge("vexad_stream_ring_events", "Events the stream's ring holds",
          static_cast<double>(st.ringEvents));
  r.gauge("vexad_stream_ring_bytes", "Bytes of event JSON the ring holds",
          static_cast<double>(st.ringBytes));
  r.gauge("vexad_stream_ring_storage_bytes",
          "Bytes the ring's blocks take, full blocks packed while vexad is quiet",
          static_cast<double>(st.ringStorageBytes));
  r.gauge("vexad_snapshots_held", "Snapshots held for chunked reading",
          static_cast<double>(snapshots_.held()));
  r.gauge("vexad_settled", "1 when the rebuild has finished and the event queue is empty",
          status.progress.settled() ? 1 : 0);
  {
    tmv::MutexLock l(statsMu_);
    // From the moment a start or rescan begins: "began at T and has not settled" is news.
    if (initStartWall_ != std::chrono::system_clock::time_point())
      r.gauge("vexad_rebuild_start_time_seconds",
              "When the last start or rescan began its plug-in inits (Unix time)",
              std::chrono::duration<double>(initStartWall_.time_since_epoch()).count());
    if (initRan_ && status.progress.settled()) {
      // From the plug-ins' init to the end of the last work they marked in progress.
      auto end = std::max(initEnd_, vexa::lastPluginIdle());
      r.gauge("vexad_rebuild_duration_seconds",
              "The last start or rescan: plug-in inits and their rebuild work",
              std::chrono::duration<double>(end - initStart_).count());
    }
  }
  // The units and modules as fructl list counts them: the one census of the tree.
  UnitCensus census;
  if (vexa::NodeView frutree; vexa::snapshot("/frutree", frutree, -1) == 0)
    census = takeUnitCensus(nodeToJson(frutree));
  addUnitMetrics(r, census);
  r.gauge("vexad_tree_nodes", "Nodes of the tree", static_cast<double>(vexa::liveNodeCount()));
  tmv::metrics::addProcessMetrics(r, "vexad");
  return r;
}

void addUnitMetrics(tmv::metrics::Registry& r, const UnitCensus& census) {
  using tmv::metrics::Type;
  r.gauge("vexad_units_learned", "Field-replaceable units below /frutree (as fructl list counts)",
          static_cast<double>(census.counts.units));
  r.gauge("vexad_modules_learned", "Modules of those units (the sub-FRUs they carry)",
          static_cast<double>(census.counts.modules));
  // Every kind, 0 included, so that "no CPU board left" is a value and not a missing series.
  std::map<std::string, std::size_t> units;
  for (const tmv::UnitKind& kind : tmv::unitKinds())
    if (!tmv::isFixedKind(kind)) units[kind.name] = 0;
  for (const auto& [kind, n] : census.counts.unitsByKind) units[kind] = n;
  r.family("vexad_units", "Units present, by kind", Type::Gauge);
  for (const auto& [kind, n] : units)
    r.gauge("vexad_units", "", static_cast<double>(n), {{"kind", kind}});
  r.family("vexad_modules", "Modules of the units present, by kind", Type::Gauge);
  for (const auto& [kind, n] : census.counts.modulesByName)
    r.gauge("vexad_modules", "", static_cast<double>(n), {{"kind", kind}});
  // One series per unit location and state word, 1 for the unit's state and 0 for the
  // others, so that "a unit is off or absent" is max(vexad_unit_state{state=~"off|absent"})
  // and a change of state never leaves a stale series behind.
  r.family("vexad_unit_state",
           "1 for the state each unit location is in (on, off, absent; unknown: no STATE the "
           "words name), 0 for the others",
           Type::Gauge);
  // The census's words, and "unknown" for a STATE none of them names ("unknown(7)").
  std::vector<std::string> words(unitStateWords().begin(), unitStateWords().end());
  const std::string unknown = "unknown";
  for (const CensusRow& row : census.rows) {
    if (row.fixed) continue;  // the centerplane is no unit: it has no state to alert on
    const bool named = std::find(words.begin(), words.end(), row.state) != words.end();
    const tmv::metrics::Labels labels = {
        {"unit", row.unit}, {"path", row.location}, {"kind", row.kindName()}};
    for (const std::string& word : words) {
      tmv::metrics::Labels l = labels;
      l["state"] = word;
      r.gauge("vexad_unit_state", "", row.state == word ? 1 : 0, std::move(l));
    }
    tmv::metrics::Labels l = labels;
    l["state"] = unknown;
    r.gauge("vexad_unit_state", "", named ? 0 : 1, std::move(l));
  }
}

// `rc` comes in as VEXAD_E_BAD_REQUEST from methodDispatch, and the early returns rely on that:
// they set only the message.
void VexadService::subscribeCall(int& rc, std::string& payload) {
  std::optional<Cursor> cursor;
  std::string boot;
  // The first parameter decides the form of the call. DOOR_E_PROTOCOL is taken as "no parameters"
  // and leaves the cursor empty; any other error is refused below.
  int prc = getParam(boot);
  if (prc == 0) {
    std::string seqText;
    Cursor c;
    // Once a boot id is given the sequence number is required, so a lone boot string is refused.
    if (getParam(seqText) != 0 || !parseSeq(seqText, c.seq)) {
      payload = "subscribe takes () or (string boot, string seq), seq in decimal";
      return;
    }
    if (!boot.empty() && !isBootId(boot)) {
      payload = "boot id must be 32 lowercase hex digits, or \"\" for this boot";
      return;
    }
    c.boot = boot;
    cursor = c;
  } else if (prc != tmv::door::DOOR_E_PROTOCOL) {
    payload = "subscribe takes () or (string boot, string seq), seq in decimal";
    return;
  }
  unsigned id = 0;
  std::string error;
  // An empty cursor and a cursor with an empty boot id are different requests: the second still
  // carries a sequence number to resume from.
  rc = watchers_.subscribe(id, cursor, &error);
  if (rc == VEXAD_OK) {
    // Read after the subscription was made, so last_seq may already include events numbered since
    // then.
    StreamStats st = watchers_.stats();
    payload = toWire({{"watcher", id},
                      {"boot", st.boot},
                      {"last_seq", st.lastSeq},
                      {"ring_limit", st.ringLimit},
                      {"idle_timeout_ms", WATCHER_IDLE_TIMEOUT.count()}});
  } else if (rc == VEXAD_E_TOO_MANY_WATCHERS) {
    payload = "too many watchers (limit " + std::to_string(MAX_WATCHERS) + ")";
  } else if (rc == VEXAD_E_BAD_REQUEST) {
    payload = error;
  } else {
    payload = "vexad is stopping";
  }
}

VexadService::Progress VexadService::progress() {
  // Read in this order, so that "settled" is never claimed early: pluginsStarted marks
  // the init run before it lowers the count of inits running; an init that starts a
  // rebuild marks it busy before it returns; a rebuild posts its events before it marks
  // itself idle; and an event is counted posted before it is counted completed.
  Progress p;
  {
    tmv::MutexLock l(statsMu_);
    p.initRan = initRan_;
  }
  p.starting = starting_.load() > 0;
  p.busy = vexa::busyPlugins();
  p.completed = vexa::eventsCompleted();
  p.posted = vexa::eventsPosted();
  return p;
}

VexadService::Status VexadService::status() {
  Status s;
  s.progress = progress();
  s.stream = watchers_.stats();
  return s;
}

std::string VexadService::statusJson(const Status& s) {
  const Progress& p = s.progress;
  const StreamStats& st = s.stream;
  nlohmann::json j;
  j["boot"] = st.boot;
  j["last_seq"] = st.lastSeq;
  j["first_seq"] = st.firstHeld;
  j["queue_depth"] = p.queueDepth();
  j["settled"] = p.settled();
  // Not yet initialised counts as starting: the libraries may still be loading.
  j["plugins_starting"] = p.starting || !p.initRan;
  j["busy"] = p.busy;
  j["events_posted"] = p.posted;
  j["events_completed"] = p.completed;
  j["watchers"] = st.watchers;
  j["ring"] = {{"events", st.ringEvents},
               {"bytes", st.ringBytes},
               {"storage_bytes", st.ringStorageBytes},
               {"packed_blocks", st.ringPackedBlocks},
               {"limit", st.ringLimit},
               {"byte_limit", st.ringByteLimit}};
  return toWire(j);
}

void VexadService::methodDispatch() {
  // The default status is a bad request, so a case that cannot read its parameters only sets the
  // message and breaks. Every case ends at the common code below, which counts the request and
  // sends the reply.
  int rc = VEXAD_E_BAD_REQUEST;
  std::string payload;
  const unsigned method = getMethodID();
  switch (method) {
    case METHOD_SNAPSHOT:
    case METHOD_SNAPSHOT_OPEN: {
      // Both read a sub-tree: whole in the reply, or held for reading in chunks.
      const bool whole = method == METHOD_SNAPSHOT;
      std::string path;
      int depth = -1;
      // Parameters are taken in the order the client packed them, and the first failure skips the
      // rest.
      if (getParam(path) != 0 || getParam(depth) != 0) {
        payload =
            std::string(whole ? "snapshot" : "snapshot-open") + " takes (string path, int depth)";
        break;
      }
      rc = whole ? snapshotMethod(path, depth, payload) : snapshotOpenMethod(path, depth, payload);
      break;
    }
    case METHOD_GET: {
      std::string path;
      if (getParam(path) != 0) {
        payload = "get takes (string path)";
        break;
      }
      rc = getMethod(path, payload);
      break;
    }
    case METHOD_SUBSCRIBE:
      subscribeCall(rc, payload);
      break;
    case METHOD_POLL: {
      unsigned id = 0;
      int timeoutMs = 0;
      if (getParam(id) != 0 || getParam(timeoutMs) != 0) {
        payload = "poll takes (unsigned watcher, int timeout ms)";
        break;
      }
      // A timeout out of range is refused, not cut to the limit; 0 is accepted.
      if (timeoutMs < 0 || timeoutMs > MAX_POLL_TIMEOUT_MS) {
        payload = "poll timeout " + std::to_string(timeoutMs) + " ms out of range 0.." +
                  std::to_string(MAX_POLL_TIMEOUT_MS);
        break;
      }
      WatcherSet::PollResult r;
      // Room for the envelope around the events.
      rc = watchers_.poll(id, std::chrono::milliseconds(timeoutMs), MAX_PAYLOAD_BYTES - 256, r);
      if (rc == VEXAD_OK) {
        // The events are JSON text already, so they are joined as they are instead of being parsed
        // and written again. Watcher 7 with events A and B gives {"watcher":7,"events":[A,B]}, and
        // a poll that returns no events gives an empty array.
        std::string text = "{\"watcher\":" + std::to_string(id) + ",\"events\":[";
        for (std::size_t i = 0; i < r.events.size(); ++i) {
          if (i > 0) text += ',';
          text += *r.events[i];
        }
        text += "]}";
        payload = std::move(text);
      } else if (rc == VEXAD_E_NO_WATCHER) {
        payload = "no watcher " + std::to_string(id) + " (unsubscribed, or reaped after " +
                  std::to_string(WATCHER_IDLE_TIMEOUT.count()) + " ms without a poll)";
      } else {
        payload = "vexad is stopping";
      }
      break;
    }
    case METHOD_UNSUBSCRIBE: {
      unsigned id = 0;
      if (getParam(id) != 0) {
        payload = "unsubscribe takes (unsigned watcher)";
        break;
      }
      rc = watchers_.unsubscribe(id);
      payload = rc == VEXAD_OK ? "{}" : "no watcher " + std::to_string(id);
      break;
    }
    case METHOD_SNAPSHOT_CHUNK: {
      unsigned id = 0, index = 0;
      if (getParam(id) != 0 || getParam(index) != 0) {
        payload = "snapshot-chunk takes (unsigned snapshot, unsigned index)";
        break;
      }
      std::string error;
      // The chunk and the message have separate strings, and the message replaces `payload` only
      // on failure.
      rc = snapshots_.chunk(id, index, payload, error);
      if (rc != VEXAD_OK) payload = error;
      break;
    }
    case METHOD_STATUS:
      rc = VEXAD_OK;
      payload = statusJson();
      break;
    case METHOD_STATS:
      rc = VEXAD_OK;
      // This request is counted only after the switch, so the figures it returns do not include
      // itself.
      payload = toWire(metrics().toJson());
      break;
    case METHOD_RESCAN:
      // Without a hook the status stays VEXAD_E_BAD_REQUEST; calling an empty std::function would
      // throw.
      if (!rescan_) {
        payload = "rescan is not available in this process";
        break;
      }
      // Runs on this door thread, so the client has its reply only after every init has returned.
      // Work that the inits left running may still be going on; status tells when it has ended.
      rc = rescan_(payload);
      break;
    default:
      payload = "unknown method " + std::to_string(method);
      break;
  }
  {
    // Taken only now because metrics, called in the switch, takes the same lock.
    tmv::MutexLock l(statsMu_);
    // Unknown methods count under one key: a caller cannot grow the table.
    ++requests_[{methodName(method) != nullptr ? method : 0u, rc}];
  }
  // Both results are set on every path, the status first and then the string, and the reply is
  // sent after them.
  setReturn(rc);
  setReturn(payload);
  doorReturn();
}

}  // namespace vexad
