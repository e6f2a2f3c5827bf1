// DoorServer: every door of one server shares one epoll set, watched by a pool of worker
// threads. The thread that takes a ready connection reads its request, dispatches it and
// writes the reply itself (no hand-over between threads). It then stays with the
// connection for a short while, waiting for the client's next request in a blocking
// receive: a client calling in a loop is served as by a thread of its own (one receive
// and one send per call). A connection that stays quiet goes back to the set. A
// connection is armed one-shot, so exactly one worker owns it at a time. Before a worker
// dispatches, or waits on a connection of its own, it makes sure another worker is free
// to watch the set, so a blocked call never holds up the others; the pool grows so up to
// MAX_CONCURRENT_CALLS dispatching workers plus the one that answers DOOR_E_BUSY. A request
// that arrives in pieces is collected in its connection's buffer; each door counts the
// memory of those buffers and answers DOOR_E_BUSY to a request that would take it beyond
// MAX_PENDING_REQUEST_BYTES.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>

#include "DoorAccess.h"
#include "DoorCall.h"
#include "DoorCounters.h"
#include "DoorFaults.h"
#include "DoorIo.h"
#include "DoorWire.h"
#include "Mutex.h"
#include "UniqueFd.h"
#include "door.h"

namespace tmv::door {
namespace {

using Clock = io::Clock;

std::atomic<int> requestReadTimeoutMs{REQUEST_READ_TIMEOUT_MS};

// umask is process-wide: door creations in one process take turns changing it.
Mutex umaskMutex;

// Queued connections a door accepts before the kernel holds callers back.
constexpr int LISTEN_BACKLOG = 128;
// A probe of an existing socket file: long enough for a busy live server to accept.
constexpr int PROBE_TIMEOUT_MS = 1000;
// Bytes a worker reads at once: one record (its buffer is not touched beyond what
// arrives). A request that does not arrive whole in one record is collected in its
// connection's buffer, which grows only with the bytes received, within its door's
// MAX_PENDING_REQUEST_BYTES.
constexpr std::size_t READ_CHUNK = io::RECORD_BYTES;
// How long a worker waits on the connection it has just served for the client's next
// request before giving it back to the set; and how many workers may wait so at once.
constexpr int STICKY_WAIT_MS = 20;
constexpr int MAX_STICKY_WORKERS = 32;
// Connections a worker accepts before it lets the listening socket go to another worker.
constexpr int ACCEPT_BATCH = 64;
// Workers kept watching the set beyond those dispatching or waiting on a connection;
// more idle ones end.
constexpr int MAX_IDLE_WORKERS = 4;
// Of those, the ones beyond the first that have served nothing for this long end too, so
// that a burst of callers (a hot-plug storm starts a dozen) leaves the server with the
// one worker it rests with: their stacks and threads are not kept for ever. Long enough
// that a steady caller's workers never come and go between its calls.
constexpr int IDLE_WORKER_LINGER_MS = 2000;
// How often idle connections and silent requests are looked for, at most and at least.
constexpr int SWEEP_MAX_MS = 1000;
constexpr int SWEEP_MIN_MS = 10;

// What an epoll event is about: the top byte of its tag; the rest is an index or an id.
constexpr std::uint64_t TAG_SHIFT = 56;
constexpr std::uint64_t TAG_MASK = (std::uint64_t{1} << TAG_SHIFT) - 1;
enum Kind : std::uint64_t { KIND_WAKE = 0, KIND_TIMER = 1, KIND_LISTEN = 2, KIND_CONN = 3 };

std::uint64_t tag(Kind kind, std::uint64_t n) {
  return kind << TAG_SHIFT | (n & TAG_MASK);
}

// Arms still to fail, by Kind (faults::failArms).
std::atomic<int> armFaults[KIND_CONN + 1];

std::atomic<int>& armFault(faults::Armed what) {
  return armFaults[what == faults::Armed::TIMER       ? KIND_TIMER
                   : what == faults::Armed::LISTENING ? KIND_LISTEN
                                                      : KIND_CONN];
}

// How often idle connections and silent requests are looked for.
int sweepIntervalMs() {
  return std::clamp(requestReadTimeoutMs.load() / 4, SWEEP_MIN_MS, SWEEP_MAX_MS);
}

// Every descriptor but the wake is armed here, for one readiness event (one-shot): op
// EPOLL_CTL_ADD puts a new one in the set, EPOLL_CTL_MOD re-arms one whose event was
// taken. False, with errno set, when the kernel refused; the caller handles that where it
// happens, never ignores it: a connection is closed, a listening socket is left to the
// sweep to re-arm, the sweep's timer gives way to timed waits, and a door or server that
// cannot start says so.
[[nodiscard]] bool arm(int epollFd, int op, int fd, std::uint64_t t) {
  if (std::atomic<int>& fault = armFaults[t >> TAG_SHIFT]; fault.load() > 0 && fault-- > 0) {
    errno = ENOMEM;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = t;
  return epoll_ctl(epollFd, op, fd, &ev) == 0;
}

// Where a request in a connection's buffer declares its end, once its header is in (0
// before that, or when the header is bad, which the caller refuses anyway).
std::size_t declaredEnd(const std::vector<char>& in) {
  wire::Header h;
  if (in.size() < wire::HEADER_BYTES ||
      wire::decodeHeader(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                         wire::KIND_REQUEST, h) != 0)
    return 0;
  return wire::HEADER_BYTES + h.length;
}

// A reply carrying only a status (and, for a refusal, the message saying why), sent
// within the reply write timeout. False when it could not be sent whole.
bool sendStatus(int fd, std::uint32_t status, const std::string& why = "") {
  std::string msg;
  if (wire::encode(wire::KIND_REPLY, status,
                   why.empty() ? std::vector<Value>{} : std::vector<Value>{why}, msg) != 0)
    return false;
  return io::writeFull(fd, msg.data(), msg.size(),
                       Clock::now() + std::chrono::milliseconds(REPLY_WRITE_TIMEOUT_MS)) ==
         io::IO_OK;
}

// A status to a connection being closed, if the socket takes it at once.
void sendStatusNow(int fd, std::uint32_t status, const std::string& why = "") {
  std::string msg;
  if (wire::encode(wire::KIND_REPLY, status,
                   why.empty() ? std::vector<Value>{} : std::vector<Value>{why}, msg) != 0)
    return;
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What an existing file at a door path is.
enum class Existing { NONE, STALE, LIVE, OTHER };

Existing probe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Existing::NONE : Existing::OTHER;
  if (!S_ISSOCK(st.st_mode)) return Existing::OTHER;
  UniqueFd fd(socket(AF_UNIX, io::SOCKET_TYPE | SOCK_CLOEXEC, 0));
  if (!fd) return Existing::OTHER;
  timeval tv{PROBE_TIMEOUT_MS / 1000, (PROBE_TIMEOUT_MS % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr;
  socklen_t len;
  if (!io::makeAddress(path, addr, len)) return Existing::OTHER;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return Existing::LIVE;
  if (errno == ECONNREFUSED) return Existing::STALE;
  if (errno == EAGAIN) return Existing::LIVE;  // a full listen queue: someone is serving it
  return Existing::OTHER;
}

// The door result for a failed system call's errno.
int systemResult(int err) {
  errno = err;
  return err == EACCES || err == EPERM || err == EROFS ? DOOR_E_PERMISSION : DOOR_E_SYSTEM;
}

}  // namespace

void setRequestReadTimeoutMsImpl(int ms) {
  requestReadTimeoutMs.store(ms > 0 ? ms : REQUEST_READ_TIMEOUT_MS);
}

}  // namespace tmv::door

void tmv::door::setRequestReadTimeoutMs(int ms) {
  setRequestReadTimeoutMsImpl(ms);
}

void tmv::door::faults::failArms(Armed what, int count) {
  armFault(what).store(count);
}

int tmv::door::faults::armFaultsLeft(Armed what) {
  return std::max(armFault(what).load(), 0);
}

using namespace tmv::door;
using tmv::CondVar;
using tmv::Mutex;
using tmv::MutexLock;
using tmv::UniqueFd;

// Thread-safe. Constant after construction: epoll_, wake_, timer_. Everything else under
// mu_, except what a worker owns (see Conn).
struct DoorServer::Impl final : StatsSource {
  struct Door {
    std::string path;
    // The listening socket; closed at shutdown, or by the last worker still accepting on
    // it then (a descriptor closed under an accept4 could be another file's by then).
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    DoorService* service = nullptr;
    AccessTable access;      // the service's, read when the door is created
    bool listening = false;  // guarded by Impl::mu_
    int accepting = 0;       // guarded by Impl::mu_: workers in acceptFrom on it
    // Guarded by Impl::mu_: false while a re-arm of fd failed; the sweep tries again.
    bool armed = true;
    // Guarded by Impl::mu_: the sum of its connections' `charged`, at most
    // MAX_PENDING_REQUEST_BYTES.
    std::size_t pending = 0;
    // Shared with every door this process serves at the same path (countersFor).
    std::shared_ptr<DoorCounters> counters;
  };

  // One client connection. `owned` (under mu_) says a worker holds it; only that worker
  // touches `in` and `since` then, and nobody else closes it. When not owned, they are
  // under mu_. The socket is blocking, with a receive timeout of STICKY_WAIT_MS: every
  // other read and write on it says MSG_DONTWAIT. Closed only by eraseConn, which takes
  // it out of the epoll set first.
  struct Conn {
    UniqueFd fd;
    Door* door = nullptr;
    Peer peer;  // read when accepted; constant after
    // Bytes received of a request not yet complete. Its capacity changes only through
    // makeRoom and fitBuffer, which count it in door->pending first.
    std::vector<char> in;
    Clock::time_point since;  // when it went idle, or the first byte of `in` arrived
    bool owned = false;
    bool sticky = false;      // under mu_: its owner waits in a blocking receive on it
    std::size_t charged = 0;  // under mu_: in.capacity() as counted in door->pending
    // A status that ends the connection went out: the close keeps it readable. A close
    // without one leaves a request that arrived meanwhile unread, which tells the client
    // (ECONNRESET) that it may send it again.
    bool answered = false;
  };
  // What one receive on a connection brought.
  enum class Received { BYTES, CLOSED, NOTHING, FAILED, OVERSIZED };

  Impl();
  ~Impl();

  void collect(std::vector<DoorStats>& out) const override EXCLUDES(mu_);
  bool serves(const std::string& path) const override EXCLUDES(mu_);

  bool spawnWorker() REQUIRES(mu_);
  void work(std::uint64_t self) EXCLUDES(mu_);
  // Moves the threads of the workers that have ended to `out`, for the caller to join
  // once it has let go of mu_. A worker that has ended is joined by the next worker that
  // takes an event (or the sweep), not left for long: a thread that has ended unjoined
  // still holds its thread id in a leak checker's registry, where a new thread given the
  // same id by the kernel is taken for it, and what the new thread holds on its stack is
  // then reported as leaked.
  void takeFinished(std::vector<std::thread>& out) REQUIRES(mu_);
  void acceptFrom(std::uint64_t index) EXCLUDES(mu_);
  void serveConnection(std::uint64_t id, char* scratch) EXCLUDES(mu_);
  // One record into scratch (READ_CHUNK bytes); `wait`: a blocking receive, bounded by
  // the socket's receive timeout. n: the bytes received.
  static Received receive(int fd, char* scratch, bool wait, std::size_t& n);
  // Serves each whole request in what the connection has collected plus the n bytes just
  // received (n == 0: the client closed). False when the connection is to be closed.
  bool serveReceived(Conn& c, const char* scratch, std::size_t n) EXCLUDES(mu_);
  // Makes c's buffer hold at least `need` bytes, within its door's
  // MAX_PENDING_REQUEST_BYTES. False, with the buffer as it was, when the door has no room
  // left for it (or no memory is left).
  bool makeRoom(Conn& c, std::size_t need) EXCLUDES(mu_);
  // Gives back the room c's buffer no longer needs: all of it once no request is left in
  // it, else what is beyond twice its bytes. Called by c's owner before it gives c back.
  void fitBuffer(Conn& c) EXCLUDES(mu_);
  // Counts c's buffer as it is now in its door's pending bytes.
  void recharge(Conn& c) REQUIRES(mu_);
  // Answers a request the door has no room for (DOOR_E_BUSY) and ends its connection:
  // false, as serveReceived returns.
  bool refuseNoRoom(Conn& c) EXCLUDES(mu_);
  // Makes the owner of c one of the workers waiting on a connection of their own; false
  // when it should give c back to the set instead.
  bool enterSticky(Conn& c) EXCLUDES(mu_);
  void leaveSticky(Conn& c) EXCLUDES(mu_);
  bool serveRequest(Conn& c, const wire::Header& h, const std::uint8_t* body) EXCLUDES(mu_);
  void sweep() EXCLUDES(mu_);
  // Arms the timer for the next sweep. False when it could not be (timerArmed_ false): the
  // workers then wait on the set with a timeout and sweep when it passes.
  bool armTimer() REQUIRES(mu_);
  void eraseConn(std::uint64_t id) REQUIRES(mu_);
  // Takes fd out of the epoll set, then closes it.
  void unwatch(UniqueFd& fd) REQUIRES(mu_);

  UniqueFd epoll_;
  UniqueFd wake_;   // an eventfd: readable once the server stops (never drained)
  UniqueFd timer_;  // a timerfd: the next sweep

  mutable Mutex mu_;
  CondVar changed_;  // threads_ or stopped_ changed
  DoorService* pending_ GUARDED_BY(mu_) = nullptr;
  // Only appended to; a Door lives as long as the server.
  std::vector<std::unique_ptr<Door>> doors_ GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::uint64_t nextConn_ GUARDED_BY(mu_) = 1;
  int threads_ GUARDED_BY(mu_) = 0;  // workers running
  int busy_ GUARDED_BY(mu_) = 0;     // workers dispatching a call
  int sticky_ GUARDED_BY(mu_) = 0;   // workers waiting on a connection of their own
  std::uint64_t nextWorker_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> workers_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> finished_ GUARDED_BY(mu_);  // workers ended, to be joined
  bool timerArmed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

DoorServer::Impl::Impl()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (epoll_ && wake_ && timer_) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered and never drained: it wakes every worker
    ev.data.u64 = tag(KIND_WAKE, 0);
    // Without the wake or the timer in the set the server cannot work: doorCreate says so.
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0 ||
        !arm(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), tag(KIND_TIMER, 0)))
      epoll_.reset();
  }
  addStatsSource(this);
}

