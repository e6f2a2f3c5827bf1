// DoorClient: connections kept per door path and shared by the process's clients, one
// call at a time on each, every wait bounded by the client's timeout.
//
// A call sends its request with one send and waits for the reply in one blocking receive
// (bounded by SO_RCVTIMEO); only a reply too large for one read, or a socket that cannot
// take the request at once, goes through poll(). Abandoning outgoing calls shuts down the
// sockets of the calls in flight, which ends their waits at once.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "DoorCounters.h"
#include "DoorIo.h"
#include "DoorStats.h"
#include "DoorTrace.h"
#include "DoorWire.h"
#include "Mutex.h"
#include "ParseInt.h"
#include "ResultRanges.h"
#include "UniqueFd.h"
#include "door.h"

namespace tmv::door {
namespace {

using Clock = io::Clock;

constexpr int DEFAULT_TIMEOUT_MS = 30000;
constexpr long MAX_TIMEOUT_MS = 3600L * 1000;  // a longer setting is a typo, not a wish
// Idle connections kept per door path; calls beyond them in parallel use connections of
// their own, closed after the call.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 32;
// Door paths whose connections are kept; more paths push out the least needed.
constexpr std::size_t MAX_CACHED_PATHS = 64;
// Reply bytes read at once: one record. A larger reply is collected in a buffer that grows
// with the bytes received, never to the length its header announces before they arrive.
constexpr std::size_t REPLY_CHUNK = io::RECORD_BYTES;

// A refusal's message is shown to a person: longer text from a server is cut here.
constexpr std::size_t MAX_REFUSAL_BYTES = 1024;
// What the server said with this thread's last refused call (DoorClient::lastRefusal).
thread_local std::string lastRefusalText;

// Bumped in a child after fork(): a connection made before belongs to the parent (its
// peer checked the parent's credentials), so the child never uses it.
std::atomic<unsigned> forkGeneration{0};

struct Conn {
  UniqueFd fd;
  unsigned generation = 0;
  long recvTimeoutMs = 0;  // the socket's SO_RCVTIMEO now (0: none)
  // Served by a DoorServer of this very process: not an outgoing call, never abandoned (its own
  // shutdown answers it).
  bool local = false;
};

// The call trace (DoorTrace.h). Thread-safe: `on` is read without the lock, the rest
// is guarded by `mu`.
struct CallTrace {
  std::atomic<bool> on{false};
  // Bumped by each start, so that a thread's number from an earlier trace is not reused.
  std::atomic<unsigned> epoch{0};
  Mutex mu;
  std::vector<TracedCall> calls GUARDED_BY(mu);
  unsigned threads GUARDED_BY(mu) = 0;  // numbers given in this trace
  std::size_t dropped GUARDED_BY(mu) = 0;
};
CallTrace& callTrace() {
  static CallTrace* t = new CallTrace;  // never destroyed: calls may end during exit
  return *t;
}

void traceCall(const std::string& path, unsigned method, std::size_t requestBytes,
               std::size_t replyBytes, int result) {
  CallTrace& t = callTrace();
  thread_local unsigned myEpoch = 0;
  thread_local unsigned myNumber = 0;
  MutexLock lock(t.mu);
  if (!t.on.load(std::memory_order_relaxed)) return;  // stopped meanwhile
  const unsigned epoch = t.epoch.load();
  if (myEpoch != epoch) {
    myEpoch = epoch;
    myNumber = t.threads++;
  }
  if (t.calls.size() >= MAX_TRACED_CALLS) {
    ++t.dropped;
    return;
  }
  t.calls.push_back(TracedCall{myNumber, path, method, requestBytes, replyBytes, result});
}

}  // namespace

void startCallTrace() {
  CallTrace& t = callTrace();
  MutexLock lock(t.mu);
  t.calls.clear();
  t.threads = 0;
  t.dropped = 0;
  t.epoch.fetch_add(1);
  t.on.store(true);
}

std::vector<TracedCall> stopCallTrace(std::size_t* dropped) {
  CallTrace& t = callTrace();
  MutexLock lock(t.mu);
  t.on.store(false);
  if (dropped != nullptr) *dropped = t.dropped;
  std::vector<TracedCall> out;
  out.swap(t.calls);
  return out;
}

// The connections of one door path. Thread-safe.
class Channel {
 public:
  explicit Channel(std::string p) : path(std::move(p)), generation(forkGeneration.load()) {
    addressOk = io::makeAddress(path, addr, addrLen);
  }

