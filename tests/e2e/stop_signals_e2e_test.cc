// Every daemon and long-running verb, started as a service manager or an operator starts
// it, stops in good order on SIGTERM and on SIGINT: exit 0 within the 5 s every one keeps,
// while it serves (vexad and platsim up, so that each client has its peer).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_harness.h"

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
  Process* p = &own;
  if (program.argv == nullptr) {
    p = std::string(program.name) == "vexad" ? &d.vexad() : &d.platsim();
  } else {
    ASSERT_TRUE(own.start(program.argv(d), d.workDir() + "/" + program.name + ".log", error))
        << error;
    ASSERT_TRUE(waitFor([&] {
      // The whole log: a watch prints the stream's backlog after its ready line.
      std::ifstream log(own.logPath());
      const std::string text((std::istreambuf_iterator<char>(log)), {});
      return !own.running() || text.find(program.ready) != std::string::npos;
    })) << own.logTail();
    ASSERT_TRUE(own.running()) << own.logTail();
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int status = p->terminate(sig);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, STOP_LIMIT) << p->logTail();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << p->logTail();
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StopSignals,
                         ::testing::Combine(::testing::ValuesIn(PROGRAMS),
                                            ::testing::Values(SIGTERM, SIGINT)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, int>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == SIGTERM ? "_SIGTERM" : "_SIGINT");
                         });

}  // namespace
}  // namespace e2e
