// fructl's command line without daemons: exit codes as docs/operations.md lists them,
// messages that name what was wrong, and the one JSON error document of every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace e2e {
namespace {

// No daemon is started and the run directory is new, so a verb that reaches a door fails with 3. A
// command line rejected before any door call fails with 2.
TEST(FructlCli, ExitCodesAndMessagesNameWhatWasWrong) {
  TempDir run("fructl-cli");
  struct Case {
    // Appended after --run-dir, so a case may begin with a further global option, as the
    // --timeout-ms one does, or be empty to leave the verb out.
    std::vector<std::string> args;
    int exit;
    const char* err;  // expected in standard error
  };
  // The insert and poweron cases for slot1 lack a board type. They expect 2 although nothing is
  // served, which pins that arguments are checked before a door is tried.
  const Case cases[] = {
      {{"bogus"}, 2, "unknown verb 'bogus'"},
      {{}, 2, "missing verb: expected one of list, tree"},
      {{"sim"}, 2, "missing verb: expected one of show"},
      {{"tree", "--bogus"}, 2, "--bogus"},
      {{"--timeout-ms", "99999999999", "tree"}, 2, "not in range 0 to 3600000"},
      {{"watch", "--count", "0"}, 2, "not in range 1 to 1000000000"},
      {{"--json=long", "tree"}, 2, "--json"},
      {{"insert", "slot1", "5"}, 2, "a slot-1 board needs its type"},
      {{"poweron", "slot1", "5"}, 2, "a slot-1 board needs its type"},
      {{"ready", "nowhere", "1"}, 2, "bad LOCATION \"nowhere\""},
      // Every door failure is 3, whatever the verb.
      {{"tree"}, 3, "vexad"},
      {{"get", "/"}, 3, "vexad"},
      {{"list"}, 3, "vexad"},
      {{"insert", "fantray", "1"}, 3, "DOOR_E_UNREACHABLE"},
      {{"reset", "--yes"}, 3, "DOOR_E_UNREACHABLE"},
      {{"sim", "show"}, 3, "(1001)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{fructlPath(), "--run-dir", run.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Qualified because the local TempDir named run hides the function.
    const RunResult r = e2e::run(argv);
    EXPECT_EQ(r.exitCode, c.exit) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
  }
}

TEST(FructlCli, EveryFailureIsOneJsonErrorDocument) {
  TempDir run("fructl-cli");
  // Mixes command-line errors with door failures, so both paths must produce the same document. No
  // entry may be empty, since args[0] is read below.
  const std::vector<std::vector<std::string>> failures = {
      {"bogus"},       {"tree"},
      {"list"},        {"insert", "fantray", "1"},
      {"sim", "show"}, {"insert", "slot1", "2"}};
  for (const auto& args : failures) {
    std::vector<std::string> argv{fructlPath(), "--run-dir", run.path(), "--json=short"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = e2e::run(argv);
    SCOPED_TRACE(args[0]);
    // The first newline must also be the last character. Empty output gets past this, because npos
    // equals 0 - 1 in size_t, and is stopped by the is_object check below.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line with --json=short: " << r.out;
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so the
    // failure shows the output instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["schemaVersion"], 1) << r.out;
    ASSERT_TRUE(j["error"].is_object()) << r.out;
    EXPECT_TRUE(j["error"]["kind"].is_string()) << r.out;
    EXPECT_TRUE(j["error"]["message"].is_string()) << r.out;
    // Compared with the status the process really returned, so the document cannot disagree with
    // it whichever code applies.
    EXPECT_EQ(j["error"]["exitCode"], r.exitCode) << r.out;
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