  // An idle connection of this process, if one is kept.
  std::optional<Conn> take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!idle_.empty()) {
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      if (c.generation == forkGeneration.load()) return c;
      c.fd.release();  // the parent's: closing the child's copy is all a child may do
    }
    return std::nullopt;
  }
  void give(Conn c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(c));
  }
  // The server went away: every idle connection is as stale as the one that found out.
  void dropIdle() EXCLUDES(mu_) {
    std::vector<Conn> old;
    MutexLock lock(mu_);
    old.swap(idle_);
  }

  const std::string path;
  const unsigned generation;  // forkGeneration when made
  sockaddr_un addr{};
  socklen_t addrLen = 0;
  bool addressOk = false;

 private:
  Mutex mu_;
  std::vector<Conn> idle_ GUARDED_BY(mu_);
};

namespace {

// What the process shares between its clients. A child after fork() starts a new one:
// the parent's may be locked by a thread that does not exist in the child.
struct ProcessState {
  Mutex cacheMu;
  std::unordered_map<std::string, std::shared_ptr<Channel>> cache GUARDED_BY(cacheMu);
  // Sockets of the calls waiting now, for setClientCallsAbandoned. A call removes its own
  // before closing it, under the lock, so a shutdown never reaches a reused number.
  Mutex flightMu;
  std::unordered_set<int> inFlight GUARDED_BY(flightMu);
};

std::atomic<ProcessState*> processState{new ProcessState};  // never destroyed
std::atomic<bool> abandoned{false};

void afterForkInChild() {
  forkGeneration.fetch_add(1);
  processState.store(new ProcessState);  // the parent's copy is left as it is
}
[[maybe_unused]] const int atForkRegistered = pthread_atfork(nullptr, nullptr, afterForkInChild);

std::shared_ptr<Channel> channelFor(const std::string& path) {
  ProcessState& ps = *processState.load();
  MutexLock lock(ps.cacheMu);
  auto it = ps.cache.find(path);
  if (it != ps.cache.end()) return it->second;
  if (ps.cache.size() >= MAX_CACHED_PATHS) {
    // A path no client holds now goes first; else any.
    auto victim = ps.cache.begin();
    for (auto i = ps.cache.begin(); i != ps.cache.end(); ++i)
      if (i->second.use_count() == 1) {
        victim = i;
        break;
      }
    ps.cache.erase(victim);
  }
  auto ch = std::make_shared<Channel>(path);
  ps.cache.emplace(path, ch);
  return ch;
}

// Registers a call's socket for abandonment; false when calls are abandoned already.
bool enterFlight(int fd) {
  ProcessState& ps = *processState.load();
  MutexLock lock(ps.flightMu);
  if (abandoned.load()) return false;
  ps.inFlight.insert(fd);
  return true;
}
void leaveFlight(int fd) {
  ProcessState& ps = *processState.load();
  MutexLock lock(ps.flightMu);
  ps.inFlight.erase(fd);
}

long remainingMs(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Waits until fd is ready for `events` or the deadline passes. False on timeout.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    long ms = remainingMs(deadline);
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms > (1 << 30) ? (1 << 30) : static_cast<int>(ms));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call on fd reports the error
  }
}

