// The event stream end to end under a hot-plug storm: the real platsim, vexad with the
// FRU event plug-in, and fructl watchers that are killed and restarted from the last
// event they printed. Together they must have seen exactly the events vexad posted.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "storm.h"
#include "vexadclient.h"

namespace e2e {
namespace {

using nlohmann::json;

// The complete JSON event lines of a watcher's log (stderr lines and a line cut short by
// a kill are not events).
std::vector<json> eventsIn(const std::string& logPath) {
  std::ifstream in(logPath);
  std::vector<json> events;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    json j = json::parse(line, nullptr, /* allow_exceptions = */ false);
    if (!j.is_discarded()) events.push_back(std::move(j));
  }
  return events;
}

TEST(StreamE2E, WatchersKilledAndResumedDuringAStormSeeExactlyThePostedSequence) {
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  vexad::VexadClient client(d.runDir() + "/vexad_door");
  json status;
  auto settled = [&] { return client.status(status, error) == 0 && status["settled"].get<bool>(); };
  // The rebuild has learned every unit before the storm plugs them.
  ASSERT_TRUE(waitFor(settled)) << error;

  // Four units hot-plugged over and over, each by a thread of its own.
  FanTrayStorm storm(d);
  storm.start(/* rounds = */ 12);

  // The first watcher starts from the first event of this boot; each one is killed once
  // it has printed a few more events, and the next resumes after the last it printed.
  std::vector<json> seen;
  std::string boot;
  for (int round = 0; round < 4; ++round) {
    Process watch;
    const std::string log = d.workDir() + "/watch" + std::to_string(round) + ".log";
    std::vector<std::string> argv = {fructlPath(),
                                     "--run-dir",
                                     d.runDir(),
                                     "--json",
                                     "watch",
                                     "--since",
                                     seen.empty() ? "0" : seen.back()["seq"].dump()};
    if (!boot.empty()) argv.insert(argv.end(), {"--boot", boot});
    ASSERT_TRUE(watch.start(argv, log, error)) << error;
    const std::size_t before = seen.size();
    ASSERT_TRUE(waitFor([&] { return eventsIn(log).size() >= 5; })) << watch.logTail();
    ::kill(watch.pid(), SIGKILL);
    watch.terminate();
    for (json& e : eventsIn(log)) {
      ASSERT_FALSE(vexad::VexadClient::isResync(e)) << e.dump();
      seen.push_back(std::move(e));
    }
    ASSERT_GT(seen.size(), before);
    boot = seen.back()["boot"];
  }
  storm.stop(/* now = */ false);
  ASSERT_EQ(storm.failures(), 0) << d.logs();

  // Settled: every event is posted and delivered; the last watcher reads the rest.
  ASSERT_TRUE(waitFor(settled)) << error;
  const std::uint64_t last = status["last_seq"];
  const std::uint64_t have = seen.back()["seq"];
  ASSERT_GE(last, have);
  if (last > have) {
    RunResult r = d.fructl({"--json", "watch", "--since", std::to_string(have), "--boot", boot,
                            "--count", std::to_string(last - have), "--timeout", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    while (std::getline(out, line)) seen.push_back(json::parse(line));
  }
  ASSERT_EQ(seen.size(), last);
  EXPECT_GE(last, 262u + 2 * 4 * 12);  // the rebuild's events and the storm's
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i]["seq"], i + 1) << "event " << i << ": " << seen[i].dump();
    ASSERT_EQ(seen[i]["boot"], boot);
  }
  // The storm's own events are among them: every remove and insert.
  std::size_t removed = 0;
  for (const json& e : seen)
    removed += e.value("name", "") == "vexa-fru-removed";  // records have none
  EXPECT_GE(removed, 4u * 12u);
  ASSERT_TRUE(d.stopAll(error)) << error;
}

TEST(StreamE2E, SettleWaitsForTheRebuildAndRescanLearnsTheMachineAgain) {
  Daemons d;
  std::string error;
  ASSERT_TRUE(d.startPlatsim(error)) << error;
  ASSERT_TRUE(d.startVexad(error)) << error;
  // Right after the start: settle returns once every unit is learned and announced.
  RunResult r = d.fructl({"settle", "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  json status;
  ASSERT_TRUE(d.fructlJson({"settle"}, status, error)) << error;
  EXPECT_TRUE(status["settled"].get<bool>());
  EXPECT_EQ(status["queue_depth"], 0);
  EXPECT_TRUE(status["busy"].empty());
  const std::uint64_t learned = status["last_seq"];
  EXPECT_GE(learned, 262u);  // the default machine's rebuild
  // Inserting a unit already known is harmless, and names its path.
  json fan;
  ASSERT_TRUE(d.fructlJson({"insert", "fantray", "0"}, fan, error)) << error;
  const std::string path = fan.value("path", "");
  ASSERT_FALSE(path.empty()) << fan.dump();
  ASSERT_EQ(d.fructl({"get", path}).exitCode, 0);

  // The plug-in forgets a unit; a rescan learns it again from the platform daemons.
  ASSERT_EQ(d.fructl({"remove", "fantray", "0"}).exitCode, 0);
  ASSERT_NE(d.fructl({"get", path}).exitCode, 0);
  r = d.fructl({"rescan", "--wait", "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rescanned: 1 plug-in(s)"), std::string::npos) << r.out;
  EXPECT_EQ(d.fructl({"get", path}).exitCode, 0) << d.logs();
  ASSERT_TRUE(d.fructlJson({"settle"}, status, error)) << error;
  // The rebuild's events again, on the same boot: watchers go on counting.
  EXPECT_GE(status["last_seq"].get<std::uint64_t>(), learned + 262u);
  ASSERT_TRUE(d.stopAll(error)) << error;
}

}  // namespace
}  // namespace e2e
