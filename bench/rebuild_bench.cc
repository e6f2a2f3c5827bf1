// The FRU event service at work, in one process over real doors: the simulated platform
// daemons (platsim's Simulator), the plug-in with the tree library, and vexad's client
// door with a watcher long-polling it, as `fructl watch` does.
//
//   BM_Rebuild            the start-up rebuild of the default machine, from the plug-in's
//                         init until every event has been completed; counters: daemon calls,
//                         events, and the delay from each event's post to its arrival at
//                         the watcher (p50, p99, max, in µs).
//   BM_EventsAtRest       the same delay for events of single unit operations, one at a
//                         time, on a machine at rest.
//   BM_HotPlugStorm       8 clients, each on an expander of its own, cycling its CPU board
//                         through power off, power on, remove and insert, as the platform
//                         daemons would call the plug-in; counters: operations per second,
//                         daemon calls per operation, p99 latency of each operation.
//                         Each run is followed by its fair reference, in the same run: the
//                         storm's own call pattern (daemon calls per operation kind, captured
//                         from one cycle of the product before the storm) replayed by 8
//                         threads over bare SEQPACKET sockets against a server with a thread
//                         per connection, obeying the registry's rule: a removal holds one
//                         shared mutex across all its calls, and every other operation's
//                         registry look-up takes that mutex first (counters replay_*).
//   BM_HotPlugStormControlDoor
//                         the same storm with each client calling the simulator's control
//                         door, as `fructl sim` and bench/storm_client do; the simulator then
//                         calls the plug-in's door: one more round trip per operation, which
//                         its replay makes too.
//   BM_RebuildReplay      the fair reference of the rebuild: its own daemon calls, traced by
//                         the door library during a rebuild of this run (which thread made
//                         each, in which order, the bytes each way), replayed over bare
//                         AF_UNIX SEQPACKET socket pairs against an echo thread per
//                         connection that answers each request with its traced reply size,
//                         every replay thread making its calls one after another as the
//                         rebuild's thread did, on the same CPUs. BM_Rebuild and the replay
//                         both count the process's CPU time per daemon call (cpu_per_call_us).
//   BM_RebuildNoRecords, BM_HotPlugStormNoRecords
//                         the same two with vexad's unit records turned off: the reference of
//                         what the records cost.
//   BM_RebuildWithHistory, BM_HotPlugStormWithHistory
//                         the same two with the history writer (fruhistd's engine, on a
//                         thread of its own) reading the stream through vexad's door and
//                         storing it in an SQLite file: its cost is their ratio.
//   BM_ReadinessCall      the plug-in's method 5 (are a board's SEEPROMs ready) from a
//                         client of its door: the plug-in asks the hardware-access daemon
//                         for the component's type, a nested door call, then answers;
//                         every thread on one CPU, as the raw round trip.
//   BM_RawRoundTrip       the reference: one request and one reply over an AF_UNIX
//                         SEQPACKET socket pair, door-call sized, echoed by a thread on
//                         the same CPU.
// bench/run.sh turns these into the ratios of the table.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DoorTrace.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "SimControlClient.h"
#include "Simulator.h"
#include "TempDir.h"
#include "door.h"
#include "doornames.h"
#include "histstore.h"
#include "histwriter.h"
#include "vexa.h"
#include "vexadclient.h"
#include "vexadservice.h"
#include "vexadstream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Repetitions of the rebuilds and of the storms, interleaved by bench/run.sh. On a shared
// host single runs spread widely (the rebuild by some 15 %, the storm's runs fall on two
// levels), and a cost read as the ratio of two medians, the records' 5 % say, needs many
// runs of each side: five rebuilds and three storms gave the records' cost 1.04x in one
// run and 1.18x in the next.
constexpr int kRebuildRepetitions = 15;
constexpr int kStormRepetitions = 9;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int cpusUsable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// CPU time this process has used so far (every thread, user and system).
Clock::duration processCpu() {
  rusage u{};
  (void)getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::uint64_t daemonCalls(const platsim::Simulator& sim) {
  platsim::Stats s = sim.stats();
  std::uint64_t n = s.hotPlugCalls;
  for (std::uint64_t c : s.calls) n += c;
  return n;
}

// Measures, for every event, the delay from its post to its hand-over to the tree's
// consumers, and to its arrival at a watcher of vexad's client door. A consumer
// subscribed after vexad's own reads the tree's stamp of the event and the sequence
// number vexad's watchers gave it; the watcher's poll loop matches arrivals by that number.
class DeliveryProbe {
 public:
  explicit DeliveryProbe(vexad::WatcherSet& watchers) : watchers_(watchers) {
    consumer_ = vexa::subscribe([this](const char*, const void*) {
      Clock::time_point now = Clock::now();
      vexa::EventStamp s = vexa::deliveringEvent();
      std::uint64_t seq = watchers_.eventsSeen();  // just given by vexad's consumer
      std::lock_guard<std::mutex> lock(mu_);
      if (!recording_) return;
      // vexad's consumer ran first: the watcher may have the event already.
      auto it = early_.find(seq);
      if (it == early_.end()) {
        pending_[seq] = Pending{s.accepted, now};
        return;
      }
      record(Pending{s.accepted, now}, it->second);
      early_.erase(it);
    });
    std::string error;
    if (client_.subscribe(watcher_, error) != 0) std::abort();
    poller_ = std::thread([this] { pollLoop(); });
  }
  ~DeliveryProbe() {
    stop_ = true;
    poller_.join();
    std::string error;
    (void)client_.unsubscribe(watcher_, error);
    vexa::unsubscribe(consumer_);
  }

  // Starts a measurement: events delivered from now on are measured.
  void begin() {
    vexa::drainEvents();
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();
    early_.clear();
    delays_ = Delays{};
    recording_ = true;
  }
  struct Delays {
    std::vector<double> toWatcher, toConsumers;  // µs
  };
  // Ends it once every event delivered meanwhile has reached the watcher.
  Delays end() {
    vexa::drainEvents();
    std::unique_lock<std::mutex> lock(mu_);
    recording_ = false;
    caughtUp_.wait(lock, [&] { return pending_.empty(); });
    return std::move(delays_);
  }

 private:
  struct Pending {
    Clock::time_point accepted, handed;
  };

  void record(const Pending& p, Clock::time_point arrived) {
    delays_.toWatcher.push_back(micros(arrived - p.accepted));
    delays_.toConsumers.push_back(micros(p.handed - p.accepted));
  }

  void pollLoop() {
    while (!stop_) {
      vexad::VexadClient::Events ev;
      std::string error;
      if (client_.poll(watcher_, 100, ev, error) != 0) continue;
      Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      for (const nlohmann::json& e : ev.events) {
        std::uint64_t seq = e.value("seq", std::uint64_t{0});
        auto it = pending_.find(seq);
        if (it == pending_.end()) {
          if (recording_) early_[seq] = now;
          continue;
        }
        record(it->second, now);
        pending_.erase(it);
      }
      caughtUp_.notify_all();
    }
  }

  vexad::WatcherSet& watchers_;
  vexad::VexadClient client_;
  unsigned watcher_ = 0;
  int consumer_ = 0;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable caughtUp_;
  bool recording_ = false;
  std::unordered_map<std::uint64_t, Pending> pending_;          // delivered, not at the watcher yet
  std::unordered_map<std::uint64_t, Clock::time_point> early_;  // at the watcher first
  Delays delays_;
};

// The platform daemons, vexad's client door and the tree, on a run directory of their
// own; the plug-in started and stopped by the benchmarks.
class Service {
 public:
  Service() {
    tmv::setRunDir(dir_.path());
    vexa::setSysroot(TMV_BENCH_SYSROOT);
    vexa::startEvents();
    vexa::resetTree();
    sim_ = std::make_unique<platsim::Simulator>(platsim::defaultMachine());
    if (sim_->start() != 0) std::abort();
    service_ = std::make_unique<vexad::VexadService>();
    server_ = std::make_unique<DoorServer>(0);
    if (server_->registerObj(service_.get(), 0) != 0 || server_->doorCreate(VEXAD_DOOR, 0) != 0)
      std::abort();
    probe_ = std::make_unique<DeliveryProbe>(service_->watchers());
  }
  ~Service() {
    if (running_) stopPlugin();
    probe_.reset();
    service_->shutdown();
    server_.reset();
    service_.reset();
    sim_->stop();
  }

  void startPlugin() {
    FRUEventPluginInit();
    running_ = true;
  }
  void waitForRebuild() {
    FRUTree::waitForRebuild();
    vexa::drainEvents();
  }
  void stopPlugin() {
    FRUEventPluginFini();
    running_ = false;
    vexa::drainEvents();
    vexa::resetTree();
    FRUStateManager::instance()->clearFRUStateMap();
  }

  // Unit records on (vexad's default) or off, for the runs that measure their cost.
  void unitRecords(bool on) { service_->watchers().setUnitRecords(on); }
  platsim::Simulator& sim() { return *sim_; }
  DeliveryProbe& probe() { return *probe_; }
  // The events vexad's stream has numbered.
  std::uint64_t lastSeq() { return service_->watchers().eventsSeen(); }

 private:
  tmvtest::TempDir dir_{"bench-rebuild"};
  std::unique_ptr<platsim::Simulator> sim_;
  std::unique_ptr<vexad::VexadService> service_;
  std::unique_ptr<DoorServer> server_;
  std::unique_ptr<DeliveryProbe> probe_;
  bool running_ = false;
};

Service& service() {
  static Service* s = new Service;  // lives until the process ends
  return *s;
}

// The history writer beside the service, as fruhistd runs beside vexad, until destroyed;
// then it is asked whether it stored everything (`caughtUp`).
class HistoryBeside {
 public:
  HistoryBeside() {
    std::string error;
    if (tmv::history::HistoryStore::open(dir_ / "history.db", {}, store_, error) != 0) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    writer_ =
        std::make_unique<tmv::history::HistoryWriter>(*store_, source_, [](const std::string&) {});
    thread_ = std::thread([this] { writer_->run([this] { return stop_.load(); }); });
    // What the ring holds of earlier runs is stored first, before anything is measured.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!writer_->caughtUp() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~HistoryBeside() {
    stop_ = true;
    thread_.join();
  }
  // Waits (30 s at most) until the writer has stored event `seq`.
  void waitFor(std::uint64_t seq) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (writer_->storedThrough() < seq && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  tmvtest::TempDir dir_{"bench-history"};
  std::unique_ptr<tmv::history::HistoryStore> store_;
  tmv::history::VexadStream source_;
  std::unique_ptr<tmv::history::HistoryWriter> writer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void setDelayCounters(benchmark::State& state, const DeliveryProbe::Delays& d) {
  state.counters["events"] = static_cast<double>(d.toWatcher.size());
  state.counters["delay_p50_us"] = percentile(d.toWatcher, 0.50);
  state.counters["delay_p99_us"] = percentile(d.toWatcher, 0.99);
  state.counters["delay_max_us"] = percentile(d.toWatcher, 1.0);
  state.counters["handover_p99_us"] = percentile(d.toConsumers, 0.99);
}

void rebuild(benchmark::State& state, bool withHistory, bool records = true) {
  Service& s = service();
  s.unitRecords(records);
  std::unique_ptr<HistoryBeside> history;
  if (withHistory) history = std::make_unique<HistoryBeside>();
  for (auto _ : state) {
    // The history has stored what came before: each rebuild pays for its own events.
    if (history) history->waitFor(s.lastSeq());
    std::uint64_t calls0 = daemonCalls(s.sim());
    s.probe().begin();
    const Clock::duration cpu0 = processCpu();
    Clock::time_point t0 = Clock::now();
    s.startPlugin();
    s.waitForRebuild();
    Clock::time_point t1 = Clock::now();
    const Clock::duration cpu = processCpu() - cpu0;
    DeliveryProbe::Delays delays = s.probe().end();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    const std::uint64_t calls = daemonCalls(s.sim()) - calls0;
    state.counters["daemon_calls"] = static_cast<double>(calls);
    state.counters["cpu_per_call_us"] = micros(cpu) / static_cast<double>(calls);
    state.counters["frus"] = static_cast<double>(vexa::liveNodeCount());
    setDelayCounters(state, delays);
    s.stopPlugin();
  }
  state.counters["cpus"] = cpusUsable();
  s.unitRecords(true);
}
void BM_Rebuild(benchmark::State& state) {
  rebuild(state, /* withHistory = */ false);
}
void BM_RebuildWithHistory(benchmark::State& state) {
  rebuild(state, /* withHistory = */ true);
}
void BM_RebuildNoRecords(benchmark::State& state) {
  rebuild(state, /* withHistory = */ false, /* records = */ false);
}
BENCHMARK(BM_RebuildNoRecords)
    ->Iterations(1)
    ->Repetitions(kRebuildRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildWithHistory)
    ->Iterations(1)
    ->Repetitions(kRebuildRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuild)
    ->Iterations(1)
    ->Repetitions(kRebuildRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The rebuild's own calls, replayed over bare sockets ------------------------------------

// One traced rebuild's daemon calls, per calling thread in the order it made them: the
// bytes each way and the door (an index into `doors`).
struct CallPattern {
  struct Call {
    std::size_t request, reply;
    unsigned door;
  };
  std::vector<std::string> doors;
  std::vector<std::vector<Call>> threads;
  std::size_t calls = 0;
};

// Traces a start-up rebuild of this run with the door library's call trace: every
// outgoing call but the benchmark watcher's polls of vexad's door.
CallPattern captureRebuild() {
  Service& s = service();
  tmv::door::startCallTrace();
  s.startPlugin();
  s.waitForRebuild();
  std::vector<tmv::door::TracedCall> trace = tmv::door::stopCallTrace();
  s.stopPlugin();
  CallPattern p;
  std::unordered_map<unsigned, std::size_t> threadIndex;
  for (const tmv::door::TracedCall& c : trace) {
    if (c.path == VEXAD_DOOR) continue;
    auto d = std::find(p.doors.begin(), p.doors.end(), c.path);
    if (d == p.doors.end()) d = p.doors.insert(p.doors.end(), c.path);
    auto [t, fresh] = threadIndex.try_emplace(c.thread, p.threads.size());
    if (fresh) p.threads.emplace_back();
    p.threads[t->second].push_back(
        {c.requestBytes, c.replyBytes, static_cast<unsigned>(d - p.doors.begin())});
    ++p.calls;
  }
  return p;
}

// A rebuild's calls as the real vexad traced them (VEXAD_CALL_TRACE, vexaddaemon.h): one
// call a line, "thread<TAB>door<TAB>method<TAB>request bytes<TAB>reply bytes<TAB>result".
// Its calls to its own door, if any, are left out as the in-process capture leaves them.
CallPattern loadRebuild(const std::string& file) {
  CallPattern p;
  std::ifstream in(file);
  std::unordered_map<unsigned, std::size_t> threadIndex;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned thread = 0, method = 0;
    std::string path;
    std::size_t request = 0, reply = 0;
    if (!(fields >> thread >> path >> method >> request >> reply)) continue;
    if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/vexad_door") == 0) continue;
    auto d = std::find(p.doors.begin(), p.doors.end(), path);
    if (d == p.doors.end()) d = p.doors.insert(p.doors.end(), path);
    auto [t, fresh] = threadIndex.try_emplace(thread, p.threads.size());
    if (fresh) p.threads.emplace_back();
    p.threads[t->second].push_back({request, reply, static_cast<unsigned>(d - p.doors.begin())});
    ++p.calls;
  }
  return p;
}

// REBUILD_TRACE_FILE names a trace of the real vexad's rebuild to replay instead of the
// one this run captures in process (bench/rebuild_daemons.sh sets it).
const CallPattern& rebuildPattern() {
  static const CallPattern p = [] {
    const char* file = std::getenv("REBUILD_TRACE_FILE");
    return file != nullptr && *file != '\0' ? loadRebuild(file) : captureRebuild();
  }();
  return p;
}

// The replay's server: an echo thread per connection. Each request carries the size of
// its reply in its first four bytes.
constexpr std::size_t kReplayMaxBytes = 64 * 1024;

void replayEcho(int fd) {
  std::vector<char> buf(kReplayMaxBytes);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 4) return;
    std::uint32_t reply;
    std::memcpy(&reply, buf.data(), sizeof reply);
    if (::send(fd, buf.data(), reply, MSG_NOSIGNAL) < 0) return;
  }
}

void BM_RebuildReplay(benchmark::State& state) {
  const CallPattern& p = rebuildPattern();
  if (p.calls == 0) {
    state.SkipWithError("the rebuild made no daemon calls");
    return;
  }
  for (auto _ : state) {
    // A connection per thread and door, each with its echo thread, made before the clock.
    const std::size_t nThreads = p.threads.size(), nDoors = p.doors.size();
    std::vector<int> clientFd(nThreads * nDoors, -1);
    std::vector<std::thread> servers;
    for (std::size_t i = 0; i < clientFd.size(); ++i) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
      clientFd[i] = sv[0];
      servers.emplace_back([fd = sv[1]] {
        replayEcho(fd);
        ::close(fd);
      });
    }
    std::mutex mu;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (std::size_t t = 0; t < nThreads; ++t) {
      clients.emplace_back([&, t] {
        std::vector<char> buf(kReplayMaxBytes);
        {
          std::unique_lock<std::mutex> lock(mu);
          go.wait(lock, [&] { return started; });
        }
        for (const CallPattern::Call& c : p.threads[t]) {
          const int fd = clientFd[t * nDoors + c.door];
          const auto reply = static_cast<std::uint32_t>(std::max<std::size_t>(c.reply, 1));
          std::memcpy(buf.data(), &reply, sizeof reply);
          const std::size_t request = std::max<std::size_t>(c.request, sizeof reply);
          if (::send(fd, buf.data(), request, MSG_NOSIGNAL) != static_cast<ssize_t>(request) ||
              ::recv(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(reply))
            ++failures;
        }
      });
    }
    const Clock::duration cpu0 = processCpu();
    const Clock::time_point t0 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      started = true;
    }
    go.notify_all();
    for (std::thread& c : clients) c.join();
    const Clock::time_point t1 = Clock::now();
    const Clock::duration cpu = processCpu() - cpu0;
    for (int fd : clientFd) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    for (std::thread& sv : servers) sv.join();
    if (failures != 0) state.SkipWithError("a replayed call failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["daemon_calls"] = static_cast<double>(p.calls);
    state.counters["threads"] = static_cast<double>(nThreads);
    state.counters["cpu_per_call_us"] = micros(cpu) / static_cast<double>(p.calls);
  }
  state.counters["cpus"] = cpusUsable();
}
BENCHMARK(BM_RebuildReplay)
    ->Iterations(1)
    ->Repetitions(kRebuildRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_EventsAtRest(benchmark::State& state) {
  Service& s = service();
  s.startPlugin();
  s.waitForRebuild();
  const TMVComponent board(tmv::LOC_SLOT0, 4, tmv::TYPE_NONE);
  for (auto _ : state) {
    s.probe().begin();
    // One operation at a time, each finished (events delivered) before the next.
    for (int i = 0; i < 50; ++i) {
      if (s.sim().hotPowerOff(board) != 0 || s.sim().hotPowerOn(board) != 0)
        state.SkipWithError("hot-plug call failed");
      vexa::drainEvents();
    }
    setDelayCounters(state, s.probe().end());
  }
  s.stopPlugin();
}
BENCHMARK(BM_EventsAtRest)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// ---- Hot-plug storm ----------------------------------------------------------------------

constexpr int kStormClients = 8;
constexpr int kStormCycles = 25;  // per client: 4 operations each
const char* const kStormOps[] = {"poweroff", "poweron", "remove", "insert"};
enum StormOp { POWER_OFF = 0, POWER_ON = 1, REMOVE = 2, INSERT = 3 };

// How a storm's clients reach the plug-in: the simulator's hot-plug calls made in
// process, or a client of the simulator's control door (one more round trip each).
enum class StormPath { SIMULATOR, CONTROL_DOOR };

int stormOp(Service& s, StormPath path, int op, const TMVComponent& board) {
  if (path == StormPath::SIMULATOR)
    return op == POWER_OFF  ? s.sim().hotPowerOff(board)
           : op == POWER_ON ? s.sim().hotPowerOn(board)
           : op == REMOVE   ? s.sim().hotRemove(board)
                            : s.sim().hotInsert(board);
  thread_local platsim::SimControlClient control;
  int plugin = 0;
  const int rc = op == POWER_OFF  ? control.powerOff(board, plugin)
                 : op == POWER_ON ? control.powerOn(board, plugin)
                 : op == REMOVE   ? control.remove(board, plugin)
                                  : control.insert(board, plugin);
  return rc != 0 ? rc : plugin;
}

// The storm's call pattern, as the product makes it: the round trips of each operation
// kind, counted by the simulator over one cycle of one board made alone (the hot-plug
// call itself included, and the control door's call when the storm goes through it).
struct StormPattern {
  std::uint64_t calls[4] = {};
};

StormPattern captureStormPattern(Service& s, StormPath path) {
  StormPattern p;
  const TMVComponent board(tmv::LOC_SLOT0, 0, tmv::TYPE_NONE);
  // The second cycle is counted: it starts, as every later cycle of the storm does, from
  // the board the first one left (inserted, not powered).
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (int op = 0; op < 4; ++op) {
      const std::uint64_t before = daemonCalls(s.sim());
      if (stormOp(s, path, op, board) != 0) std::abort();
      vexa::drainEvents();
      p.calls[op] = daemonCalls(s.sim()) - before + (path == StormPath::CONTROL_DOOR ? 1 : 0);
    }
  }
  return p;
}

// The fair reference: `pattern` replayed by kStormClients threads, each on a connection of
// its own to a bare SEQPACKET echo with a thread per connection (requests and replies of
// door-call size), under the registry's rule: a removal holds one shared mutex across all
// its calls; every other operation takes it once first, as its registry look-up waits for
// a removal in progress. Operations per second, and the p99 of each kind (µs).
struct ReplayResult {
  double opsPerS = 0;
  double p99[4] = {};
};

ReplayResult replayStorm(const StormPattern& pattern) {
  std::vector<int> serverFds;
  std::vector<std::thread> echoes;
  std::vector<int> clientFds;
  for (int c = 0; c < kStormClients; ++c) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    clientFds.push_back(sv[0]);
    serverFds.push_back(sv[1]);
    echoes.emplace_back([fd = sv[1]] {
      char buf[64];
      while (::recv(fd, buf, sizeof buf, 0) > 0)
        if (::send(fd, buf, 24, MSG_NOSIGNAL) < 0) break;
    });
  }
  std::mutex registry;  // stands for mapMutex
  std::vector<std::vector<double>> lat(4);
  std::mutex latMu;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kStormClients; ++c) {
    clients.emplace_back([&, fd = clientFds[c]] {
      char req[64] = {1}, rep[64];
      auto calls = [&](std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
          if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) ||
              ::recv(fd, rep, sizeof rep, 0) != 24)
            std::abort();
      };
      std::vector<std::vector<double>> mine(4);
      for (int k = 0; k < kStormCycles; ++k) {
        for (int op = 0; op < 4; ++op) {
          const Clock::time_point a = Clock::now();
          if (op == REMOVE) {
            std::lock_guard<std::mutex> hold(registry);
            calls(pattern.calls[op]);
          } else {
            { std::lock_guard<std::mutex> lookUp(registry); }
            calls(pattern.calls[op]);
          }
          mine[op].push_back(micros(Clock::now() - a));
        }
      }
      std::lock_guard<std::mutex> lock(latMu);
      for (int op = 0; op < 4; ++op)
        lat[op].insert(lat[op].end(), mine[op].begin(), mine[op].end());
    });
  }
  for (std::thread& t : clients) t.join();
  const Clock::time_point t1 = Clock::now();
  for (int fd : clientFds) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : echoes) t.join();
  for (int fd : clientFds) ::close(fd);
  for (int fd : serverFds) ::close(fd);
  ReplayResult r;
  r.opsPerS = kStormClients * kStormCycles * 4 / std::chrono::duration<double>(t1 - t0).count();
  for (int op = 0; op < 4; ++op) r.p99[op] = percentile(lat[op], 0.99);
  return r;
}

