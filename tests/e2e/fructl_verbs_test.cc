// fructl against the real daemons, as a script and an operator use it: list's filters
// over the default machine, the simulator's refusals, not-found as its own answer, the
// documents of settle and rescan, and the pager and colour on a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace e2e {
namespace {

using nlohmann::json;
using Slots = std::set<std::string>;

class FructlVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(d.startPlatsim(error)) << error;
    ASSERT_TRUE(d.startVexad(error)) << error;
    settle();
  }
  void settle() {
    const RunResult r = d.fructl({"settle", "--timeout", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << d.logs();
  }
  void ok(const std::vector<std::string>& args) {
    const RunResult r = d.fructl(args);
    ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
  }
  // The "slot" of every row `fructl list ARGS` shows, with its state.
  std::map<std::string, std::string> listed(const std::vector<std::string>& args) {
    std::vector<std::string> a{"list"};
    a.insert(a.end(), args.begin(), args.end());
    json j;
    std::string error;
    EXPECT_TRUE(d.fructlJson(a, j, error)) << error;
    std::map<std::string, std::string> out;
    if (j.contains("units"))
      for (const json& u : j["units"]) out[u.value("slot", "?")] = u.value("state", "?");
    return out;
  }
  Daemons d;
};

Slots keys(const std::map<std::string, std::string>& m) {
  Slots s;
  for (const auto& [k, v] : m) s.insert(k);
  return s;
}

// After `sim remove slot0 5` and `sim poweroff fantray 2`: each filter keeps exactly what
// its words say.
TEST_F(FructlVerbs, ListFiltersMeanWhatTheySay) {
  // EXB1's hPCI-X board's cassettes: units of their own, below it.
  auto withCards = [](Slots s) {
    for (const char* c : {"IOC0", "IOC1", "IOC2", "IOC3"}) s.insert(std::string("EXB1/SB1/") + c);
    return s;
  };
  ok({"sim", "remove", "slot0", "5"});
  ok({"sim", "poweroff", "fantray", "2"});
  settle();
  struct Case {
    std::vector<std::string> args;
    Slots slots;
  };
  const Case cases[] = {
      // Whole segments: EXB1 and what it holds, never EXB10 .. EXB17.
      {{"--location", "EXB1"}, withCards({"EXB1", "EXB1/SB0", "EXB1/SB1"})},
      {{"--location", "exb1/sb1"}, withCards({"EXB1/SB1"})},  // case ignored, segments
      {{"--location", "/EXB5/"},
       {"EXB5", "EXB5/SB0", "EXB5/SB1", "EXB5/SB1/IOC0", "EXB5/SB1/IOC1", "EXB5/SB1/IOC2",
        "EXB5/SB1/IOC3"}},                                               // the empty slot too
      {{"--location", "/EXB1/exb/SB1/hpcix"}, withCards({"EXB1/SB1"})},  // a path as list prints it
      {{"--location", "EXB1/SB1/IOC2"}, {"EXB1/SB1/IOC2"}},              // a cassette is a unit
      {{"--location", "CSB1"}, {"CSB1", "CSB1/SC", "CSB1/SCPER"}},
      {{"--type", "paroli"},
       {"EXB3/SB1/PAR0", "EXB3/SB1/PAR1", "EXB8/SB1/PAR0", "EXB8/SB1/PAR1", "EXB13/SB1/PAR0",
        "EXB13/SB1/PAR1"}},
      {{"--location", "FT2,FT3"}, {"FT2", "FT3"}},                                  // a list
      {{"--location", "FT2", "--location", "PS0"}, {"FT2", "PS0"}},                 // repeated
      {{"--type", "CPU", "--location", "EXB1"}, {"EXB1/SB0"}},                      // case ignored
      {{"--type", "v2hpcix"}, {"EXB1/SB1", "EXB6/SB1", "EXB11/SB1", "EXB16/SB1"}},  // class
      {{"--type", "hpcix", "--location", "EXB4"}, {"EXB4/SB1"}},                    // node name
      {{"--state", "absent"}, {"EXB5/SB0"}},
      {{"--state", "off"}, {"FT2"}},
      {{"--state", "OFF,absent"}, {"FT2", "EXB5/SB0"}},
      {{"--type", "cpu", "--state", "absent"}, {"EXB5/SB0"}},  // a slot a cpu could fill
      {{"--type", "hpci", "--state", "absent"}, {}},           // no slot-1 slot is empty
      {{"--location", "EXB5", "--type", "exb,cpu"}, {"EXB5", "EXB5/SB0"}},  // either type
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(keys(listed(c.args)), c.slots) << line;
  }
  EXPECT_EQ(listed({"--location", "EXB5"})["EXB5/SB0"], "absent");
  EXPECT_EQ(listed({"--type", "fan-tray"}).size(), 8u);

  // The text counts units, modules, the fixed part and empty slots, each in its number.
  RunResult r = d.fructl({"list", "--type", "cpu", "--location", "EXB1"});
  EXPECT_NE(r.out.find("\n1 unit, 40 modules\n"), std::string::npos) << r.out;
  r = d.fructl({"list", "--location", "EXB5/SB0"});
  EXPECT_NE(r.out.find("/EXB5/exb/SB0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("absent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n0 units, 0 modules, 1 empty slot\n"), std::string::npos) << r.out;
  r = d.fructl({"list"});
  EXPECT_NE(r.out.find("\n129 units, 731 modules, 1 fixed part, 1 empty slot\n"), std::string::npos)
      << r.out;
  r = d.fructl({"list", "--location", "CP"});
  EXPECT_NE(r.out.find("\n0 units, 0 modules, 1 fixed part\n"), std::string::npos) << r.out;
}

// The words the completion offers are the words the table gives, and every one of them
// finds a unit on the default machine: the table and the configuration files agree.
TEST_F(FructlVerbs, EveryTypeAndLocationOfTheTableIsOnTheDefaultMachine) {
  for (const char* what : {"types", "locations"}) {
    const RunResult words = d.fructl({"complete", what});
    ASSERT_EQ(words.exitCode, 0) << words.err;
    std::size_t n = 0;
    for (std::size_t i = 0, j; i < words.out.size(); i = j + 1) {
      j = words.out.find('\n', i);
      if (j == std::string::npos) j = words.out.size();
      const std::string word = words.out.substr(i, j - i);
      // The default machine carries no 3.3 V PCI-X cassette (type 35), only 33s and 34s.
      if (word.empty() || word == "c3vx") continue;
      ++n;
      const auto rows = listed({what == std::string("types") ? "--type" : "--location", word});
      EXPECT_FALSE(rows.empty()) << what << " " << word << " finds nothing";
    }
    EXPECT_GT(n, 5u) << what;
  }
  // Every unit of the machine is of a kind of the table.
  json j;
  std::string error;
  ASSERT_TRUE(d.fructlJson({"list"}, j, error)) << error;
  EXPECT_EQ(j["unit_count"], 130);
  EXPECT_EQ(j["module_count"], 771);
  EXPECT_EQ(j["fixed_count"], 1);
  for (const json& u : j["units"]) EXPECT_TRUE(u["kind"].is_string()) << u.dump();
}

// The completion's tree paths: the children of the node the typed path ends in.
TEST_F(FructlVerbs, CompletionPathsComeFromTheTree) {
  RunResult r = d.fructl({"complete", "paths", "/frutree/ch"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "/frutree/chassis\n");
  r = d.fructl({"complete", "paths", "/frutree/chassis/EXB1"});
  EXPECT_NE(r.out.find("/frutree/chassis/EXB1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/frutree/chassis/EXB10\n"), std::string::npos) << r.out;
  r = d.fructl({"complete", "paths", "/nosuch/x"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "completion prints nothing into the command line";
}

TEST_F(FructlVerbs, AMissingNodeIsNotFoundNotADaemonDown) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* kind;
  };
  const Case cases[] = {
      {{"get", "/nonexistent"}, 1, "not-found"}, {{"tree", "/frutree/nonexistent"}, 1, "not-found"},
      {{"get", "relative"}, 2, "usage"},         {{"ready", "slot0", "99"}, 2, "usage"},
      {{"get", "/frutree"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a{"--json=short"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const RunResult r = d.fructl(a);
    EXPECT_EQ(r.exitCode, c.exit) << c.args[1] << ": " << r.err;
    if (c.kind == nullptr) continue;
    EXPECT_EQ(r.out, "");
    const json j = json::parse(r.err, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.err;
    EXPECT_EQ(j["error"]["kind"], c.kind) << r.err;
  }
}

// What a real slot could not do is refused (exit 4), naming what is there, and changes
// nothing.
TEST_F(FructlVerbs, TheSimulatorRefusesWhatASlotCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* err;
  };
  const Case cases[] = {
      {{"sim", "insert", "slot1", "2", "hpci"},
       4,
       "SIM_E_OCCUPIED (2006): the slot holds a unit already; EXB2 slot 1 holds an mcpu board "
       "(present, powered)"},
      {{"sim", "insert", "fantray", "3"}, 4, "fan tray 3 is present, powered"},
      {{"sim", "remove", "fantray", "3"}, 0, ""},
      {{"sim", "remove", "fantray", "3"},
       4,
       "SIM_E_EMPTY (2007): the slot is empty; fan tray 3 "
       "is absent"},
      {{"sim", "insert", "fantray", "3"}, 0, ""},
      {{"sim", "remove", "slot0", "4"}, 0, ""},
      {{"sim", "remove", "slot0", "4"}, 4, "EXB4 slot0 is empty"},
  };
  for (const Case& c : cases) {
    const RunResult r = d.fructl(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.args[1] << " " << c.args[2] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  json show;
  std::string error;
  ASSERT_TRUE(d.fructlJson({"sim", "show"}, show, error)) << error;
  EXPECT_EQ(show["machine"]["expanders"][2]["slot1"]["type"], "mcpu")
      << "a refused insert changes no board type";
}

TEST_F(FructlVerbs, SettleAndRescanDocumentsNameTheirVerb) {
  json j;
  std::string error;
  ASSERT_TRUE(d.fructlJson({"settle"}, j, error)) << error;
  EXPECT_EQ(j["verb"], "settle") << j.dump();
  EXPECT_EQ(j["settled"], true) << j.dump();
  ASSERT_TRUE(d.fructlJson({"rescan"}, j, error)) << error;
  EXPECT_EQ(j["verb"], "rescan") << j.dump();
  EXPECT_EQ(j["waited"], false) << j.dump();
  EXPECT_EQ(j["rescanned"], 1) << j.dump();
  // With --wait: the whole settled status, as settle prints it.
  ASSERT_TRUE(d.fructlJson({"rescan", "--wait", "--timeout", "20"}, j, error)) << error;
  EXPECT_EQ(j["verb"], "rescan") << j.dump();
  EXPECT_EQ(j["waited"], true) << j.dump();
  EXPECT_EQ(j["rescanned"], 1) << j.dump();
  EXPECT_EQ(j["settled"], true) << j.dump();
  for (const char* key : {"boot", "last_seq", "queue_depth", "busy"})
    EXPECT_TRUE(j.contains(key)) << key << ": " << j.dump();
}

// On a terminal (script(1)): a pager that cannot start, or fails, costs nothing but a
// warning; NO_COLOR counts only when it is not empty.
TEST_F(FructlVerbs, PagerAndColourOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) for a terminal";
  auto onTerminal = [&](const std::string& env) {
    const std::string command = env + " /usr/bin/script -qec '" + fructlPath() + " --run-dir " +
                                d.runDir() + " list --type fan-tray' /dev/null";
    return e2e::run({"/usr/bin/env", "-u", "NO_COLOR", "TERM=xterm", "/bin/sh", "-c", command});
  };
  struct Case {
    const char* env;
    bool warned;
    bool coloured;
  };
  const Case cases[] = {
      {"PAGER=nonexistent-pager", true, true},
      {"PAGER=false", true, true},
      {"PAGER=cat", false, true},
      {"PAGER=cat NO_COLOR=", false, true},  // set but empty: colour stays on
      {"PAGER=cat NO_COLOR=1", false, false},
  };
  for (const Case& c : cases) {
    const RunResult r = onTerminal(std::string("env ") + c.env);
    SCOPED_TRACE(c.env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("/FT7/fan-tray"), std::string::npos) << "nothing lost: " << r.out;
    EXPECT_NE(r.out.find("8 units, 0 modules"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("fructl: pager \"") != std::string::npos, c.warned) << r.out;
    EXPECT_EQ(r.out.find("\033[32m") != std::string::npos, c.coloured) << r.out;
  }
}

}  // namespace
}  // namespace e2e
