// `fructl sim` against the in-process simulator: exit codes, JSON output and the effect
// of each verb.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PluginDoorFixture.h"
#include "SimTestSupport.h"
#include "Simulator.h"
#include "daemonproto.h"
#include "proxies.h"

namespace {

struct Outcome {
  int exit = -1;
  std::string out, err;
};

// Runs fructl with `args` and collects its output; the simulator keeps serving meanwhile.
Outcome fructl(const std::vector<std::string>& args) {
  int out[2], err[2];
  Outcome r;
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(FRUCTL_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(FRUCTL_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd, std::string& s) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
    close(fd);
  };
  drain(out[0], r.out);  // the outputs are small: reading one after the other cannot block
  drain(err[0], r.err);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class FructlSimTest : public simtest::SimWithPluginDoor {
 protected:
  std::vector<std::string> args(std::initializer_list<std::string> words) {
    std::vector<std::string> a{"--run-dir", run.path(), "sim"};
    a.insert(a.end(), words);
    return a;
  }
};

TEST_F(FructlSimTest, HotPlugVerbPrintsThePluginStatusAndExitsByIt) {
  Outcome r = fructl(args({"poweroff", "slot0", "5", "--json"}));
  EXPECT_EQ(r.exit, 1) << "the plug-in answered non-zero\n" << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["unit"], "slot0 5");
  EXPECT_EQ(j["plugin_status"], 23);
  EXPECT_FALSE(sim.machine().expanders[5].slot0.powered);
  ASSERT_EQ(plugin.calls().size(), 1u);
  EXPECT_EQ(plugin.calls()[0].method, 4u);

  plugin.status = 0;
  r = fructl(args({"poweron", "slot0", "5"}));
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("plug-in status ok (0)"), std::string::npos) << r.out;
}

TEST_F(FructlSimTest, FaultShowAndClear) {
  Outcome r = fructl(args({"fault", "getPowerState", "ps", "1", "--try-again", "2"}));
  ASSERT_EQ(r.exit, 0) << r.err;
  r = fructl(args({"show", "--json"}));
  ASSERT_EQ(r.exit, 0) << r.err;
  auto state = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(state.is_discarded());
  ASSERT_EQ(state["faults"].size(), 1u);
  EXPECT_EQ(state["faults"][0]["unit"], "ps 1");
  EXPECT_EQ(state["faults"][0]["try_again"], 2);

  TMVComponent ps1(tmv::LOC_PS, 1, tmv::TYPE_NONE);
  tmv::OnOff s;
  EXPECT_EQ(PmonDataServiceProxy(0, PMON_DOOR).getPowerState(ps1, s), PMON_TRY_AGAIN);
  ASSERT_EQ(fructl(args({"clear-faults"})).exit, 0);
  EXPECT_EQ(PmonDataServiceProxy(0, PMON_DOOR).getPowerState(ps1, s), 0);
  // The text form shows the machine too.
  r = fructl(args({"show"}));
  EXPECT_NE(r.out.find("exb 17:"), std::string::npos) << r.out;
}