void hotPlugStorm(benchmark::State& state, bool withHistory, bool records = true,
                  StormPath path = StormPath::SIMULATOR, bool replay = false) {
  Service& s = service();
  s.unitRecords(records);
  s.startPlugin();
  s.waitForRebuild();
  StormPattern pattern;
  if (replay) pattern = captureStormPattern(s, path);
  std::unique_ptr<HistoryBeside> history;
  if (withHistory) history = std::make_unique<HistoryBeside>();
  for (auto _ : state) {
    std::uint64_t calls0 = daemonCalls(s.sim());
    // Latencies per operation kind: power off, power on, remove, insert.
    std::vector<std::vector<double>> lat(4);
    std::mutex latMu;
    std::atomic<int> failures{0};
    std::atomic<std::uint64_t> backlogSum{0}, backlogMax{0};
    Clock::time_point t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kStormClients; ++c) {
      clients.emplace_back([&, c] {
        const TMVComponent board(tmv::LOC_SLOT0, 2 * c, tmv::TYPE_NONE);
        std::vector<std::vector<double>> mine(4);
        for (int k = 0; k < kStormCycles; ++k) {
          for (int op = 0; op < 4; ++op) {
            Clock::time_point a = Clock::now();
            int rc = stormOp(s, path, op, board);
            mine[op].push_back(micros(Clock::now() - a));
            if (rc != 0) ++failures;
            // Events accepted and not completed yet, as each operation ends: how far the
            // completions lag behind the operations.
            const std::uint64_t posted = vexa::eventsPosted();
            const std::uint64_t done = vexa::eventsCompleted();
            const std::uint64_t lag = done < posted ? posted - done : 0;
            backlogSum += lag;
            for (std::uint64_t m = backlogMax;
                 lag > m && !backlogMax.compare_exchange_weak(m, lag);) {
            }
          }
        }
        std::lock_guard<std::mutex> lock(latMu);
        for (int op = 0; op < 4; ++op)
          lat[op].insert(lat[op].end(), mine[op].begin(), mine[op].end());
      });
    }
    for (std::thread& t : clients) t.join();
    vexa::drainEvents();
    Clock::time_point t1 = Clock::now();
    if (failures != 0) state.SkipWithError("a hot-plug call failed");
    const double ops = kStormClients * kStormCycles * 4;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["ops_per_s"] = ops / std::chrono::duration<double>(t1 - t0).count();
    state.counters["calls_per_op"] = static_cast<double>(daemonCalls(s.sim()) - calls0) / ops;
    state.counters["backlog_mean"] = static_cast<double>(backlogSum.load()) / ops;
    state.counters["backlog_max"] = static_cast<double>(backlogMax.load());
    for (int op = 0; op < 4; ++op)
      state.counters[std::string(kStormOps[op]) + "_p99_us"] = percentile(lat[op], 0.99);
    if (replay) {
      // Right after the storm, on the same CPUs: its reference in the same run.
      const ReplayResult r = replayStorm(pattern);
      state.counters["replay_ops_per_s"] = r.opsPerS;
      for (int op = 0; op < 4; ++op) {
        state.counters[std::string("replay_") + kStormOps[op] + "_p99_us"] = r.p99[op];
        state.counters[std::string("replay_") + kStormOps[op] + "_calls"] =
            static_cast<double>(pattern.calls[op]);
      }
    }
  }
  state.counters["cpus"] = cpusUsable();
  // A cycle ends with the board inserted but unpowered: power it again, so that the
  // benchmarks after this one find the machine as it was.
  for (int c = 0; c < kStormClients; ++c)
    (void)s.sim().hotPowerOn(TMVComponent(tmv::LOC_SLOT0, 2 * c, tmv::TYPE_NONE));
  history.reset();
  s.stopPlugin();
  s.unitRecords(true);
}
void BM_HotPlugStorm(benchmark::State& state) {
  hotPlugStorm(state, /* withHistory = */ false, /* records = */ true, StormPath::SIMULATOR,
               /* replay = */ true);
}
void BM_HotPlugStormControlDoor(benchmark::State& state) {
  hotPlugStorm(state, /* withHistory = */ false, /* records = */ true, StormPath::CONTROL_DOOR,
               /* replay = */ true);
}
void BM_HotPlugStormWithHistory(benchmark::State& state) {
  hotPlugStorm(state, /* withHistory = */ true);
}
void BM_HotPlugStormNoRecords(benchmark::State& state) {
  hotPlugStorm(state, /* withHistory = */ false, /* records = */ false);
}
BENCHMARK(BM_HotPlugStormNoRecords)
    ->Iterations(1)
    ->Repetitions(kStormRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotPlugStormWithHistory)
    ->Iterations(1)
    ->Repetitions(kStormRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotPlugStorm)
    ->Iterations(1)
    ->Repetitions(kStormRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotPlugStormControlDoor)
    ->Iterations(1)
    ->Repetitions(kStormRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Method 5: one call with one nested daemon call ---------------------------------------

// Pins every thread of this process to `cpu` for its lifetime, then gives each back the
// CPUs it had: the client, the plug-in's door workers and the daemon's, on one CPU as the
// raw round trip is measured.
class ProcessOnOneCpu {
 public:
  explicit ProcessOnOneCpu(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
      cpu_set_t had;
      if (sched_getaffinity(tid, sizeof had, &had) != 0) continue;
      if (sched_setaffinity(tid, sizeof one, &one) == 0) before_.push_back({tid, had});
    }
  }
  ~ProcessOnOneCpu() {
    for (const auto& [tid, had] : before_) (void)sched_setaffinity(tid, sizeof had, &had);
  }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> before_;
};