DoorServer::Impl::~Impl() {
  removeStatsSource(this);
}

void DoorServer::Impl::collect(std::vector<DoorStats>& out) const {
  MutexLock lock(mu_);
  for (const auto& d : doors_) {
    if (!d->listening) continue;
    DoorStats s;
    s.path = d->path;
    d->counters->snapshot(s);
    out.push_back(std::move(s));
  }
}

bool DoorServer::Impl::serves(const std::string& path) const {
  MutexLock lock(mu_);
  for (const auto& d : doors_)
    if (d->listening && d->path == path) return true;
  return false;
}

bool DoorServer::Impl::spawnWorker() {
  if (stopping_) return false;
  const std::uint64_t id = nextWorker_++;
  try {
    workers_.emplace(id, std::thread([this, id] { work(id); }));
  } catch (...) {
    return false;  // out of threads: the workers there are go on serving
  }
  ++threads_;
  return true;
}

bool DoorServer::Impl::armTimer() {
  if (stopping_) return true;
  const int ms = sweepIntervalMs();
  itimerspec its{};
  its.it_value.tv_sec = ms / 1000;
  its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  timerArmed_ = timerfd_settime(timer_.get(), 0, &its, nullptr) == 0 &&
                arm(epoll_.get(), EPOLL_CTL_MOD, timer_.get(), tag(KIND_TIMER, 0));
  return timerArmed_;
}

