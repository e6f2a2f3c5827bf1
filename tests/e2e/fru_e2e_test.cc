// The FRU event service end to end: the real platsim, vexad with the plug-in, and fructl,
// as processes on a temporary run directory and system root. After every step the whole
// "/frutree" snapshot is compared with the tree the layout rules give for what the
// plug-in should know at that point.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ContainerNum.h"
#include "Expanders.h"
#include "Machine.h"
#include "PromText.h"
#include "ReadFile.h"
#include "e2e_harness.h"
#include "expected_tree.h"
#include "tmvtypes.h"
#include "vexadclient.h"

namespace e2e {
namespace {

using nlohmann::json;

unsigned containerInfo(const TMVComponent& c) {
  tmv::ContainerInfo_t info = 0;
  TMVComponent copy = c;
  EXPECT_EQ(ContainerNum().getContainerInfo(copy, info), 0) << c.msgString();
  return info;
}

using tmvtest::expanderWith;

class FruE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(d.startPlatsim(error)) << error;
    ASSERT_TRUE(d.startVexad(error)) << error;
    expectTree("the rebuild");
  }

  // Waits (bounded) until the snapshot of "/frutree" agrees with the model.
  void expectTree(const std::string& after) { e2e::expectTree(d, model, after); }

  // fructl sim VERB UNIT; the simulator and the plug-in must both answer 0.
  void sim(const std::string& verb, const TMVComponent& unit) {
    std::vector<std::string> args = {"sim", verb};
    for (const std::string& w : unitWords(unit)) args.push_back(w);
    RunResult r = d.fructl(args);
    ASSERT_EQ(r.exitCode, 0) << "fructl " << joinWords(args) << ": " << r.out << r.err << d.logs();
  }

  void powerOff(const TMVComponent& u) {
    ASSERT_NO_FATAL_FAILURE(sim("poweroff", u));
    model.setHardwarePower(u, false);
    model.powerOff(u);
    expectTree("sim poweroff " + joinWords(unitWords(u)));
  }
  void powerOn(const TMVComponent& u) {
    ASSERT_NO_FATAL_FAILURE(sim("poweron", u));
    model.setHardwarePower(u, true);
    model.powerOn(u);
    expectTree("sim poweron " + joinWords(unitWords(u)));
  }
  void remove(const TMVComponent& u) {
    ASSERT_NO_FATAL_FAILURE(sim("remove", u));
    model.setHardwarePower(u, false);  // the simulator pulls a unit's power with it
    model.remove(u);
    expectTree("sim remove " + joinWords(unitWords(u)));
  }
  void insert(const TMVComponent& u) {
    ASSERT_NO_FATAL_FAILURE(sim("insert", u));
    model.insert(u);
    expectTree("sim insert " + joinWords(unitWords(u)));
  }

  TMVComponent unit(tmv::TMVComponentLocation_t loc, int number,
                    tmv::TMVComponentType_t type = tmv::TYPE_NONE, int unitIndex = -1) {
    auto u = model.find(loc, number, type, unitIndex);
    EXPECT_TRUE(u.has_value()) << "no unit at location " << loc << " number " << number;
    return u.value_or(TMVComponent(tmv::LOC_NONE, -1, tmv::TYPE_NONE));
  }

  Daemons d;
  MachineModel model;
};

TEST_F(FruE2E, RebuildLearnsTheWholeMachineAndBothDaemonsStopCleanly) {
  // SetUp compared the whole tree; the simulator must have been asked for every unit.
  json state;
  std::string error;
  ASSERT_TRUE(d.fructlJson({"sim", "show"}, state, error)) << error;
  EXPECT_GT(state["calls"].value("getDevPresence", 0), 0) << state["calls"].dump();
  EXPECT_EQ(state["purges"].size(), 0u) << "the rebuild purged SEEPROM information";
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

// The nice value of each of a process's threads (field 19 of /proc/PID/task/TID/stat).
std::vector<std::pair<std::string, int>> threadNiceValues(pid_t pid) {
  std::vector<std::pair<std::string, int>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name, in parentheses, may hold spaces: the fields are counted after its end.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the thread ended meanwhile
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    out.emplace_back(task.path().filename().string(), std::stoi(field));
  }
  return out;
}

