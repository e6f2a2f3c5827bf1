// Door calls against the bare socket, measured in the same run.
//
// References, built here: a raw AF_UNIX SOCK_SEQPACKET request/reply echo (one send and
// one receive on each side) served by one thread per connection. The door echo sends the
// same bytes (a request carrying one component, a reply carrying one int) through
// DoorClient and a DoorServer. Door and raw runs alternate, RUNS of each (which goes first
// alternating too); every figure is the median of its runs, and the ratio the median of
// the ratios of the runs taken side by side, so that a slow spell of a shared machine
// moves a pair of runs together rather than one side of the ratio. Servers run in
// processes of their own, forked before any thread exists.
//
// Rows (stdout), one per figure, tab-separated:
//   row <name> <figure> <unit> <reference> <ratio>
// with the ratio taken as figure / reference: above 1 a time is slower than its
// reference, below 1 a rate is. Lines starting with '#' describe the run.
// Usage: door_ratio_bench [--runs N] [--ms M] [--only ROW]
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DoorIo.h"
#include "DoorWire.h"
#include "door.h"

namespace {

using Clock = std::chrono::steady_clock;
using tmv::door::Value;

int RUNS = 11;
const char* ONLY = nullptr;  // --only NAME: run that row alone
int RUN_MS = 150;            // each timed run
constexpr int CLIENT_PROCESSES = 8;

// The shape of the plug-in's calls: one component in, one int status out.
TMVComponent sampleComponent() {
  return TMVComponent(tmv::LOC_SLOT0, 5, tmv::TYPE_CPU);
}

std::string requestBytes() {
  std::string out;
  tmv::door::wire::encode(tmv::door::wire::KIND_REQUEST, 1, {sampleComponent()}, out);
  return out;
}
std::string replyBytes() {
  std::string out;
  tmv::door::wire::encode(tmv::door::wire::KIND_REPLY, 0, {std::int32_t{5}}, out);
  return out;
}

class Echo : public DoorService {
 public:
  Echo() : DoorService(true) {}
  void methodDispatch() override {
    TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
    getParam(c);
    setReturn(c.number);
    doorReturn();
  }
};

// ---- CPU sets --------------------------------------------------------------------------

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void pinTo(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- Servers, each in a child process --------------------------------------------------

enum class ServerKind { RAW, DOOR };

struct Server {
  pid_t pid = -1;
  std::string path;
};

void rawServe(const std::string& path) {
  int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len;
  tmv::door::io::makeAddress(path, addr, len);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(lfd, 64) != 0)
    _exit(3);
  const std::string reply = replyBytes();
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One thread per connection, blocking: the cheapest request/reply server there is.
    std::thread([c, &reply] {
      char buf[256];
      for (;;) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      close(c);
    }).detach();
  }
}

void doorServe(const std::string& path, int ready) {
  Echo service;
  DoorServer server(1);
  if (server.registerObj(&service, 0) != 0 || server.doorCreate(path.c_str(), 0) != 0) _exit(3);
  char c = 1;
  (void)!write(ready, &c, 1);
  for (;;) pause();
}

Server startServer(ServerKind kind, const std::string& path, const std::vector<int>& cpus) {
  int p[2];
  if (pipe(p) != 0) std::exit(2);
  Server s;
  s.path = path;
  s.pid = fork();
  if (s.pid == 0) {
    close(p[0]);
    pinTo(cpus);
    if (kind == ServerKind::DOOR) doorServe(path, p[1]);
    // The raw server: listening before it says so.
    std::thread([path] { rawServe(path); }).detach();
    // Wait until the socket exists, then tell the parent.
    while (access(path.c_str(), F_OK) != 0) std::this_thread::yield();
    char c = 1;
    (void)!write(p[1], &c, 1);
    for (;;) pause();
  }
  close(p[1]);
  char c;
  if (read(p[0], &c, 1) != 1) {
    std::fprintf(stderr, "server for %s did not start\n", path.c_str());
    std::exit(2);
  }
  close(p[0]);
  return s;
}

void stopServer(Server& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
  unlink(s.path.c_str());
  s.pid = -1;
}

// ---- Clients ---------------------------------------------------------------------------

// Calls made in `ms` milliseconds by one client of the given kind (after a warm-up).
long clientCalls(ServerKind kind, const std::string& path, int ms) {
  const auto run = std::chrono::milliseconds(ms);
  long calls = 0;
  if (kind == ServerKind::RAW) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len;
    tmv::door::io::makeAddress(path, addr, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return -1;
    const std::string req = requestBytes();
    char buf[256];
    auto once = [&] {
      return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
             recv(fd, buf, sizeof buf, 0) > 0;
    };
    for (int i = 0; i < 200; ++i) once();
    const auto end = Clock::now() + run;
    while (Clock::now() < end) {
      for (int i = 0; i < 64; ++i)
        if (!once()) return -1;
      calls += 64;
    }
    close(fd);
    return calls;
  }
  tmv::door::DoorClient client(path);
  const std::vector<Value> params{sampleComponent()};
  std::vector<Value> out;
  for (int i = 0; i < 200; ++i) client.call(1, params, out);
  const auto end = Clock::now() + run;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i)
      if (client.call(1, params, out) != 0) return -1;
    calls += 64;
  }
  return calls;
}