void DoorServer::Impl::unwatch(UniqueFd& fd) {
  if (!fd) return;
  // Out of the set before the close. A worker in epoll_wait may hold the socket for a
  // moment while it looks at it; were the close to drop the last hold but that one, the
  // socket would live on (its peer seeing neither an end nor a reset) until that worker
  // next wakes, which may be never. Once out of the set, no worker holds it, and the
  // close ends the socket at once.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
  fd.reset();
}

void DoorServer::Impl::eraseConn(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  c.door->counters->connectionClosed();
  c.door->pending -= c.charged;
  if (c.answered) io::drainForClose(c.fd.get());
  unwatch(c.fd);
  conns_.erase(it);
}

void DoorServer::Impl::work(std::uint64_t self) {
  // On the worker's own stack, not zeroed: resident only as far as requests have filled
  // it, and nothing of it is on the heap, so it cannot outlive the worker nor be taken for
  // a leak by a check that runs while the worker does.
  char scratch[READ_CHUNK];
  // How long to wait on the set: for ever while the sweep's timer is armed and this is the
  // only idle worker; a spare one waits no longer than its linger.
  int waitMs = -1;
  bool timerArmed = true;
  {
    MutexLock lock(mu_);
    timerArmed = timerArmed_;
    if (!timerArmed) waitMs = sweepIntervalMs();
  }
  Clock::time_point lastServed = Clock::now();
  for (;;) {
    epoll_event ev;
    int n = epoll_wait(epoll_.get(), &ev, 1, waitMs);
    if (n < 0 && errno != EINTR) break;  // the set is gone: nothing left to serve
    if (n == 0 && !timerArmed) sweep();  // the timer could not be armed: this stands in
    if (n == 1) {
      const std::uint64_t t = ev.data.u64;
      switch (t >> TAG_SHIFT) {
        case KIND_TIMER:
          sweep();
          break;
        case KIND_LISTEN:
          acceptFrom(t & TAG_MASK);
          lastServed = Clock::now();
          break;
        case KIND_CONN:
          serveConnection(t & TAG_MASK, scratch);
          lastServed = Clock::now();
          break;
        default:
          break;  // the wake: seen below
      }
    }
    std::vector<std::thread> ended;
    {
      MutexLock lock(mu_);
      const int idle = threads_ - busy_ - sticky_;
      if (stopping_ || idle > MAX_IDLE_WORKERS) break;
      const auto quiet = Clock::now() - lastServed;
      if (idle > 1 && quiet >= std::chrono::milliseconds(IDLE_WORKER_LINGER_MS)) break;
      timerArmed = timerArmed_;
      const int linger =
          IDLE_WORKER_LINGER_MS -
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
      if (timerArmed)
        waitMs = idle > 1 ? std::max(1, linger) : -1;
      else
        waitMs = idle > 1 ? std::clamp(linger, 1, sweepIntervalMs()) : sweepIntervalMs();
      takeFinished(ended);
    }
    for (std::thread& t : ended) t.join();
  }
  MutexLock lock(mu_);
  --threads_;
  finished_.push_back(self);
  changed_.notifyAll();
}