// A new connection to the channel's door. 0, or the DoorResult saying why not.
int connectTo(const Channel& ch, Clock::time_point deadline, Conn& out) {
  UniqueFd fd(socket(AF_UNIX, io::SOCKET_TYPE | SOCK_CLOEXEC, 0));
  if (!fd) return DOOR_E_UNREACHABLE;
  // A Unix connect waits only while the listen queue is full; bound that wait too.
  long ms = std::max(remainingMs(deadline), 1L);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&ch.addr), ch.addrLen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EACCES || errno == EPERM) return DOOR_E_PERMISSION;
    return errno == EAGAIN ? DOOR_E_TIMEOUT : DOOR_E_UNREACHABLE;
  }
  out.local = servedByThisProcess(ch.path);
  out.fd = std::move(fd);
  out.generation = forkGeneration.load();
  out.recvTimeoutMs = 0;
  return 0;
}

// The outcome of one request/reply exchange on a connection.
struct Outcome {
  int rc = DOOR_E_UNREACHABLE;
  bool keep = false;           // the connection is in step for another call
  bool retry = false;          // the server closed it without having read the request
  std::size_t replyBytes = 0;  // of a whole reply received
};

// Framework statuses after which the server closes the connection.
bool serverCloses(int status) {
  return status == DOOR_E_PROTOCOL || status == DOOR_E_ACCESS || status == DOOR_E_BUSY ||
         status == DOOR_E_SHUTDOWN;
}

// Receives one reply. `sent` false: the request could not be sent whole, so only a reply
// already waiting (the server refused the connection and said why) is read.
Outcome readReply(Conn& c, Clock::time_point deadline, bool sent, std::vector<Value>& results) {
  Outcome o;
  const int fd = c.fd.get();
  char chunk[REPLY_CHUNK];
  std::string collected;  // a reply larger than one chunk, as it arrives
  std::size_t got = 0;    // bytes of the reply received
  std::size_t total = wire::HEADER_BYTES;
  wire::Header h{};
  std::vector<Value> values;
  bool first = sent;
  for (;;) {
    ssize_t r;
    if (first) {
      // One blocking receive, bounded by SO_RCVTIMEO; set only when the socket's timeout
      // would outlast the call's (or is far shorter than it).
      long ms = remainingMs(deadline);
      if (ms <= 0) return o.rc = DOOR_E_TIMEOUT, o;
      if (c.recvTimeoutMs == 0 || c.recvTimeoutMs > ms || c.recvTimeoutMs < ms / 2) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        c.recvTimeoutMs = ms;
      }
      r = io::receiveRecord(fd, chunk, 0);
      first = false;
    } else {
      r = io::receiveRecord(fd, chunk, MSG_DONTWAIT);
    }
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!sent && got == 0) return o;  // no reply waiting
        if (!waitReady(fd, POLLIN, deadline)) return o.rc = DOOR_E_TIMEOUT, o;
        continue;
      }
      if (!c.local && abandoned.load()) return o.rc = DOOR_E_SHUTDOWN, o;
      // Reset before any reply byte: the server closed with the request unread.
      o.retry = got == 0 && errno == ECONNRESET;
      o.rc = got == 0 ? DOOR_E_UNREACHABLE : DOOR_E_PROTOCOL;
      return o;
    }
    // A record beyond the size, its excess lost: the reply cannot be read.
    if (static_cast<std::size_t>(r) > sizeof chunk) return o.rc = DOOR_E_PROTOCOL, o;
    if (r == 0) {
      if (!c.local && abandoned.load()) return o.rc = DOOR_E_SHUTDOWN, o;
      // The server went away without answering (it died, or dropped the connection).
      o.rc = got == 0 ? DOOR_E_UNREACHABLE : DOOR_E_PROTOCOL;
      return o;
    }
    const char* data;  // the reply's bytes so far
    if (got == 0 && collected.empty()) {
      data = chunk;  // the common case: the whole reply in the first read, used in place
    } else {
      collected.append(chunk, static_cast<std::size_t>(r));
      data = collected.data();
    }
    const bool hadHeader = got >= wire::HEADER_BYTES;
    got += static_cast<std::size_t>(r);
    if (!hadHeader && got >= wire::HEADER_BYTES) {
      if (wire::decodeHeader(reinterpret_cast<const std::uint8_t*>(data), got, wire::KIND_REPLY,
                             h) != 0)
        return o.rc = DOOR_E_PROTOCOL, o;
      total = wire::HEADER_BYTES + h.length;
    }
    if (got > total) return o.rc = DOOR_E_PROTOCOL, o;  // more than one reply: out of step
    if (got == total && got >= wire::HEADER_BYTES) {
      if (wire::decodeBody(h, reinterpret_cast<const std::uint8_t*>(data) + wire::HEADER_BYTES,
                           h.length, values) != 0)
        return o.rc = DOOR_E_PROTOCOL, o;
      break;
    }
    if (data == chunk) collected.assign(chunk, got);  // the rest follows: collect it
  }
  o.replyBytes = got;
  o.keep = sent && !serverCloses(static_cast<int>(h.code));
  if (h.code == DOOR_E_ACCESS && values.size() == 1)
    if (const auto* why = std::get_if<std::string>(&values[0]))
      lastRefusalText = why->substr(0, MAX_REFUSAL_BYTES);
  if (h.code != 0) return o.rc = static_cast<int>(h.code), o;
  results = std::move(values);
  o.rc = 0;
  return o;
}