TEST_F(FructlSimTest, UsageErrorsAndRefusalsHaveTheirOwnExitCodes) {
  struct Case {
    std::vector<std::string> words;
    int exit;
    const char* err;  // expected in standard error
  };
  const Case cases[] = {
      // A unit the syntax does not know.
      {{"insert", "fan", "1"}, 2, "unknown unit 'fan'"},
      // No kind of fault given.
      {{"fault", "getPowerState", "ps", "1"}, 2, "exactly one of"},
      // An operation that does not exist.
      {{"fault", "getPower", "any", "--code", "5"}, 2, "unknown operation 'getPower'"},
      // The simulator refuses a card the board does not carry.
      {{"insert", "cassette", "2", "c3v", "0"}, 4, "D_E_NO_DEVICE (2003): no such device"},
      // ... and says what the machine holds there.
      {{"insert", "cassette", "2", "c3v", "0"}, 4, "; EXB2 slot 1 holds a"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a{"--run-dir", run.path(), "sim"};
    a.insert(a.end(), c.words.begin(), c.words.end());
    const Outcome r = fructl(a);
    EXPECT_EQ(r.exit, c.exit) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_TRUE(plugin.calls().empty());
}

// Stands in for the simulator's control door: answers every call with `status`.
class AnsweringControlDoor : public DoorService {
 public:
  AnsweringControlDoor() : DoorService(true) {}
  void methodDispatch() override {
    setReturn(status.load());
    doorReturn();
  }
  std::atomic<int> status{0};
};

// A door failure, busy included, is worth another try (exit 3, kind "door"); only the
// simulator's own answer is a refusal (exit 4). Every verb writes the status one way.
TEST(FructlSimStatus, ABusyDoorIsADoorFailureNotARefusal) {
  simtest::TempRunDir run;
  AnsweringControlDoor control;
  DoorServer server(0);
  ASSERT_EQ(server.registerObj(&control, 0), 0);
  ASSERT_EQ(server.doorCreate(PLATSIM_DOOR, 0), 0);
  struct Case {
    std::vector<std::string> words;
    int status;
    int exit;
    const char* kind;
    const char* err;  // expected in standard error
  };
  const Case cases[] = {
      {{"insert", "ps", "1"},
       tmv::door::DOOR_E_BUSY,
       3,
       "door",
       "DOOR_E_BUSY (1008): busy, try again"},
      {{"clear-faults"}, tmv::door::DOOR_E_BUSY, 3, "door", "DOOR_E_BUSY (1008): busy, try again"},
      {{"remove", "ps", "1"}, tmv::door::DOOR_E_SHUTDOWN, 3, "door", "DOOR_E_SHUTDOWN (1007)"},
      // A door that keeps this user (or this user's role) out is a refusal, never "down".
      {{"insert", "ps", "1"}, tmv::door::DOOR_E_ACCESS, 4, "permission", "DOOR_E_ACCESS (1004)"},
      {{"remove", "ps", "1"},
       tmv::door::DOOR_E_PERMISSION,
       4,
       "permission",
       "DOOR_E_PERMISSION (1009)"},
      {{"insert", "ps", "1"},
       tmv::proto::SIM_E_OCCUPIED,
       4,
       "refused",
       "SIM_E_OCCUPIED (2006): the slot holds a unit already"},
      {{"remove", "ps", "1"}, tmv::proto::SIM_E_EMPTY, 4, "refused", "SIM_E_EMPTY (2007)"},
      {{"insert", "ps", "1"},
       tmv::proto::D_E_NO_DEVICE,
       4,
       "refused",
       "D_E_NO_DEVICE (2003): no such device"},
  };
  for (const Case& c : cases) {
    control.status = c.status;
    std::vector<std::string> a{"--run-dir", run.path(), "sim"};
    a.insert(a.end(), c.words.begin(), c.words.end());
    Outcome r = fructl(a);
    EXPECT_EQ(r.exit, c.exit) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    a.push_back("--json");
    r = fructl(a);
    // The error document goes to standard error; standard output carries only results.
    EXPECT_EQ(r.out, "");
    const auto j = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.err;
    EXPECT_EQ(j["error"]["kind"], c.kind) << r.err;
    // The name alone, as every verb's JSON has it.
    const std::string err = c.err;
    EXPECT_EQ(j["error"]["status_text"], err.substr(0, err.find(' '))) << r.err;
  }
}

TEST_F(FructlSimTest, SimulatorDownIsADoorFailure) {
  sim.stop();
  const Outcome r = fructl(args({"show"}));
  EXPECT_EQ(r.exit, 3);
  EXPECT_NE(r.err.find("(1001)"), std::string::npos) << r.err;
}

}  // namespace
