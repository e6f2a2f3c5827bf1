// DoorServer: one listening socket and accept thread per door, one thread per call.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "DoorAccess.h"
#include "DoorCall.h"
#include "DoorIo.h"
#include "DoorWire.h"
#include "door.h"

namespace tmv::door {
namespace {

std::atomic<int> requestReadTimeoutMs{REQUEST_READ_TIMEOUT_MS};

// umask is process-wide: door creations in one process take turns changing it.
std::mutex umaskMutex;

// Queued connections a door accepts before the kernel holds callers back.
constexpr int LISTEN_BACKLOG = 128;
// A probe of an existing socket file: long enough for a busy live server to accept.
constexpr int PROBE_TIMEOUT_MS = 1000;

void sendStatus(int fd, std::uint32_t status) {
  std::string msg;
  if (wire::encode(wire::KIND_REPLY, status, {}, msg) != 0) return;
  io::writeFull(fd, msg.data(), msg.size(),
                io::Clock::now() + std::chrono::milliseconds(REPLY_WRITE_TIMEOUT_MS));
}

// What an existing file at a door path is.
enum class Existing { NONE, STALE, LIVE, OTHER };

Existing probe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Existing::NONE : Existing::OTHER;
  if (!S_ISSOCK(st.st_mode)) return Existing::OTHER;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Existing::OTHER;
  timeval tv{PROBE_TIMEOUT_MS / 1000, (PROBE_TIMEOUT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr;
  socklen_t len;
  Existing result = Existing::OTHER;
  if (io::makeAddress(path, addr, len)) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
      result = Existing::LIVE;
    else if (errno == ECONNREFUSED)
      result = Existing::STALE;
    else if (errno == EAGAIN)
      result = Existing::LIVE;  // a full listen queue: someone is serving it
  }
  close(fd);
  return result;
}

}  // namespace

void setRequestReadTimeoutMsImpl(int ms) {
  requestReadTimeoutMs.store(ms > 0 ? ms : REQUEST_READ_TIMEOUT_MS);
}

}  // namespace tmv::door

void tmv::door::setRequestReadTimeoutMs(int ms) {
  setRequestReadTimeoutMsImpl(ms);
}

using namespace tmv::door;

struct DoorServer::Impl {
  struct Door {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    DoorService* service = nullptr;
    std::thread acceptor;
  };

  // Written once at construction; readable by every thread without the lock.
  int wake[2] = {-1, -1};  // the read end becomes readable when the server stops

  mutable std::mutex mu;  // guards everything below
  std::condition_variable idle;
  DoorService* pending = nullptr;  // the service the next doorCreate serves
  std::vector<std::unique_ptr<Door>> doors;
  bool stopping = false;
  bool stopped = false;
  int active = 0;  // connection threads running
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::thread> conns;
  std::vector<std::uint64_t> finished;  // conns whose thread has ended, to be joined

  void acceptLoop(Door* door);
  void serve(int fd, DoorService* service);
  void reapFinished();
};

void DoorServer::Impl::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (std::uint64_t id : finished) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      done.push_back(std::move(it->second));
      conns.erase(it);
    }
    finished.clear();
  }
  for (std::thread& t : done) t.join();
}