int firstUsableCpu();

void BM_ReadinessCall(benchmark::State& state) {
  Service& s = service();
  s.startPlugin();
  s.waitForRebuild();
  // Threads the pools start meanwhile inherit the pinning of the thread that starts them.
  ProcessOnOneCpu pinned(firstUsableCpu());
  tmv::door::DoorClient client(FRU_EVENT_DOOR);
  const std::vector<tmv::door::Value> params{std::int32_t{tmv::LOC_SLOT0}, std::uint32_t{4}};
  std::vector<tmv::door::Value> out;
  for (auto _ : state) {
    if (client.call(5, params, out) != 0 || out.size() != 2 || std::get<std::int32_t>(out[1]) != 0)
      state.SkipWithError("method 5 failed");
  }
  state.SetItemsProcessed(state.iterations());
  s.stopPlugin();
}
BENCHMARK(BM_ReadinessCall)->UseRealTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);

// ---- Reference: one raw request and reply ---------------------------------------------------

// Request and reply of the size of a plug-in door call carrying one component.
constexpr std::size_t kRequestBytes = 64;
constexpr std::size_t kReplyBytes = 24;

// Pins the calling thread to `cpu`.
void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

int firstUsableCpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// Client and echo on one CPU, as the raw reference was measured: the cost of the
// two system calls on each side and the switch between them, with no cross-CPU wake-up.
void BM_RawRoundTrip(benchmark::State& state) {
  const int cpu = firstUsableCpu();
  cpu_set_t before;
  (void)pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  pinTo(cpu);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread echo([fd = sv[1], cpu] {
    pinTo(cpu);
    char buf[kRequestBytes];
    while (::recv(fd, buf, sizeof buf, 0) > 0)
      if (::send(fd, buf, kReplyBytes, MSG_NOSIGNAL) < 0) break;
  });
  char req[kRequestBytes] = {1};
  char rep[kRequestBytes];
  for (auto _ : state) {
    if (::send(sv[0], req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) ||
        ::recv(sv[0], rep, sizeof rep, 0) != static_cast<ssize_t>(kReplyBytes))
      state.SkipWithError("echo failed");
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  (void)pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
