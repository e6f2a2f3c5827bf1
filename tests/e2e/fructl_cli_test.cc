// fructl's command line without daemons: exit codes as docs/operations.md lists them,
// messages that name what was wrong, and the one JSON error document of every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace e2e {
namespace {

// Every failure fructl can meet without a daemon, as a script sees it: the exit code,
// the error kind of the --json error document (on standard error, with nothing on
// standard output) and the words of the message.
TEST(FructlCli, ExitCodesAndMessagesNameWhatWasWrong) {
  TempDir run("fructl-cli");
  const std::string missing = run.path() + "/nosuch";
  const std::string aFile = run.write("a-file", "not a directory\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* kind;
    std::string err;  // expected in standard error
  };
  const Case cases[] = {
      {{"bogus"}, 2, "usage", "unknown verb 'bogus'"},
      {{}, 2, "usage", "missing verb: expected one of list, tree"},
      {{"sim"}, 2, "usage", "missing verb: expected one of show"},
      {{"sim", "bogus"}, 2, "usage", "unknown verb 'bogus' of sim: expected one of show"},
      {{"tree", "--bogus"}, 2, "usage", "--bogus"},
      {{"--timeout-ms", "99999999999", "tree"},
       2,
       "usage",
       "\"99999999999\" is not a number of milliseconds from 0 to 3600000"},
      {{"settle", "--timeout", "-1"},
       2,
       "usage",
       "--timeout: \"-1\" is not a number of seconds from 0 to 10000000"},
      {{"rescan", "--timeout", "x"}, 2, "usage", "\"x\" is not a number of seconds"},
      {{"watch", "--timeout", "-1"}, 2, "usage", "\"-1\" is not a number of seconds"},
      {{"watch", "--count", "0"}, 2, "usage", "not in range 1 to 1000000000"},
      {{"--json=long", "tree"}, 2, "usage", "--json"},
      {{"insert", "slot1", "5"}, 2, "usage", "a slot-1 board needs its type"},
      {{"poweron", "slot1", "5"}, 2, "usage", "a slot-1 board needs its type"},
      {{"ready", "nowhere", "1"}, 2, "usage", "bad LOCATION \"nowhere\""},
      // Ranges are checked before any door is called.
      {{"ready", "slot0", "99"}, 2, "usage", "bad NUMBER \"99\": slot0 numbers are 0 to 17"},
      {{"ready", "fantray", "8"}, 2, "usage", "fantray numbers are 0 to 7"},
      {{"ready", "centerplane", "1"}, 2, "usage", "centerplane numbers are 0 only"},
      {{"get", "relative"}, 2, "usage", "bad path \"relative\""},
      {{"tree", "relative"}, 2, "usage", "bad path \"relative\""},
      {{"list", "--type", "nosuch"},
       2,
       "usage",
       "--type: unknown type \"nosuch\": expected one of fan-tray, power-supply"},
      {{"list", "--location", "EXB18"},
       2,
       "usage",
       "expected one of FT0-FT7, PS0-PS5, CSB0-CSB1, SC, SCPER, CP, EXB0-EXB17, SB0, SB1, "
       "IOC0-IOC3, PAR0-PAR1"},
      {{"list", "--location", "SB1/EXB1"}, 2, "usage", "unknown location \"EXB1\" below SB1"},
      {{"list", "--state", "dead"},
       2,
       "usage",
       "--state: unknown state \"dead\": expected one of on, off, absent"},
      {{"complete", "bogus"}, 2, "usage", "unknown word list \"bogus\""},
      {{"watch", "--kind", "cpu"},
       2,
       "usage",
       "--kind cpu: no such unit kind (\"cpu\" is a type of kind slot0); expected one of "
       "fan-tray, power-supply, csb, sc, sc-peripheral, centerplane, exb, slot0, slot1, "
       "cassette, paroli"},
      {{"watch", "--kind", "nosuch"}, 2, "usage", "--kind nosuch: no such unit kind; expected"},
      // A daemon that is not there is said one way, naming it and its door.
      {{"tree"}, 3, "door", "vexad is not running: nothing serves "},
      {{"get", "/"}, 3, "door", "vexad is not running: nothing serves "},
      {{"list"}, 3, "door", "vexad is not running: nothing serves "},
      {{"settle"}, 3, "door", "vexad is not running: nothing serves "},
      {{"rescan"}, 3, "door", "vexad is not running: nothing serves "},
      {{"stats"}, 3, "door", "vexad is not running: nothing serves "},
      {{"watch"}, 3, "door", "vexad is not running: nothing serves "},
      {{"stats", "--platsim"}, 3, "door", "platsim is not running: nothing serves "},
      {{"insert", "fantray", "1"}, 3, "door", "vexad (with the FRU event plug-in) is not running"},
      {{"insert", "fantray", "1"}, 3, "door", "DOOR_E_UNREACHABLE"},
      {{"reset", "--yes"}, 3, "door", "DOOR_E_UNREACHABLE"},
      {{"sim", "show"}, 3, "door", "(1001)"},
      {{"sim", "show"}, 3, "door", "platsim is not running: nothing serves "},
      // A run directory that does not exist is named.
      {{"--run-dir", missing, "list"}, 3, "door", "run directory " + missing + " does not exist"},
      {{"--run-dir", missing, "sim", "insert", "ps", "1"}, 3, "door", "run directory "},
      {{"--run-dir", aFile, "get", "/"},
       3,
       "door",
       "run directory " + aFile + " is not a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{fructlPath(), "--run-dir", run.path()};
    // A case's own --run-dir replaces the one above.
    if (!c.args.empty() && c.args[0] == "--run-dir") argv.resize(1);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = e2e::run(argv);
    EXPECT_EQ(r.exitCode, c.exit) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "a failure prints no result";
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
    if (line.find("--json") != std::string::npos) continue;  // a bad --json is text
    argv.insert(argv.begin() + 1, "--json=short");
    r = e2e::run(argv);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, "") << "with --json the error document goes to standard error";
    const nlohmann::json j = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.err;
    EXPECT_EQ(j["error"]["kind"], c.kind) << r.err;
    EXPECT_EQ(j["error"]["exit_code"], c.exit) << r.err;
  }
}

// The one table of error kinds and exit codes, as the binary has it; docs/operations.md
// and fructl(1) are checked against the same output (tests/e2e/doc_options.sh).
TEST(FructlCli, EveryErrorKindHasOneExitCode) {
  const RunResult r = e2e::run({fructlPath(), "complete", "error-kinds"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "usage 2\n"
            "not-found 1\n"
            "timeout 1\n"
            "declined 1\n"
            "door 3\n"
            "reply 3\n"
            "refused 4\n"
            "permission 4\n");
  const RunResult help = e2e::run({fructlPath(), "--help"});
  EXPECT_NE(help.out.find("Exit codes: 0 ok; 1 the answer is no: not-found, timeout, declined"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("; 2 usage; 3 door, reply; 4 refused, permission"), std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find("complete"), std::string::npos) << "the completion's verb is hidden";
}

TEST(FructlCli, EveryFailureIsOneJsonErrorDocument) {
  TempDir run("fructl-cli");
  const std::vector<std::vector<std::string>> failures = {
      {"bogus"},       {"tree"},
      {"list"},        {"insert", "fantray", "1"},
      {"sim", "show"}, {"insert", "slot1", "2"}};
  for (const auto& args : failures) {
    std::vector<std::string> argv{fructlPath(), "--run-dir", run.path(), "--json=short"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = e2e::run(argv);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.out, "") << "standard output carries only results";
    ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line with --json=short: " << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.err;
    EXPECT_EQ(j["schema"], 2) << r.err;
    ASSERT_TRUE(j["error"].is_object()) << r.err;
    EXPECT_TRUE(j["error"]["kind"].is_string()) << r.err;
    EXPECT_TRUE(j["error"]["message"].is_string()) << r.err;
    EXPECT_EQ(j["error"]["exit_code"], r.exitCode) << r.err;
  }
}

TEST(FructlCli, VersionAndGlobalOptionsInEveryVerbsHelp) {
  RunResult r = e2e::run({fructlPath(), "--version"});
  EXPECT_EQ(r.exitCode, 0);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("fructl ", 0), 0u) << r.out;
  for (const char* verb : {"list", "tree", "insert", "reset", "ready", "sim"}) {
    r = e2e::run({fructlPath(), verb, "--help"});
    EXPECT_EQ(r.exitCode, 0) << verb;
    EXPECT_NE(r.out.find("--run-dir DIR, --json[=pretty|short]"), std::string::npos)
        << verb << ":\n"
        << r.out;
  }
  for (const std::string& daemon : {vexadPath(), platsimPath()}) {
    r = e2e::run({daemon, "--version"});
    EXPECT_EQ(r.exitCode, 0) << daemon;
    EXPECT_NE(r.out.find("1."), std::string::npos) << r.out;
  }
}

// On a terminal reset asks first; an answer other than yes resets nothing (and calls no
// door: with nothing served, a call would fail with 3).
TEST(FructlCli, ResetOnATerminalAsksForConfirmation) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) for a terminal";
  TempDir run("fructl-cli");
  // script(1) gives fructl a terminal and types its own standard input there.
  const std::string command = "echo n | /usr/bin/script -qec '" + fructlPath() + " --run-dir " +
                              run.path() + " reset' /dev/null";
  // The shell is needed for the pipe. With -e script returns the exit status of its child, so the
  // code checked next is that of reset.
  const RunResult r = e2e::run({"/bin/sh", "-c", command});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // script copies what appears on the terminal to its own standard output, so the prompt and the
  // refusal are both looked for there, whichever stream fructl wrote them to.
  EXPECT_NE(r.out.find("[y/N]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not confirmed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e