// vexad's metrics count the units and modules exactly as fructl list does, and change with
// a hot-plug.
TEST_F(FruE2E, VexadCountsTheUnitsAndModulesAsListDoes) {
  auto counts = [&](double& units, double& modules, json& list) {
    RunResult r = d.fructl({"stats", "--prometheus"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    units = tmvtest::sampleValue(r.out, "vexad_units_learned");
    modules = tmvtest::sampleValue(r.out, "vexad_modules_learned");
    std::string error;
    ASSERT_TRUE(d.fructlJson({"list"}, list, error)) << error;
  };
  double units = 0, modules = 0;
  json list;
  ASSERT_NO_FATAL_FAILURE(counts(units, modules, list));
  EXPECT_GT(units, 0);
  EXPECT_EQ(units, list["unit_count"].get<double>()) << list.dump();
  EXPECT_EQ(modules, list["module_count"].get<double>());
  ASSERT_NO_FATAL_FAILURE(remove(unit(tmv::LOC_SLOT0, 4)));  // a CPU board and its 40 modules
  double unitsAfter = 0, modulesAfter = 0;
  ASSERT_NO_FATAL_FAILURE(counts(unitsAfter, modulesAfter, list));
  EXPECT_EQ(unitsAfter, units - 1);
  EXPECT_EQ(modulesAfter, modules - 40);
}

// Only the rebuild's threads run at a lowered priority, and they end with the rebuild: the
// event threads, which a rebuild thread's first post would otherwise start, and every other
// thread keep the daemon's own, through a start and a rescan.
TEST_F(FruE2E, NoThreadButTheRebuildsRunsAtALoweredPriority) {
  const pid_t pid = d.vexad().pid();
  for (const char* step : {"the start-up rebuild", "a rescan"}) {
    if (std::string(step) == "a rescan") {
      RunResult r = d.fructl({"rescan", "--wait"});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err << d.logs();
    } else {
      RunResult r = d.fructl({"settle"});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err << d.logs();
    }
    const auto threads = threadNiceValues(pid);
    ASSERT_FALSE(threads.empty());
    int own = 0;
    for (const auto& [tid, nice] : threads)
      if (tid == std::to_string(pid)) own = nice;  // the main thread's id is the process's
    for (const auto& [tid, nice] : threads)
      EXPECT_EQ(nice, own) << "after " << step << ", thread " << tid << " of vexad runs at nice "
                           << nice;
  }
}

// The sum of the samples of `family` whose labels include every one of `labels`.
double sumOf(const std::string& text, const std::string& family,
             const std::map<std::string, std::string>& labels) {
  double sum = 0;
  for (const tmvtest::PromSample& s : tmvtest::parseSamples(text)) {
    if (s.name != family) continue;
    bool match = true;
    for (const auto& [k, v] : labels) match = match && s.labels.count(k) && s.labels.at(k) == v;
    if (match) sum += s.value;
  }
  return sum;
}

// Every method, result and status label of a daemon's metrics says a name: a number
// stands only for a code nobody names, which none of these calls meets.
void expectLabelsByName(const std::string& text, const std::string& who) {
  for (const tmvtest::PromSample& s : tmvtest::parseSamples(text))
    for (const char* label : {"method", "result", "status", "operation"})
      if (auto it = s.labels.find(label); it != s.labels.end()) {
        EXPECT_FALSE(!it->second.empty() &&
                     it->second.find_first_not_of("-0123456789") == std::string::npos)
            << who << ": " << s.name << " has " << label << "=" << it->second;
      }
}

// A rescan re-creates the plug-in's door; its counters count on: vexad's counters reset
// only when vexad restarts.
TEST_F(FruE2E, ThePluginDoorsCountersCountOnAcrossARescan) {
  const std::string door = d.runDir() + "/fruevent_door";
  auto calls = [&](const std::string& method) {
    RunResult r = d.fructl({"stats", "--prometheus"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectLabelsByName(r.out, "vexad");
    return sumOf(r.out, "tmv_door_calls_total", {{"door", door}, {"method", method}});
  };
  const TMVComponent fan = unit(tmv::LOC_FT, 2);
  const double before = calls("poweroff");
  ASSERT_NO_FATAL_FAILURE(powerOff(fan));
  ASSERT_EQ(calls("poweroff"), before + 1);
  RunResult r = d.fructl({"rescan", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << d.logs();
  EXPECT_EQ(calls("poweroff"), before + 1) << "the rescan lost the plug-in door's counts";
  ASSERT_NO_FATAL_FAILURE(sim("poweron", fan));
  ASSERT_NO_FATAL_FAILURE(sim("poweroff", fan));
  EXPECT_EQ(calls("poweroff"), before + 2);
  EXPECT_GE(calls("poweron"), 1);
}

// vexad's unit state gauge follows a power-off and a removal: "any unit off or absent"
// is max(vexad_unit_state{state=~"off|absent"}), 0 on the fully populated machine.
TEST_F(FruE2E, TheUnitStateGaugeFollowsPowerAndPresence) {
  auto stats = [&] {
    RunResult r = d.fructl({"stats", "--prometheus"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  auto offOrAbsent = [&](const std::string& text) {
    return sumOf(text, "vexad_unit_state", {{"state", "off"}}) +
           sumOf(text, "vexad_unit_state", {{"state", "absent"}});
  };
  std::string text = stats();
  EXPECT_EQ(offOrAbsent(text), 0) << text;
  EXPECT_EQ(sumOf(text, "vexad_unit_state", {{"state", "on"}}),
            sumOf(text, "vexad_units_learned", {}))
      << "every unit on, each counted once";
  const TMVComponent fan = unit(tmv::LOC_FT, 4);
  ASSERT_NO_FATAL_FAILURE(powerOff(fan));
  text = stats();
  EXPECT_EQ(sumOf(text, "vexad_unit_state", {{"unit", "FT4"}, {"state", "off"}}), 1) << text;
  EXPECT_EQ(sumOf(text, "vexad_unit_state", {{"unit", "FT4"}}), 1) << text;
  EXPECT_EQ(offOrAbsent(text), 1) << text;
  ASSERT_NO_FATAL_FAILURE(remove(fan));
  text = stats();
  EXPECT_EQ(sumOf(text, "vexad_unit_state", {{"unit", "FT4"}, {"state", "absent"}}), 1) << text;
  EXPECT_EQ(sumOf(text, "vexad_units", {{"kind", "fan-tray"}}), tmv::MAX_FAN_TRAYS - 1) << text;
  std::string said;
  tmvtest::TempDir check("promtool");
  if (!tmvtest::promtool().empty()) {
    EXPECT_EQ(tmvtest::promtoolCheck(check, text, said), 0) << said << text;
  }
}

// platsim --metrics-dir: platsim.prom replaced atomically, valid for promtool, with the
// hot-plugs by method and answer, the faults injected and answered, and names for labels.
TEST(PlatsimMetricsDir, ThePromFileFollowsHotPlugsAndFaults) {
  if (tmvtest::promtool().empty())
    GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  Daemons d;
  const std::string dir = d.workDir() + "/metrics";
  std::filesystem::create_directories(dir);
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error, "", {"--metrics-dir", dir, "--metrics-interval", "0.1"}))
      << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  ASSERT_EQ(d.fructl({"settle"}).exitCode, 0) << d.logs();
  const std::string prom = dir + "/platsim.prom";
  auto value = [&](const std::string& family, const std::map<std::string, std::string>& labels) {
    return sumOf(tmvtest::readFile(prom), family, labels);
  };
  ASSERT_TRUE(waitFor([&] { return value("platsim_daemon_operations_total", {}) > 0; }))
      << tmvtest::readFile(prom) << d.logs();
  const double offs = value("platsim_hotplug_calls_total", {{"method", "poweroff"}});
  RunResult r = d.fructl({"sim", "poweroff", "fantray", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(waitFor([&] {
    return value("platsim_hotplug_calls_total", {{"method", "poweroff"}, {"result", "ok"}}) ==
           offs + 1;
  })) << tmvtest::readFile(prom);
  // A fault that answers the plug-in's power question for one fan tray.
  r = d.fructl({"sim", "fault", "getPowerState", "fantray", "3", "--code", "2003"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(waitFor([&] { return value("platsim_faults_active", {}) == 1; }))
      << tmvtest::readFile(prom);
  EXPECT_EQ(value("platsim_faults_injected_total", {}), 1);
  const double answered = value("platsim_fault_answers_total", {{"operation", "getPowerState"}});
  r = d.fructl({"rescan", "--wait"});  // the rebuild asks every unit, the fault answers
  ASSERT_TRUE(waitFor([&] {
    return value("platsim_fault_answers_total", {{"operation", "getPowerState"}}) > answered;
  })) << tmvtest::readFile(prom)
      << r.out << r.err;
  const std::string text = tmvtest::readFile(prom);
  std::string said;
  tmvtest::TempDir check("promtool");
  EXPECT_EQ(tmvtest::promtoolCheck(check, text, said), 0) << said << text;
  expectLabelsByName(text, "platsim");
  EXPECT_GT(value("platsim_process_resident_memory_bytes", {}), 0);
  EXPECT_GT(value("tmv_door_calls_total", {{"method", "get_power_state"}}), 0) << text;
  // Only the file itself: the temporary files are renamed over it.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(d.stopAll(error)) << error;
}

// Every unit type through power-off, removal, insertion of a replacement and power-on;
// a unit with units below it gets them back one by one, parents first.
struct HotPlugCase {
  const char* name;
  tmv::TMVComponentLocation_t location;
  int number;
  tmv::TMVComponentType_t type = tmv::TYPE_NONE;  // slot-1 boards and cards
  int unitIndex = -1;                             // cards: position
};

void PrintTo(const HotPlugCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<HotPlugCase> hotPlugCases() {
  const int hpci = expanderWith(tmv::TYPE_HPCI), v2hpcix = expanderWith(tmv::TYPE_V2HPCIX),
            mcpu = expanderWith(tmv::TYPE_MCPU), wpci = expanderWith(tmv::TYPE_WPCI),
            hpcix = expanderWith(tmv::TYPE_HPCIX);
  return {
      {"FanTray", tmv::LOC_FT, 3},
      {"PowerSupply", tmv::LOC_PS, 2},
      {"CsbWithScAndPeripheralBoard", tmv::LOC_CSB, 1},
      {"SystemController", tmv::LOC_SC, 0},
      {"PeripheralBoard", tmv::LOC_SCPER, 0},
      {"ExpanderBoardWithEverythingOnIt", tmv::LOC_EXB, hpcix},
      {"CpuBoard", tmv::LOC_SLOT0, 7},                               // 8 E-cache, 32 DIMMs
      {"HpciBoard", tmv::LOC_SLOT1, hpci, tmv::TYPE_HPCI},           // mezzanine, 4 cassettes
      {"V2HpcixBoard", tmv::LOC_SLOT1, v2hpcix, tmv::TYPE_V2HPCIX},  // hPCIX mezzanine
      {"HpcixBoard", tmv::LOC_SLOT1, hpcix, tmv::TYPE_HPCIX},
      {"McpuBoard", tmv::LOC_SLOT1, mcpu, tmv::TYPE_MCPU},  // 4 E-cache, no cards
      {"WpciBoard", tmv::LOC_SLOT1, wpci, tmv::TYPE_WPCI},  // WCI DIMMs, cards
      {"Cassette5V", tmv::LOC_SLOT1, hpci, tmv::TYPE_C5V, 1},
      {"Cassette3VOnV2Hpcix", tmv::LOC_SLOT1, v2hpcix, tmv::TYPE_C3V, 2},
      {"ParoliCard", tmv::LOC_SLOT1, wpci, tmv::TYPE_PAROLI, 1},
  };
}

class HotPlug : public FruE2E, public ::testing::WithParamInterface<HotPlugCase> {};

TEST_P(HotPlug, KeepsTheTreeTrue) {
  const HotPlugCase& c = GetParam();
  ASSERT_GE(c.number, 0);
  const TMVComponent u = unit(c.location, c.number, c.type, c.unitIndex);
  const auto below = model.descendants(u);
  ASSERT_NO_FATAL_FAILURE(powerOff(u));
  ASSERT_NO_FATAL_FAILURE(remove(u));
  ASSERT_NO_FATAL_FAILURE(insert(u));
  ASSERT_NO_FATAL_FAILURE(powerOn(u));
  for (const TMVComponent& child : below) ASSERT_NO_FATAL_FAILURE(insert(child));
  // Back where the rebuild left it.
  model = MachineModel();
  expectTree("the whole sequence");
}

INSTANTIATE_TEST_SUITE_P(EveryUnitType, HotPlug, ::testing::ValuesIn(hotPlugCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// platsim's metrics are valid Prometheus text and move with what it serves and sends.
TEST_F(FruE2E, PlatsimStatsAreValidPrometheusTextAndMoveWithTheCalls) {
  if (tmvtest::promtool().empty())
    GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  tmvtest::TempDir t("platsim-stats");
  const std::string inserts = "platsim_hotplug_calls_total{method=\"insert\",result=\"ok\"}";
  const std::string removes = "platsim_hotplug_calls_total{method=\"remove\",result=\"ok\"}";
  const std::string pmonCalls = "platsim_daemon_operations_total{operation=\"getPowerState\"}";
  RunResult r = d.fructl({"stats", "--platsim", "--prometheus"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string said;
  EXPECT_EQ(tmvtest::promtoolCheck(t, r.out, said), 0) << said << r.out;
  const double inserted = tmvtest::sampleValue(r.out, inserts);
  const double removed = tmvtest::sampleValue(r.out, removes);
  const double powerQueries = tmvtest::sampleValue(r.out, pmonCalls);
  ASSERT_GE(inserted, 0) << r.out;
  ASSERT_GE(removed, 0) << r.out;
  ASSERT_GT(powerQueries, 0) << r.out;  // the rebuild asked
  EXPECT_NE(r.out.find("tmv_door_calls_total{"), std::string::npos) << r.out;
  EXPECT_GT(tmvtest::sampleValue(r.out, "platsim_process_resident_memory_bytes"), 0) << r.out;

  const TMVComponent fan = unit(tmv::LOC_FT, 1);
  ASSERT_NO_FATAL_FAILURE(remove(fan));
  ASSERT_NO_FATAL_FAILURE(insert(fan));
  r = d.fructl({"stats", "--platsim", "--prometheus"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(tmvtest::promtoolCheck(t, r.out, said), 0) << said;
  EXPECT_EQ(tmvtest::sampleValue(r.out, inserts), inserted + 1) << r.out;
  EXPECT_EQ(tmvtest::sampleValue(r.out, removes), removed + 1) << r.out;
  EXPECT_GT(tmvtest::sampleValue(r.out, pmonCalls), powerQueries) << r.out;
  r = d.fructl({"--json", "stats", "--platsim"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(json::parse(r.out)["families"].is_array());
}

TEST_F(FruE2E, ResetForgetsEveryUnitUntilTheyAreInsertedAgain) {
  RunResult r = d.fructl({"reset"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok (0)"), std::string::npos) << r.out;
  model.reset();
  expectTree("fructl reset");

  // The plug-in knows nothing now: the board below an unknown expander board waits.
  const TMVComponent exb = unit(tmv::LOC_EXB, 2), cpu = unit(tmv::LOC_SLOT0, 2);
  r = d.fructl({"insert", "slot0", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectTree("an insert below an unknown expander board");
  // Its parent's insertion brings it in, powered.
  r = d.fructl({"insert", "exb", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  model.insert(exb);
  model.insert(cpu);
  expectTree("the expander board's insertion");
}

// The road of one powered CPU board through vexad, the plug-in and platsim: removal of a
// fully populated expander board bottom-up with every container purged, insertion of the
// board and its CPU board with their events, readiness, and power-off.
TEST_F(FruE2E, ExpanderAndCpuBoardBuildAnnounceAndPurgeBottomUp) {
  const int e = expanderWith(tmv::TYPE_WPCI);
  ASSERT_GE(e, 0);
  const TMVComponent exb = unit(tmv::LOC_EXB, e), cpu = unit(tmv::LOC_SLOT0, e);

  vexad::VexadClient client(d.runDir() + "/vexad_door");
  unsigned watcher = 0;
  std::string error;
  ASSERT_EQ(client.subscribe(watcher, error), 0) << error;
  // Events arrive in the order they were posted; each step takes exactly its own. The
  // unit records beside them are another test's (unitrecords_e2e_test).
  std::vector<json> events;
  auto collect = [&](std::size_t n) {
    events.clear();
    bool got = waitFor([&] {
      vexad::VexadClient::Events batch;
      if (client.poll(watcher, 200, batch, error) != 0) return false;
      for (json& e : batch.events)
        if (!e.contains("record")) events.push_back(std::move(e));
      return events.size() >= n;
    });
    return got && events.size() == n;
  };
  auto attr = [](const json& ev, const std::string& name) -> const json* {
    for (const json& a : ev["attrs"])
      if (a.value("name", "") == name) return &a;
    return nullptr;
  };
  auto purgesSince = [&](const json& before) {
    json after;
    EXPECT_TRUE(d.fructlJson({"sim", "show"}, after, error)) << error;
    return std::vector<unsigned>(after["purges"].begin() + before["purges"].size(),
                                 after["purges"].end());
  };

  // What the tree holds on the expander board: container info -> FRU path.
  std::map<unsigned, std::string> pathOf;
  pathOf[containerInfo(exb)] = exb.vexaFruPath();
  for (const TMVComponent& s : model.subFRUs(exb)) pathOf[containerInfo(s)] = s.vexaFruPath();
  for (const TMVComponent& u : model.descendants(exb)) {
    pathOf[containerInfo(u)] = u.vexaFruPath();
    for (const TMVComponent& s : model.subFRUs(u)) pathOf[containerInfo(s)] = s.vexaFruPath();
  }
  json before;
  ASSERT_TRUE(d.fructlJson({"sim", "show"}, before, error)) << error;
  ASSERT_NO_FATAL_FAILURE(remove(exb));
  const std::vector<unsigned> order = purgesSince(before);
  std::set<unsigned> all;
  for (const auto& [info, path] : pathOf) all.insert(info);
  EXPECT_EQ(std::set<unsigned>(order.begin(), order.end()), all);
  EXPECT_EQ(order.size(), all.size()) << "a container was purged twice";
  // Bottom-up: no container is purged before one that lies below it.
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      const std::string& early = pathOf[order[i]];
      const std::string& late = pathOf[order[j]];
      EXPECT_FALSE(late.compare(0, early.size() + 1, early + "/") == 0)
          << late << " was purged after its ancestor " << early;
    }
  // One removal event per container, each naming the detached node.
  ASSERT_TRUE(collect(all.size())) << events.size() << " events, expected " << all.size();
  for (const json& ev : events) {
    EXPECT_EQ(ev.value("name", ""), "vexa-fru-removed") << ev.dump();
    EXPECT_NE(attr(ev, "vexa-fru-handle"), nullptr) << ev.dump();
  }

  // The expander board and then its powered CPU board: both sub-trees and 40 modules.
  ASSERT_NO_FATAL_FAILURE(insert(exb));
  ASSERT_NO_FATAL_FAILURE(powerOn(exb));
  ASSERT_NO_FATAL_FAILURE(insert(cpu));
  ASSERT_EQ(model.subFRUs(cpu).size(), 40u);
  // Each insertion announces the unit; each power-on announces it again.
  ASSERT_TRUE(collect(4)) << json(events).dump();
  const unsigned expected[] = {containerInfo(exb), containerInfo(exb), containerInfo(cpu),
                               containerInfo(cpu)};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].value("name", ""), "vexa-fru-added") << events[i].dump();
    const json* info = attr(events[i], "ContainerInfo");
    ASSERT_NE(info, nullptr) << events[i].dump();
    EXPECT_EQ(info->value("value", 0u), expected[i]) << events[i].dump();
    EXPECT_NE(attr(events[i], "vexa-fru-handle"), nullptr) << events[i].dump();
    EXPECT_NE(attr(events[i], "vexa-parent-handle"), nullptr) << events[i].dump();
  }

  // Ready once the power-on's event has completed.
  json ready;
  ASSERT_TRUE(waitFor([&] {
    return d.fructlJson({"ready", "slot0", std::to_string(e)}, ready, error) &&
           ready.value("ready", false);
  })) << ready.dump()
      << error;
  EXPECT_EQ(ready.value("status", -1), 0);

  // Power-off takes the 40 modules away, each purged; the board is no longer ready.
  ASSERT_TRUE(d.fructlJson({"sim", "show"}, before, error)) << error;
  ASSERT_NO_FATAL_FAILURE(powerOff(cpu));
  // Not ready is an answer of no: exit 1, with the document on standard output.
  const RunResult notReady = d.fructl({"--json", "ready", "slot0", std::to_string(e)});
  EXPECT_EQ(notReady.exitCode, 1) << notReady.out << notReady.err;
  ready = json::parse(notReady.out, nullptr, false);
  EXPECT_FALSE(ready.value("ready", true)) << ready.dump();
  const std::vector<unsigned> purged = purgesSince(before);
  std::multiset<unsigned> modules;
  for (const TMVComponent& m : model.subFRUs(cpu)) modules.insert(containerInfo(m));
  EXPECT_EQ(std::multiset<unsigned>(purged.begin(), purged.end()), modules);
  ASSERT_TRUE(collect(40)) << events.size() << " events";
  for (const json& ev : events) EXPECT_EQ(ev.value("name", ""), "vexa-fru-removed") << ev.dump();
  client.unsubscribe(watcher, error);
}

// fructl's FRU verbs: the words they accept, the statuses they print and their exit codes.
TEST_F(FruE2E, FruVerbsPrintStatusesAndExitByTheResult) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string printed;  // in standard output or error
  };
  const Case cases[] = {
      {{"insert"}, 2, "UNIT"},                                 // no unit at all
      {{"insert", "slot0"}, 2, "bad unit"},                    // number missing
      {{"poweron", "bogus", "1"}, 2, "bogus"},                 // no such unit word
      {{"ready", "slotX", "1"}, 2, "slotX"},                   // bad location name
      {{"ready", "slot0", "-1"}, 2, "-1"},                     // number must be unsigned
      {{"ready", "slot0"}, 2, "NUMBER"},                       // number missing
      {{"ready", "exb", "18"}, 2, "exb numbers are 0 to 17"},  // no expander 18: a range
                                                               // error, no door call
      {{"ready", "4", "0"}, 1, "INVALID_ARG_RECEIVED (102)"},  // a location given by number
      {{"ready", "slot0", "3"}, 0, "yes"},                     // powered and completed
      {{"ready", "ps", "1"}, 0, "yes"},                        // power supplies: inserted
      {{"insert", "fantray", "3"}, 0, "ok (0)"},               // already known: harmless
      {{"poweroff", "slot0", "3"}, 0, "ok (0)"},               // the plug-in alone is told
      {{"ready", "slot0", "3"}, 1, "no"},                      //   and believes it: a "no"
  };
  for (const Case& c : cases) {
    RunResult r = d.fructl(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << joinWords(c.args) << ": " << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.printed), std::string::npos)
        << joinWords(c.args) << " printed: " << r.out << r.err;
  }

  // A slot-1 board of no known type has no state class: fructl does not send the event
  // the plug-in could only refuse (-1), it names what is missing.
  RunResult r = d.fructl({"remove", "slot1", "0", "hpci"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* verb : {"insert", "poweron"}) {
    r = d.fructl({verb, "slot1", "0"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("a slot-1 board needs its type"), std::string::npos) << r.err;
  }

  // JSON for scripts.
  json j;
  std::string error;
  ASSERT_TRUE(d.fructlJson({"ready", "slot0", "4"}, j, error)) << error;
  EXPECT_EQ(j.value("ready", false), true) << j.dump();
  EXPECT_EQ(j.value("status", -1), 0) << j.dump();
  EXPECT_EQ(j.value("status_text", ""), "ok") << j.dump();
  ASSERT_TRUE(d.fructlJson({"insert", "fantray", "2"}, j, error)) << error;
  EXPECT_EQ(j.value("status", -1), 0) << j.dump();
  EXPECT_EQ(j.value("path", ""), unit(tmv::LOC_FT, 2).vexaFruPath()) << j.dump();

  // Nobody serving the door: exit 3, and the door named.
  TempDir empty("e2e-empty");
  r = run({fructlPath(), "--run-dir", empty.path(), "reset"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.err.find(empty.path() + "/fruevent_door"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DOOR_E_UNREACHABLE"), std::string::npos) << r.err;
}

// A unit file whose node has another name than the unit's: every build of that type
// fails with 9 and takes back what it attached, so that once the file is right an insert
// builds the unit (not 8, the names still taken) with no reset in between.
TEST(FruE2EFiles, MisnamedUnitFileLeavesNothingBehind) {
  Daemons d;
  const std::string file = d.sysroot() + "/etc/opt/KRLQTMV/TMV1.5/config/fru/fantray.conf";
  const std::string right = tmvtest::readFile(file);
  ASSERT_NE(std::string::npos, right.find("node fan-tray fan-tray"));
  std::string wrong = right;
  wrong.replace(wrong.find("node fan-tray fan-tray"), 22, "node fan-tray-x fan-tray");
  std::ofstream(file, std::ios::trunc) << wrong;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  ASSERT_EQ(0, d.fructl({"settle"}).exitCode) << d.logs();

  const TMVComponent fan(tmv::LOC_FT, 3, tmv::TYPE_FANTRAY);
  const std::string fru = fan.vexaFruPath();
  const std::string loc = fru.substr(0, fru.rfind('/'));
  RunResult failed = d.fructl({"insert", "fantray", "3"});
  EXPECT_NE(0, failed.exitCode) << failed.out << failed.err;
  json location;
  ASSERT_TRUE(d.fructlJson({"tree", loc}, location, error)) << error;
  EXPECT_FALSE(location.contains("children") && !location["children"].empty()) << location.dump();

  std::ofstream(file, std::ios::trunc) << right;
  RunResult inserted = d.fructl({"insert", "fantray", "3"});
  EXPECT_EQ(0, inserted.exitCode) << inserted.out << inserted.err << d.logs();
  json node;
  EXPECT_TRUE(d.fructlJson({"tree", fru}, node, error)) << error;
  ASSERT_TRUE(d.fructlJson({"tree", loc}, location, error)) << error;
  ASSERT_TRUE(location.contains("children"));
  EXPECT_EQ(1u, location["children"].size()) << location.dump();  // the unit's node alone
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

}  // namespace
}  // namespace e2e
