// fructl's exit codes and output, in one place for every verb: text for people on
// standard output, errors on standard error, and with --json one JSON document per
// result on standard output, every document carrying "schemaVersion"; a failure of any
// kind is the one error document below.
//
//   {"schemaVersion": 1, "verb": "sim insert",
//    "error": {"kind": "usage|door|reply|plugin|refused|timeout", "message": "...",
//              "exitCode": 2, ...details}}
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "commands.h"

namespace fructl {

// The version of the JSON documents' layout; raised when a field changes meaning or goes.
inline constexpr int JSON_SCHEMA_VERSION = 1;

// Exit codes (docs/operations.md).
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,   // the plug-in (or the simulator's call of it) returned non-zero
  EXIT_USAGE = 2,    // a command line that cannot be run
  EXIT_DOOR = 3,     // a door could not be called or answered nonsense
  EXIT_REFUSED = 4,  // the simulator refused the request
};

// Prints `doc` with "schemaVersion" added, pretty or on one line as --json asks.
void printJson(const Options& opts, nlohmann::json doc);

// Reports a failure: "fructl VERB: MESSAGE" on standard error, the error document on
// standard output with --json, and the exit code. `details` join the "error" object.
void fail(Options& opts, const std::string& verb, const char* kind, ExitCode code,
          const std::string& message, nlohmann::json details = nlohmann::json::object());

// Whether standard input and standard output are a terminal (prompts, pager).
bool interactive();

// Colour on standard output: only on a terminal, never with NO_COLOR set (whatever its
// value) or TERM=dumb. `code` is an SGR parameter ("32" green); "" when colour is off.
std::string colour(const char* code);
std::string colourOff();

// Long text output on a terminal goes through $PAGER (default "less", with LESS=FRX
// unless set, so that a short output is printed and left on the screen). A no-op without
// a terminal, with --json or --no-pager. endPager() flushes and waits for the pager.
void startPager(const Options& opts);
void endPager();

}  // namespace fructl