// Calls per second of `processes` client processes at once, each for RUN_MS.
double ratePerSecond(ServerKind kind, const std::string& path, int processes,
                     const std::vector<int>& cpus) {
  std::vector<pid_t> pids;
  std::vector<int> reads;
  int go[2];
  if (pipe(go) != 0) std::exit(2);
  for (int i = 0; i < processes; ++i) {
    int p[2];
    if (pipe(p) != 0) std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      close(go[1]);
      pinTo(cpus);
      char c;
      (void)!read(go[0], &c, 1);  // all start together
      long n = clientCalls(kind, path, RUN_MS);
      (void)!write(p[1], &n, sizeof n);
      _exit(0);
    }
    close(p[1]);
    pids.push_back(pid);
    reads.push_back(p[0]);
  }
  close(go[0]);
  close(go[1]);  // EOF releases every client at once
  long total = 0;
  bool failed = false;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    long n = -1;
    if (read(reads[i], &n, sizeof n) != sizeof n || n < 0) failed = true;
    total += n;
    close(reads[i]);
    waitpid(pids[i], nullptr, 0);
  }
  if (failed) return -1;
  return static_cast<double>(total) / (RUN_MS / 1000.0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void row(const char* name, double figure, const char* unit, double reference, double ratio) {
  std::printf("row\t%s\t%.3f\t%s\t%.3f\t%.3f\n", name, figure, unit, reference, ratio);
}

// Calls per second: the medians of each side, and the median of door / raw over the
// pairs of runs made side by side.
struct Rates {
  double door, raw, ratio;
};

// RUNS pairs of runs, the order within a pair alternating: fn(kind) gives one run's rate.
template <class Fn>
Rates interleaved(Fn fn) {
  std::vector<double> door, raw, ratios;
  for (int r = 0; r < RUNS; ++r) {
    double d, w;
    if (r % 2 == 0) {
      w = fn(ServerKind::RAW);
      d = fn(ServerKind::DOOR);
    } else {
      d = fn(ServerKind::DOOR);
      w = fn(ServerKind::RAW);
    }
    door.push_back(d);
    raw.push_back(w);
    ratios.push_back(w > 0 ? d / w : 0);
  }
  return {median(door), median(raw), median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) RUNS = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--ms") == 0) RUN_MS = std::max(20, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) ONLY = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> cpus = allowedCpus();
  if (cpus.empty()) return 2;
  const std::vector<int> one{cpus[0]};
  const std::vector<int> four(cpus.begin(), cpus.begin() + std::min<std::size_t>(4, cpus.size()));

  const char* base = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(base && *base ? base : "/tmp") + "/tmv-door-ratio-XXXXXX";
  std::vector<char> t(dirTemplate.begin(), dirTemplate.end());
  t.push_back('\0');
  if (mkdtemp(t.data()) == nullptr) return 2;
  const std::string dir = t.data();
  const std::string rawPath = dir + "/raw", doorPath = dir + "/door";

  std::printf(
      "# door echo vs raw AF_UNIX SOCK_SEQPACKET (thread per connection), %d runs of %d ms,"
      " medians; request %zu bytes, reply %zu bytes\n",
      RUNS, RUN_MS, requestBytes().size(), replyBytes().size());
  std::printf("# cpus: one = %d, four = %zu of %zu allowed\n", one[0], four.size(), cpus.size());

  struct Setting {
    const char* name;
    const std::vector<int>& cpus;
    int clients;
  } settings[] = {
      {"door_echo_1client_1cpu", one, 1},
      {"door_echo_1client_4cpu", four, 1},
      {"door_echo_8clients_4cpu", four, CLIENT_PROCESSES},
  };
  for (const Setting& s : settings) {
    if (ONLY != nullptr && std::strcmp(ONLY, s.name) != 0) continue;
    Server raw = startServer(ServerKind::RAW, rawPath, s.cpus);
    Server door = startServer(ServerKind::DOOR, doorPath, s.cpus);
    Rates p = interleaved([&](ServerKind k) {
      return ratePerSecond(k, k == ServerKind::RAW ? rawPath : doorPath, s.clients, s.cpus);
    });
    stopServer(raw);
    stopServer(door);
    if (p.door <= 0 || p.raw <= 0) {
      std::fprintf(stderr, "%s: a client failed\n", s.name);
      return 1;
    }
    if (s.clients == 1) {
      // A round trip in microseconds; the ratio is door / raw (goal: at most 1.25 on one
      // CPU, 1.5 on four).
      row(s.name, 1e6 / p.door, "us", 1e6 / p.raw, 1 / p.ratio);
    } else {
      // Calls per second; the ratio is door / raw (goal: at least 0.8).
      row(s.name, p.door, "calls/s", p.raw, p.ratio);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