void DoorServer::Impl::takeFinished(std::vector<std::thread>& out) {
  for (std::uint64_t w : finished_) {
    auto it = workers_.find(w);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  finished_.clear();
}

void DoorServer::Impl::acceptFrom(std::uint64_t index) {
  Door* d = nullptr;
  int listenFd = -1;
  {
    MutexLock lock(mu_);
    if (index >= doors_.size() || !doors_[index]->listening) return;
    d = doors_[index].get();
    ++d->accepting;
    listenFd = d->fd.get();
  }
  for (int i = 0; i < ACCEPT_BATCH; ++i) {
    UniqueFd fd(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR) continue;
      // Out of descriptors or memory: back off instead of spinning on a ready socket.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd p{wake_.get(), POLLIN, 0};
        poll(&p, 1, 100);
      }
      break;
    }
    // The peer's credentials cannot change on a connection: read once, here; a peer
    // that may call no method of the door is refused at once.
    const Peer peer = readPeer(fd.get());
    if (std::string why = connectRefusal(d->access, peer); !why.empty()) {
      d->counters->accessRefused();
      sendStatusNow(fd.get(), DOOR_E_ACCESS, why);
      io::drainForClose(fd.get());
      continue;
    }
    const timeval wait{0, STICKY_WAIT_MS * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    MutexLock lock(mu_);
    if (stopping_) break;
    if (conns_.size() >= static_cast<std::size_t>(MAX_CONNECTIONS)) {
      d->counters->busyConnection();
      sendStatusNow(fd.get(), DOOR_E_BUSY);
      io::drainForClose(fd.get());
      continue;
    }
    const std::uint64_t id = nextConn_++;
    if (!arm(epoll_.get(), EPOLL_CTL_ADD, fd.get(), tag(KIND_CONN, id))) {
      // The kernel has no room for it: refused as a connection beyond the cap is.
      d->counters->busyConnection();
      sendStatusNow(fd.get(), DOOR_E_BUSY);
      io::drainForClose(fd.get());
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->door = d;
    c->peer = peer;
    c->since = Clock::now();
    c->fd = std::move(fd);
    conns_.emplace(id, std::move(c));
    d->counters->connectionOpened();
  }
  MutexLock lock(mu_);
  if (--d->accepting == 0 && !d->listening) unwatch(d->fd);  // shutdown left it to us
  if (stopping_ || !d->listening) return;
  // A door left out of the set would be deaf for good: the sweep tries it again.
  d->armed = arm(epoll_.get(), EPOLL_CTL_MOD, d->fd.get(), tag(KIND_LISTEN, index));
}

void DoorServer::Impl::serveConnection(std::uint64_t id, char* scratch) {
  Conn* c = nullptr;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->owned) return;  // closed meanwhile
    c = it->second.get();
    c->owned = true;
  }
  // Owned: nobody else touches or closes c until it is given back below.
  bool keep = true;
  std::size_t n = 0;
  Received r = receive(c->fd.get(), scratch, false, n);
  // Served while the client keeps calling; given back once it falls quiet.
  while (r != Received::NOTHING) {
    if (r == Received::OVERSIZED) {
      // Its framing is lost with the bytes the record could not bring.
      c->door->counters->malformed();
      c->answered = true;
      sendStatus(c->fd.get(), DOOR_E_PROTOCOL);
    }
    if (r == Received::FAILED || r == Received::OVERSIZED || !serveReceived(*c, scratch, n)) {
      keep = false;
      break;
    }
    if (!enterSticky(*c)) break;
    r = receive(c->fd.get(), scratch, true, n);
    leaveSticky(*c);
  }
  if (keep) fitBuffer(*c);
  MutexLock lock(mu_);
  c->owned = false;
  if (!keep || stopping_) return eraseConn(id);
  if (c->in.empty()) c->since = Clock::now();
  // A connection that cannot be watched again would never be served again: it closes.
  if (!arm(epoll_.get(), EPOLL_CTL_MOD, c->fd.get(), tag(KIND_CONN, id))) eraseConn(id);
}

