// fructl: the command-line tool of the FRU event service. Builds the application with
// its global options; each verb group adds its subcommands (commands.h).
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands.h"
#include "doornames.h"

int main(int argc, char** argv) {
  fructl::Options opts;
  CLI::App app{"fructl: show and drive the FRU event service"};
  app.require_subcommand(1);
  app.fallthrough();  // global options may follow the verb: "fructl tree --json"
  app.add_option("--run-dir", opts.runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_flag("--json", opts.json, "print JSON instead of text");
  app.add_option("--timeout-ms", opts.timeoutMs, "door call timeout in milliseconds")
      ->check(CLI::Range(0, 3600 * 1000));
  // Before any verb runs: every door name follows the run directory.
  app.parse_complete_callback([&opts] {
    if (!opts.runDir.empty()) tmv::setRunDir(opts.runDir);
  });
  fructl::addTreeCommands(app, opts);
  fructl::addSimCommands(app, opts);
  fructl::addFruCommands(app, opts);
  CLI11_PARSE(app, argc, argv);
  return opts.exitCode;
}