Outcome exchange(Conn& c, const std::string& request, Clock::time_point deadline,
                 std::vector<Value>& results) {
  const int fd = c.fd.get();
  if (!c.local && !enterFlight(fd)) return Outcome{DOOR_E_SHUTDOWN, false, false};
  Outcome o;
  std::size_t sent = 0;
  int sendError = 0;
  while (sent < request.size()) {
    ssize_t r = ::send(fd, request.data() + sent, std::min(request.size() - sent, io::RECORD_BYTES),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sendError = errno;
      break;
    }
    if (!waitReady(fd, POLLOUT, deadline)) {
      leaveFlight(fd);
      return Outcome{DOOR_E_TIMEOUT, false, false};
    }
  }
  if (sendError == 0) {
    o = readReply(c, deadline, /*sent=*/true, results);
  } else if (!c.local && abandoned.load()) {
    o.rc = DOOR_E_SHUTDOWN;
  } else {
    // The server may have answered before closing (refused access, busy): its reply says
    // why. Without one, a connection closed before the request was taken whole cannot
    // have run it.
    o = readReply(c, deadline, /*sent=*/false, results);
    if (o.rc == DOOR_E_UNREACHABLE) o.retry = sendError == EPIPE || sendError == ECONNRESET;
  }
  if (!c.local) leaveFlight(fd);
  return o;
}

}  // namespace

int defaultTimeoutMs() {
  const char* v = std::getenv("TMV_DOOR_TIMEOUT_MS");
  long ms = 0;
  if (v == nullptr || !tmv::parseInt(std::string_view(v), ms, 1L, MAX_TIMEOUT_MS))
    return DEFAULT_TIMEOUT_MS;
  return static_cast<int>(ms);
}

DoorClient::DoorClient(std::string path, int timeoutMs)
    : path_(std::move(path)),
      timeoutMs_(timeoutMs > 0 ? timeoutMs : defaultTimeoutMs()),
      channel_(channelFor(path_)) {}

DoorClient::~DoorClient() = default;
DoorClient::DoorClient(const DoorClient&) = default;
DoorClient& DoorClient::operator=(const DoorClient&) = default;

const std::string& DoorClient::lastRefusal() {
  return lastRefusalText;
}

int DoorClient::call(unsigned method, const std::vector<Value>& params,
                     std::vector<Value>& results) const {
  std::size_t requestBytes = 0, replyBytes = 0;
  const int rc = callTraced(method, params, results, requestBytes, replyBytes);
  if (callTrace().on.load(std::memory_order_relaxed))
    traceCall(path_, method, requestBytes, replyBytes, rc);
  return rc;
}

