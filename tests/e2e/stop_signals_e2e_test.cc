// Every daemon and long-running verb, started as a service manager or an operator starts
// it, stops in good order on SIGTERM and on SIGINT: exit 0 within the 5 s every one keeps,
// while it serves (vexad and platsim up, so that each client has its peer), and on SIGTERM
// while the peer it waits on is stalled: stopped (SIGSTOP), or a broker that takes the
// connection and answers nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "UnixAddress.h"
#include "e2e_harness.h"
#include "vexadclient.h"

namespace e2e {
namespace {

// The stop bound every daemon keeps, whatever its peers do.
constexpr auto STOP_LIMIT = std::chrono::seconds(5);

struct Program {
  const char* name;
  // Its command line on the running daemons; empty for vexad and platsim themselves.
  std::function<std::vector<std::string>(const Daemons&)> argv;
  const char* ready;  // what its log says once it serves
};

const Program PROGRAMS[] = {
    {"vexad", nullptr, nullptr},
    {"platsim", nullptr, nullptr},
    {"fruhistd",
     [](const Daemons& d) {
       return std::vector<std::string>{TMV_E2E_FRUHISTD, "--run-dir", d.runDir(), "--db",
                                       d.workDir() + "/h.db"};
     },
     "fruhistd: writing"},
    {"fruweb",
     [](const Daemons& d) {
       return std::vector<std::string>{TMV_E2E_FRUWEB, "--run-dir", d.runDir(), "--port", "0"};
     },
     "fruweb: serving"},
    // No broker answers: the exporter keeps trying, and a stop still ends it at once.
    {"fruexport",
     [](const Daemons& d) {
       return std::vector<std::string>{TMV_E2E_FRUEXPORT,
                                       "--run-dir",
                                       d.runDir(),
                                       "--broker",
                                       d.workDir() + "/no-broker.sock",
                                       "--machine",
                                       "m1",
                                       "--state-file",
                                       d.workDir() + "/m1.state"};
     },
     "fruexport: machine m1"},
    {"fructl_watch",
     [](const Daemons& d) {
       return std::vector<std::string>{fructlPath(), "--run-dir", d.runDir(), "watch"};
     },
     "fructl watch: watching"},
};

void PrintTo(const Program& p, std::ostream* os) {
  *os << p.name;
}

const Program& programNamed(const std::string& name) {
  for (const Program& p : PROGRAMS)
    if (name == p.name) return p;
  throw std::invalid_argument("no program " + name);
}

// Starts `program` on the running daemons (vexad and platsim are those daemons
// themselves) and waits until it serves; `p` is then the process to stop.
void startServing(const Program& program, Daemons& d, Process& own, Process*& p,
                  std::vector<std::string> argv = {}) {
  if (program.argv == nullptr) {
    p = std::string(program.name) == "vexad" ? &d.vexad() : &d.platsim();
    return;
  }
  if (argv.empty()) argv = program.argv(d);
  std::string error;
  ASSERT_TRUE(own.start(argv, d.workDir() + "/" + program.name + ".log", error)) << error;
  ASSERT_TRUE(waitFor([&] {
    // The whole log: a watch prints the stream's backlog after its ready line.
    std::ifstream log(own.logPath());
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    return !own.running() || text.find(program.ready) != std::string::npos;
  })) << own.logTail();
  ASSERT_TRUE(own.running()) << own.logTail();
  p = &own;
}

void expectCleanStop(Process& p, int sig) {
  const auto t0 = std::chrono::steady_clock::now();
  const int status = p.terminate(sig);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, STOP_LIMIT) << p.logTail();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << p.logTail();
}

class StopSignals : public ::testing::TestWithParam<std::tuple<Program, int>> {};

TEST_P(StopSignals, ExitsCleanlyWithinTheStopLimit) {
  // Named, not a structured binding: clang does not let a lambda capture one.
  const Program& program = std::get<0>(GetParam());
  const int sig = std::get<1>(GetParam());
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  Process own;
  Process* p = nullptr;
  ASSERT_NO_FATAL_FAILURE(startServing(program, d, own, p));
  expectCleanStop(*p, sig);
  // A client of vexad's stream gave its watcher back on the way out (its clean-up was not
  // cut short by the stop).
  if (p == &own) {
    nlohmann::json status;
    ASSERT_EQ(vexad::VexadClient(d.runDir() + "/vexad_door").status(status, error), 0) << error;
    EXPECT_EQ(status["watchers"], 0) << "watchers left subscribed";
  }
}

// A process stopped with SIGSTOP for as long as this lives, continued on every way out
// (the daemons' teardown sends it SIGTERM, which a stopped process does not act on).
class Stalled {
 public:
  explicit Stalled(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stalled() { ::kill(pid_, SIGCONT); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;

 private:
  pid_t pid_;
};

// A broker that takes the connection and never answers: a Unix socket listening, and the
// accepted connection held open unread.
class SilentBroker {
 public:
  explicit SilentBroker(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    socklen_t len = 0;
    listening_ = fd_ >= 0 && tmv::unixAddress(path, tmv::AbstractNames::REFUSED, a, len) &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0;
  }
  ~SilentBroker() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;
  bool listening() const { return listening_; }
  // Waits (bounded) for the client's connection and takes it.
  bool accepted() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(WAIT_LIMIT.count() * 1000)) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
  bool listening_ = false;
};

// What a program waits on when it is stopped.
enum class Peer { Vexad, Watcher, Broker };

struct StalledCase {
  const char* program;
  Peer peer;
  const char* name;
};

const StalledCase STALLED[] = {
    // vexad with a watcher that asked for the stream's next events and reads no more.
    {"vexad", Peer::Watcher, "vexad_WatcherStopped"},
    // platsim with vexad, its client, stopped between its calls. (fruexport with vexad
    // stopped needs a broker: its test is beside the exporter's others.)
    {"platsim", Peer::Vexad, "platsim_VexadStopped"},
    {"fruhistd", Peer::Vexad, "fruhistd_VexadStopped"},
    {"fruweb", Peer::Vexad, "fruweb_VexadStopped"},
    {"fruexport", Peer::Broker, "fruexport_BrokerSilent"},
    {"fructl_watch", Peer::Vexad, "fructl_watch_VexadStopped"},
};

void PrintTo(const StalledCase& c, std::ostream* os) {
  *os << c.name;
}

class StopWithAStalledPeer : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StopWithAStalledPeer, ExitsCleanlyWithinTheStopLimitOnSigterm) {
  const StalledCase& c = GetParam();
  const Program& program = programNamed(c.program);
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  // vexad's first rebuild is over: the program's peers have their steady calls going.
  ASSERT_EQ(d.fructl({"settle"}).exitCode, 0) << d.logs();