void DoorServer::Impl::acceptLoop(Door* door) {
  for (;;) {
    pollfd fds[2] = {{door->fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    reapFinished();
    int fd = accept4(door->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: back off instead of spinning on a ready socket.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        poll(fds + 1, 1, 100);
      continue;
    }
    std::unique_lock<std::mutex> lock(mu);
    if (active >= MAX_CONCURRENT_CALLS) {
      lock.unlock();
      sendStatus(fd, DOOR_E_BUSY);
      close(fd);
      continue;
    }
    std::uint64_t id = nextId++;
    ++active;
    try {
      conns.emplace(id, std::thread([this, fd, id, service = door->service] {
                      serve(fd, service);
                      close(fd);
                      std::lock_guard<std::mutex> l(mu);
                      --active;
                      finished.push_back(id);
                      idle.notify_all();
                    }));
    } catch (...) {
      --active;
      lock.unlock();
      sendStatus(fd, DOOR_E_BUSY);
      close(fd);
    }
  }
}

void DoorServer::Impl::serve(int fd, DoorService* service) {
  if (!peerAllowed(fd)) {
    sendStatus(fd, DOOR_E_ACCESS);
    return;
  }
  auto deadline = io::Clock::now() + std::chrono::milliseconds(requestReadTimeoutMs.load());
  std::uint8_t head[wire::HEADER_BYTES];
  io::IoResult r = io::readFull(fd, head, sizeof head, deadline, wake[0]);
  // A connection closed or left silent before a request (a liveness probe, an idle
  // client) is dropped without a reply.
  if (r == io::IO_EOF || r == io::IO_TIMEOUT || r == io::IO_ERROR) return;
  if (r == io::IO_STOPPED) return sendStatus(fd, DOOR_E_SHUTDOWN);
  wire::Header h;
  if (r != io::IO_OK || wire::decodeHeader(head, sizeof head, wire::KIND_REQUEST, h) != 0)
    return sendStatus(fd, DOOR_E_PROTOCOL);
  std::string body(h.length, '\0');
  r = io::readFull(fd, body.data(), body.size(), deadline, wake[0]);
  if (r == io::IO_TIMEOUT || r == io::IO_ERROR) return;
  if (r == io::IO_STOPPED) return sendStatus(fd, DOOR_E_SHUTDOWN);
  CallContext ctx;
  if (r != io::IO_OK || wire::decodeBody(h, reinterpret_cast<const std::uint8_t*>(body.data()),
                                         body.size(), ctx.params) != 0)
    return sendStatus(fd, DOOR_E_PROTOCOL);
  body = std::string();

  ctx.method = h.code;
  ctx.reply = [fd](const std::vector<Value>& results) {
    std::string msg;
    // Results beyond the limits cannot be sent; the caller learns that, not a truncation.
    if (wire::encode(wire::KIND_REPLY, 0, results, msg) != 0)
      return sendStatus(fd, DOOR_E_PROTOCOL);
    io::writeFull(fd, msg.data(), msg.size(),
                  io::Clock::now() + std::chrono::milliseconds(REPLY_WRITE_TIMEOUT_MS));
  };
  if (!dispatchCall(service, ctx)) return sendStatus(fd, DOOR_E_SHUTDOWN);
  if (!ctx.replied) sendStatus(fd, DOOR_E_NO_REPLY);
}

DoorServer::DoorServer(int /*flags*/) : impl_(new Impl) {
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

DoorServer::~DoorServer() {
  shutdown();
  if (impl_->wake[0] >= 0) close(impl_->wake[0]);
  if (impl_->wake[1] >= 0) close(impl_->wake[1]);
  delete impl_;
}

int DoorServer::registerObj(DoorService* service, int /*flags*/) {
  if (service == nullptr) return EINVAL;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pending = service;
  return 0;
}

int DoorServer::doorCreate(const char* path, int /*flags*/) {
  if (path == nullptr) return EINVAL;
  if (impl_->wake[0] < 0) return EMFILE;
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->stopping) return ESHUTDOWN;
  if (impl_->pending == nullptr) return EINVAL;
  DoorService* service = impl_->pending;
  lock.unlock();

  auto door = std::make_unique<Impl::Door>();
  door->path = path;
  door->service = service;
  sockaddr_un addr;
  socklen_t len;
  if (!io::makeAddress(door->path, addr, len)) return ENAMETOOLONG;

  switch (probe(door->path)) {
    case Existing::LIVE:
      return EADDRINUSE;
    case Existing::OTHER:
      // Not a socket (or unreadable): never delete a file the door does not own.
      if (struct stat st; lstat(path, &st) == 0) return EEXIST;
      return errno;
    case Existing::STALE:
      if (unlink(path) != 0 && errno != ENOENT) return errno;
      break;
    case Existing::NONE:
      break;
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int rc = 0;
  {
    // The file is created owner-only: no moment exists in which others could connect.
    std::lock_guard<std::mutex> um(umaskMutex);
    mode_t old = umask(0177);  // a socket is created 0777 & ~umask: 0600
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) rc = errno;
    umask(old);
  }
  struct stat st;
  if (rc == 0 && stat(path, &st) != 0) rc = errno;
  if (rc == 0 && listen(fd, LISTEN_BACKLOG) != 0) {
    rc = errno;
    unlink(path);
  }
  if (rc != 0) {
    close(fd);
    return rc;  // EADDRINUSE here: another server won the race for the path
  }
  door->fd = fd;
  door->dev = st.st_dev;
  door->ino = st.st_ino;

  lock.lock();
  if (impl_->stopping) {
    lock.unlock();
    unlink(path);
    close(fd);
    return ESHUTDOWN;
  }
  Impl::Door* d = door.get();
  try {
    d->acceptor = std::thread([this, d] { impl_->acceptLoop(d); });
  } catch (...) {
    lock.unlock();
    unlink(path);
    close(fd);
    return EAGAIN;
  }
  impl_->doors.push_back(std::move(door));
  return 0;
}

void DoorServer::shutdown() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->stopping) {
    // A second caller waits for the first to finish.
    impl_->idle.wait(lock, [&] { return impl_->stopped; });
    return;
  }
  impl_->stopping = true;
  lock.unlock();
  if (impl_->wake[1] >= 0) {
    char c = 1;
    while (write(impl_->wake[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // doors is only appended to before stopping is set, so it is stable now.
  for (auto& d : impl_->doors) {
    if (d->acceptor.joinable()) d->acceptor.join();
    // Remove the file only if it is still ours: another server may have replaced it.
    struct stat st;
    if (lstat(d->path.c_str(), &st) == 0 && st.st_dev == d->dev && st.st_ino == d->ino)
      unlink(d->path.c_str());
    close(d->fd);
    d->fd = -1;
  }
  lock.lock();
  impl_->idle.wait(lock, [&] { return impl_->active == 0; });
  std::map<std::uint64_t, std::thread> conns = std::move(impl_->conns);
  impl_->conns.clear();
  impl_->finished.clear();
  lock.unlock();
  for (auto& [id, t] : conns) t.join();
  lock.lock();
  impl_->stopped = true;
  impl_->idle.notify_all();
}

int DoorServer::callsInProgress() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->active;
}