bool DoorServer::Impl::makeRoom(Conn& c, std::size_t need) {
  const std::size_t have = c.in.capacity();
  if (need <= have) return true;
  // Doubling keeps the copies few; never beyond the end the request declares, so that a
  // request's buffer holds no more than twice what arrived, nor more than its length.
  const std::size_t want = std::max(need, std::min(2 * have, declaredEnd(c.in)));
  Door& d = *c.door;
  {
    MutexLock lock(mu_);
    if (d.pending - c.charged + want > MAX_PENDING_REQUEST_BYTES) return false;
    d.pending += want - c.charged;
    c.charged = want;
  }
  bool grown = true;
  try {
    c.in.reserve(want);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  MutexLock lock(mu_);
  recharge(c);
  return grown;
}

void DoorServer::Impl::fitBuffer(Conn& c) {
  const std::size_t cap = c.in.capacity();
  // A buffer of one record or less is kept for the next request in pieces.
  if (cap <= READ_CHUNK) return;
  if (c.in.empty()) {
    std::vector<char>().swap(c.in);  // the request is over: its buffer goes with it
  } else if (cap > 2 * c.in.size()) {
    c.in.shrink_to_fit();  // what is left of it began the next request
  } else {
    return;
  }
  MutexLock lock(mu_);
  recharge(c);
}

void DoorServer::Impl::recharge(Conn& c) {
  Door& d = *c.door;
  d.pending = d.pending - c.charged + c.in.capacity();
  c.charged = c.in.capacity();
}

bool DoorServer::Impl::refuseNoRoom(Conn& c) {
  c.door->counters->busyConnection();
  c.answered = true;
  // Not waited for: a client that sends without reading holds no worker by it.
  sendStatusNow(c.fd.get(), DOOR_E_BUSY);
  return false;
}

bool DoorServer::Impl::enterSticky(Conn& c) {
  MutexLock lock(mu_);
  // A request in pieces waits in the set, where the sweep bounds how long it may take.
  if (stopping_ || !c.in.empty() || sticky_ >= MAX_STICKY_WORKERS) return false;
  // Another worker must watch the set while this one waits on its connection.
  if (threads_ - busy_ - sticky_ <= 1 && !spawnWorker()) return false;
  ++sticky_;
  c.sticky = true;
  return true;
}

void DoorServer::Impl::leaveSticky(Conn& c) {
  MutexLock lock(mu_);
  --sticky_;
  c.sticky = false;
}

DoorServer::Impl::Received DoorServer::Impl::receive(int fd, char* scratch, bool wait,
                                                     std::size_t& n) {
  const ssize_t r = io::receiveRecord(fd, scratch, wait ? 0 : MSG_DONTWAIT);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::NOTHING : Received::FAILED;
  if (static_cast<std::size_t>(r) > READ_CHUNK) return Received::OVERSIZED;
  n = static_cast<std::size_t>(r);
  return r == 0 ? Received::CLOSED : Received::BYTES;
}

bool DoorServer::Impl::serveReceived(Conn& c, const char* scratch, std::size_t n) {
  const int fd = c.fd.get();
  if (n == 0) {
    // The client closed. Part of a request is a request cut short: say so (the client may
    // still be reading after closing its sending side).
    if (!c.in.empty()) {
      c.door->counters->malformed();
      sendStatusNow(fd, DOOR_E_PROTOCOL);
    }
    return false;
  }
  // A request that arrived whole in this read is served from the scratch buffer; only a
  // request in pieces is collected, in a buffer that grows with the bytes received.
  const bool collected = !c.in.empty();
  if (collected) {
    if (!makeRoom(c, c.in.size() + n)) return refuseNoRoom(c);
    c.in.insert(c.in.end(), scratch, scratch + n);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(collected ? c.in.data() : scratch);
  const std::size_t size = collected ? c.in.size() : n;
  std::size_t at = 0;
  while (size - at >= wire::HEADER_BYTES) {
    wire::Header h;
    // The header is checked as soon as it is here, before any of the body it announces.
    if (wire::decodeHeader(data + at, size - at, wire::KIND_REQUEST, h) != 0) {
      c.door->counters->malformed();
      c.answered = true;
      sendStatus(fd, DOOR_E_PROTOCOL);
      return false;
    }
    const std::size_t total = wire::HEADER_BYTES + h.length;
    if (size - at < total) break;
    if (!serveRequest(c, h, data + at + wire::HEADER_BYTES)) return false;
    at += total;
  }
  if (collected) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (at < size) {
    if (!makeRoom(c, size - at)) return refuseNoRoom(c);
    c.in.assign(scratch + at, scratch + size);
  }
  if (!c.in.empty() && (at > 0 || !collected)) c.since = Clock::now();  // a new request began
  return true;
}

bool DoorServer::Impl::serveRequest(Conn& c, const wire::Header& h, const std::uint8_t* body) {
  const int fd = c.fd.get();
  Door* d = c.door;
  CallContext ctx;
  if (wire::decodeBody(h, body, h.length, ctx.params) != 0) {
    d->counters->malformed();
    c.answered = true;
    sendStatus(fd, DOOR_E_PROTOCOL);
    return false;
  }
  ctx.method = h.code;
  // A method beyond the caller's role: refused with the role named, nothing dispatched.
  if (std::string why = callRefusal(d->access, ctx.method, c.peer); !why.empty()) {
    d->counters->accessRefused();
    c.answered = true;
    sendStatus(fd, DOOR_E_ACCESS, why);
    return false;
  }
  ctx.door = &d->path;
  {
    MutexLock lock(mu_);
    if (stopping_) {
      c.answered = true;
      sendStatusNow(fd, DOOR_E_SHUTDOWN);
      return false;
    }
    if (busy_ >= MAX_CONCURRENT_CALLS) {
      d->counters->busy(ctx.method);
      c.answered = true;
      sendStatusNow(fd, DOOR_E_BUSY);
      return false;
    }
    ++busy_;
    // Another worker must watch the set while this one may block in the dispatch.
    if (threads_ - busy_ <= 0) spawnWorker();
  }
  // A call is counted before its reply goes out, so a caller that has its reply finds
  // its call in serverStats().
  const auto start = Clock::now();
  auto count = [&](int result) { d->counters->call(ctx.method, result, Clock::now() - start); };
  bool keep = true;
  ctx.reply = [fd, &c, &keep, &count](const std::vector<Value>& results) {
    std::string msg;
    // Results beyond the limits cannot be sent; the caller learns that, not a truncation.
    if (wire::encode(wire::KIND_REPLY, 0, results, msg) != 0) {
      count(DOOR_E_PROTOCOL);
      keep = false;
      c.answered = true;
      sendStatus(fd, DOOR_E_PROTOCOL);
      return;
    }
    const auto* status = results.empty() ? nullptr : std::get_if<std::int32_t>(&results[0]);
    count(status != nullptr ? *status : 0);
    keep = io::writeFull(fd, msg.data(), msg.size(),
                         Clock::now() + std::chrono::milliseconds(REPLY_WRITE_TIMEOUT_MS)) ==
           io::IO_OK;
  };
  if (!dispatchCall(d->service, ctx)) {
    count(DOOR_E_SHUTDOWN);
    keep = false;
    c.answered = true;
    sendStatus(fd, DOOR_E_SHUTDOWN);
  } else if (!ctx.replied) {
    count(DOOR_E_NO_REPLY);
    keep = sendStatus(fd, DOOR_E_NO_REPLY);
  }
  MutexLock lock(mu_);
  --busy_;
  return keep;
}

void DoorServer::Impl::sweep() {
  std::uint64_t expirations;
  (void)!read(timer_.get(), &expirations, sizeof expirations);
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    const auto limit = std::chrono::milliseconds(requestReadTimeoutMs.load());
    const auto now = Clock::now();
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : conns_)
      if (!c->owned && now - c->since >= limit) expired.push_back(id);
    // An idle connection goes unanswered (its client reconnects unseen); so does a
    // request that did not arrive in time.
    for (std::uint64_t id : expired) eraseConn(id);
    takeFinished(ended);
    for (std::uint64_t i = 0; i < doors_.size(); ++i) {
      Door& d = *doors_[i];
      if (d.listening && !d.armed)
        d.armed = arm(epoll_.get(), EPOLL_CTL_MOD, d.fd.get(), tag(KIND_LISTEN, i));
    }
    (void)armTimer();  // false: the workers' timed waits sweep instead
  }
  for (std::thread& t : ended) t.join();
}

