// fructl's verbs. main.cc builds the CLI11 application and registers each verb group,
// kept in a file of its own, one line each (kVerbGroups in main.cc). A verb sets
// `exitCode` for main to return; output.h has the exit codes and the output helpers.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace fructl {

struct Options {
  std::string runDir;      // --run-dir, default TMV_RUN_DIR or /var/run/tmv
  bool json = false;       // --json[=pretty|short]
  bool jsonShort = false;  // --json=short: one line per document
  int jsonSchema = 2;      // --json-schema: the documents' layout (jsonschema.h)
  bool noPager = false;    // --no-pager
  int timeoutMs = 0;       // --timeout-ms, 0: the door default
  int exitCode = 0;
};

// The verb groups, in the order fructl --help lists them; main.cc's kVerbGroups has
// every one, one line each.
void addListCommand(CLI::App& app, Options& opts);      // list (list.cc)
void addTreeCommands(CLI::App& app, Options& opts);     // tree, get (tree.cc)
void addWatchCommand(CLI::App& app, Options& opts);     // watch (watch.cc)
void addDaemonCommands(CLI::App& app, Options& opts);   // stats, settle, rescan (daemon.cc)
void addFruCommands(CLI::App& app, Options& opts);      // insert, remove, poweron, poweroff,
                                                        // reset, ready (fru.cc)
void addSimCommands(CLI::App& app, Options& opts);      // sim ... (sim.cc)
void addCompleteCommand(CLI::App& app, Options& opts);  // complete, for the bash completion
                                                        // (complete.cc)
void addHistoryCommand(CLI::App& app, Options& opts);   // history (history.cc)
}  // namespace fructl