  const std::string brokerPath = d.workDir() + "/silent-broker.sock";
  SilentBroker broker(brokerPath);
  std::vector<std::string> argv;
  if (c.peer == Peer::Broker) {
    ASSERT_TRUE(broker.listening()) << brokerPath << ": " << std::strerror(errno);
    argv = program.argv(d);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--broker") argv[i + 1] = brokerPath;
  }
  Process own;
  Process* p = nullptr;
  ASSERT_NO_FATAL_FAILURE(startServing(program, d, own, p, argv));

  Process watcher;
  std::unique_ptr<Stalled> stalled;
  switch (c.peer) {
    case Peer::Vexad:
      stalled = std::make_unique<Stalled>(d.vexad().pid());
      break;
    case Peer::Broker:
      ASSERT_TRUE(broker.accepted()) << "fruexport never connected\n" << p->logTail();
      break;
    case Peer::Watcher: {
      Process* w = nullptr;
      ASSERT_NO_FATAL_FAILURE(startServing(programNamed("fructl_watch"), d, watcher, w));
      stalled = std::make_unique<Stalled>(w->pid());
      // Events for the stopped watcher: its waiting call is answered, and its next never
      // comes.
      ASSERT_EQ(d.fructl({"sim", "poweroff", "fantray", "0"}).exitCode, 0) << d.logs();
      ASSERT_EQ(d.fructl({"sim", "poweron", "fantray", "0"}).exitCode, 0) << d.logs();
      break;
    }
  }
  expectCleanStop(*p, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StopWithAStalledPeer, ::testing::ValuesIn(STALLED),
                         [](const ::testing::TestParamInfo<StalledCase>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(EveryProgram, StopSignals,
                         ::testing::Combine(::testing::ValuesIn(PROGRAMS),
                                            ::testing::Values(SIGTERM, SIGINT)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, int>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == SIGTERM ? "_SIGTERM" : "_SIGINT");
                         });

}  // namespace
}  // namespace e2e