DoorServer::DoorServer(int /*flags*/) : impl_(std::make_unique<Impl>()) {}

DoorServer::~DoorServer() {
  shutdown();
}

int DoorServer::registerObj(DoorService* service, int /*flags*/) {
  if (service == nullptr) return DOOR_E_INVALID;
  MutexLock lock(impl_->mu_);
  impl_->pending_ = service;
  return 0;
}

int DoorServer::doorCreate(const char* path, int /*flags*/) {
  if (path == nullptr) return DOOR_E_INVALID;
  if (!impl_->epoll_) return DOOR_E_SYSTEM;
  DoorService* service = nullptr;
  {
    MutexLock lock(impl_->mu_);
    if (impl_->stopping_) return DOOR_E_SHUTDOWN;
    if (impl_->pending_ == nullptr) return DOOR_E_INVALID;
    service = impl_->pending_;
  }

  auto door = std::make_unique<Impl::Door>();
  door->path = path;
  door->service = service;
  door->access = service->accessTable();
  door->counters = countersFor(door->path);
  door->counters->describe(*service);
  sockaddr_un addr;
  socklen_t len;
  if (!io::makeAddress(door->path, addr, len)) return DOOR_E_INVALID;

  switch (probe(door->path)) {
    case Existing::LIVE:
      return DOOR_E_IN_USE;
    case Existing::OTHER:
      // Not a socket (or unreadable): never delete a file the door does not own.
      if (struct stat st; lstat(path, &st) == 0) return DOOR_E_EXISTS;
      return systemResult(errno);
    case Existing::STALE:
      if (unlink(path) != 0 && errno != ENOENT) return systemResult(errno);
      break;
    case Existing::NONE:
      break;
  }

  UniqueFd fd(socket(AF_UNIX, io::SOCKET_TYPE | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return systemResult(errno);
  {
    // The file is created owner-only: no moment exists in which others could connect.
    MutexLock um(umaskMutex);
    mode_t old = umask(0177);  // a socket is created 0777 & ~umask: 0600
    int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    int err = errno;
    umask(old);
    // EADDRINUSE: another server won the race for the path.
    if (rc != 0) return err == EADDRINUSE ? DOOR_E_IN_USE : systemResult(err);
  }
  auto fail = [&](int err) {
    unlink(path);
    return systemResult(err);
  };
  // Readers and operators reach a door that admits them through its file; who may call
  // what is decided per call (readPeer, callRefusal), not by the file's mode.
  if (opensToRoles(door->access) && fchmodat(AT_FDCWD, path, 0666, AT_SYMLINK_NOFOLLOW) != 0 &&
      (errno != EOPNOTSUPP || chmod(path, 0666) != 0))
    return fail(errno);
  struct stat st;
  if (stat(path, &st) != 0) return fail(errno);
  if (listen(fd.get(), LISTEN_BACKLOG) != 0) return fail(errno);
  door->fd = std::move(fd);
  door->dev = st.st_dev;
  door->ino = st.st_ino;

  MutexLock lock(impl_->mu_);
  if (impl_->stopping_) {
    unlink(path);
    return DOOR_E_SHUTDOWN;
  }
  const std::uint64_t index = impl_->doors_.size();
  if (!arm(impl_->epoll_.get(), EPOLL_CTL_ADD, door->fd.get(), tag(KIND_LISTEN, index)))
    return fail(errno);
  if (impl_->threads_ == 0 && !impl_->spawnWorker()) {
    epoll_ctl(impl_->epoll_.get(), EPOLL_CTL_DEL, door->fd.get(), nullptr);
    return fail(EAGAIN);
  }
  if (!impl_->timerArmed_) (void)impl_->armTimer();  // false: the workers sweep on timed waits
  door->listening = true;
  impl_->doors_.push_back(std::move(door));
  return 0;
}

void DoorServer::shutdown() {
  Impl& s = *impl_;
  std::map<std::uint64_t, std::thread> workers;
  {
    MutexLock lock(s.mu_);
    if (s.stopping_) {
      // A second caller waits for the first to finish.
      while (!s.stopped_) s.changed_.wait(s.mu_);
      return;
    }
    s.stopping_ = true;
    // New calls are refused from here: idle connections close (a request that had only
    // begun to arrive is told why), and the door files go.
    std::vector<std::uint64_t> idle;
    for (const auto& [id, c] : s.conns_) {
      if (c->owned) {
        // Its worker closes it when done; one waiting for a next request stops waiting.
        if (c->sticky) ::shutdown(c->fd.get(), SHUT_RD);
        continue;
      }
      if (!c->in.empty()) {
        c->answered = true;
        sendStatusNow(c->fd.get(), DOOR_E_SHUTDOWN);
      }
      idle.push_back(id);
    }
    for (std::uint64_t id : idle) s.eraseConn(id);
    for (auto& d : s.doors_) {
      if (!d->listening) continue;
      d->listening = false;
      // Remove the file only if it is still ours: another server may have replaced it.
      struct stat st;
      if (lstat(d->path.c_str(), &st) == 0 && st.st_dev == d->dev && st.st_ino == d->ino)
        unlink(d->path.c_str());
      if (d->accepting == 0) s.unwatch(d->fd);
    }
  }
  if (s.wake_) {
    std::uint64_t one = 1;
    while (write(s.wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  {
    // Workers end once their calls in progress are answered.
    MutexLock lock(s.mu_);
    while (s.threads_ > 0) s.changed_.wait(s.mu_);
    workers = std::move(s.workers_);
    s.workers_.clear();
    s.finished_.clear();
  }
  for (auto& [id, t] : workers) t.join();
  MutexLock lock(s.mu_);
  while (!s.conns_.empty()) s.eraseConn(s.conns_.begin()->first);
  s.stopped_ = true;
  s.changed_.notifyAll();
}

int DoorServer::callsInProgress() const {
  MutexLock lock(impl_->mu_);
  return impl_->busy_;
}

int DoorServer::workers() const {
  MutexLock lock(impl_->mu_);
  return impl_->threads_;
}

std::size_t DoorServer::bytesBuffered() const {
  MutexLock lock(impl_->mu_);
  std::size_t n = 0;
  for (const auto& d : impl_->doors_) n += d->pending;
  return n;
}