int DoorClient::callTraced(unsigned method, const std::vector<Value>& params,
                           std::vector<Value>& results, std::size_t& requestBytes,
                           std::size_t& replyBytes) const {
  lastRefusalText.clear();
  // Abandoned: no new outgoing call; a door of this very process is still called.
  if (abandoned.load() && !servedByThisProcess(path_)) return DOOR_E_SHUTDOWN;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  std::string request;
  if (wire::encode(wire::KIND_REQUEST, method, params, request) != 0) return DOOR_E_PROTOCOL;
  requestBytes = request.size();
  // A client made before fork() holds its parent's channel: the child looks up its own.
  std::shared_ptr<Channel> ch = channel_;
  if (ch->generation != forkGeneration.load()) ch = channelFor(path_);
  if (!ch->addressOk) return DOOR_E_UNREACHABLE;

  std::optional<Conn> conn = ch->take();
  for (int attempt = 0;; ++attempt) {
    const bool reused = conn.has_value();
    if (!reused) {
      conn.emplace();
      if (int rc = connectTo(*ch, deadline, *conn); rc != 0) return rc;
    }
    Outcome o = exchange(*conn, request, deadline, results);
    replyBytes = o.replyBytes;
    // A kept connection the server had closed (it restarted, or dropped it as idle): the
    // request was not read, so it goes once more on a new connection.
    if (o.retry && reused && attempt == 0 && (conn->local || !abandoned.load())) {
      conn.reset();
      ch->dropIdle();
      continue;
    }
    if (o.keep) ch->give(std::move(*conn));
    return o.rc;
  }
}

void setClientCallsAbandoned(bool value) {
  ProcessState& ps = *processState.load();
  MutexLock lock(ps.flightMu);
  abandoned.store(value);
  if (value)
    for (int fd : ps.inFlight) ::shutdown(fd, SHUT_RDWR);  // each wait ends at once
}

bool clientCallsAbandoned() {
  return abandoned.load();
}

namespace {

// Every DoorResult, its name and its meaning: what resultName and resultText read.
constexpr results::ResultWords DOOR_RESULTS[] = {
    {DOOR_OK, "DOOR_OK", "success"},
    {DOOR_E_UNREACHABLE, "DOOR_E_UNREACHABLE", "not running (no server at the door)"},
    {DOOR_E_TIMEOUT, "DOOR_E_TIMEOUT", "no reply within the timeout"},
    {DOOR_E_PROTOCOL, "DOOR_E_PROTOCOL", "malformed or oversized message"},
    {DOOR_E_ACCESS, "DOOR_E_ACCESS", "caller not allowed"},
    {DOOR_E_NO_REPLY, "DOOR_E_NO_REPLY", "the service sent no reply"},
    {DOOR_E_TYPE, "DOOR_E_TYPE", "a value of another type than expected"},
    {DOOR_E_SHUTDOWN, "DOOR_E_SHUTDOWN", "stopping"},
    {DOOR_E_BUSY, "DOOR_E_BUSY", "too many calls at once"},
    {DOOR_E_PERMISSION, "DOOR_E_PERMISSION", "permission denied"},
    {DOOR_E_INVALID, "DOOR_E_INVALID", "invalid argument"},
    {DOOR_E_IN_USE, "DOOR_E_IN_USE", "door already served"},
    {DOOR_E_EXISTS, "DOOR_E_EXISTS", "another kind of file is at the door's path"},
    {DOOR_E_SYSTEM, "DOOR_E_SYSTEM", "system error"},
};
static_assert(results::fitsRange(DOOR_RESULTS, results::DOOR));

}  // namespace

const char* resultName(int result) {
  const results::ResultWords* row = results::findResult(DOOR_RESULTS, result);
  return row != nullptr ? row->name : nullptr;
}

const char* resultText(int result) {
  const results::ResultWords* row = results::findResult(DOOR_RESULTS, result);
  return row != nullptr ? row->text : nullptr;
}

}  // namespace tmv::door
