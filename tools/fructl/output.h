// fructl's exit codes, error kinds and output, in one place for every verb: results on
// standard output (text for people, or with --json one JSON document per result, every
// document carrying "schema", named as jsonschema.h says), and every failure on standard
// error: a line "fructl VERB: MESSAGE", or with --json the one error document
//
//   {"schema": 2, "verb": "sim insert",
//    "error": {"kind": "refused", "message": "...", "exit_code": 4, ...details}}
//
// The exit code of a failure follows from its kind, by the one table below (kErrorKinds),
// which docs/operations.md and fructl(1) reproduce and the end-to-end tests check through
// the built binary.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <span>
#include <string>

#include "commands.h"
#include "jsonschema.h"

namespace fructl {

// Exit codes (docs/operations.md).
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,   // the answer is "no": not found, not ready, not confirmed, timed out
  EXIT_USAGE = 2,    // a command line that cannot be run: any malformed argument
  EXIT_DOOR = 3,     // a daemon could not be reached or misbehaved
  EXIT_REFUSED = 4,  // refused: permission, role, or what the machine cannot do
};

enum class ErrorKind {
  Usage,       // a malformed argument, option, range, path, boot id or cursor
  NotFound,    // the tree has no node (or property) at that path
  Timeout,     // what was waited for did not happen in the time given (--timeout)
  Declined,    // the operator did not confirm
  Door,        // the daemon is not running, its run directory is missing, or its door failed
  Reply,       // the daemon answered something malformed
  Refused,     // the simulator refused what the machine cannot do
  Permission,  // the door is not open to this user (or this user's role)
};

struct ErrorKindInfo {
  ErrorKind kind;
  const char* name;  // "kind" of the error document
  ExitCode exit;
  const char* meaning;  // for --help and the docs
};

// Every kind of failure a verb can report, with its exit code.
std::span<const ErrorKindInfo> errorKinds();
const ErrorKindInfo& errorKind(ErrorKind kind);

// Prints `doc` in the schema --json-schema asks (inJsonSchema), pretty or on one line as
// --json asks.
void printJson(const Options& opts, nlohmann::json doc);

// Reports a failure on standard error: "fructl VERB: MESSAGE", or with --json the error
// document; sets the exit code the kind has. `details` join the "error" object.
void fail(Options& opts, const std::string& verb, ErrorKind kind, const std::string& message,
          nlohmann::json details = nlohmann::json::object());
// The same by the kind's name ("door", "usage", ...); an unknown name reports kind
// "door". `code` is ignored: the table gives the exit code.
void fail(Options& opts, const std::string& verb, const char* kind, ExitCode code,
          const std::string& message, nlohmann::json details = nlohmann::json::object());

// The kind of a failed call's result code: a door framework result, a vexad result, a
// tree result. DOOR_E_ACCESS and DOOR_E_PERMISSION are Permission; PTREE_ENODE_NOT_FOUND
// NotFound; VEXAD_E_BAD_REQUEST (a request vexad cannot run) Usage; a malformed reply
// Reply; every other failure Door.
ErrorKind kindOfResult(int rc);

// Reports the failed call of `daemon`'s door at `doorPath` with result `rc` and the
// client's message `error`, in its kind. A daemon that is not there is always said one
// way, naming the daemon and the door ("vexad is not running: nothing serves
// /run/tmv/vexad_door"), or the run directory when that is missing.
void failCall(Options& opts, const std::string& verb, int rc, const std::string& error,
              const std::string& daemon, const std::string& doorPath,
              nlohmann::json details = nlohmann::json::object());
// The door paths of the daemons fructl calls, as the run directory places them.
std::string platsimDoor();
std::string fruEventDoor();
// The one wording of "not there", as above.
std::string notThereText(const std::string& daemon, const std::string& doorPath);

// A CLI11 check that a number lies in [lo, hi], failing with a message for people:
// "-1 is not a number of seconds from 0 to 10000000".
CLI::Validator numberIn(double lo, double hi, const std::string& unit);

// Whether standard input and standard output are a terminal (prompts, pager).
bool interactive();

// Colour on standard output: only on a terminal, never with NO_COLOR set to a non-empty
// value (no-color.org) or TERM=dumb. `code` is an SGR parameter ("32" green); "" when
// colour is off.
std::string colour(const char* code);
std::string colourOff();

// Long text output on a terminal goes through $PAGER (default "less", with LESS=FRX
// unless set, so that a short output is printed and left on the screen; "" or "cat": no
// pager). A no-op without a terminal, with --json or --no-pager. The output is kept until
// endPager(), which hands it to the pager and waits for it; a pager that cannot start or
// fails (exits non-zero) gets a warning on standard error and the output is printed
// without it, so nothing is lost.
void startPager(const Options& opts);
void endPager();

}  // namespace fructl
