// fructl: the command-line tool of the FRU event service. Builds the application with
// its global options, registers each verb group (commands.h), and turns every command
// line that cannot be run into exit code 2 with a message naming what was wrong.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "commands.h"
#include "doornames.h"
#include "output.h"

namespace {

using AddVerbs = void (*)(CLI::App&, fructl::Options&);

// One line per verb group (commands.h), in the order --help lists the verbs.
constexpr AddVerbs kVerbGroups[] = {
    fructl::addListCommand,      // list
    fructl::addTreeCommands,     // tree, get
    fructl::addWatchCommand,     // watch
    fructl::addDaemonCommands,   // stats, settle, rescan
    fructl::addFruCommands,      // insert, remove, poweron, poweroff, reset, ready
    fructl::addSimCommands,      // sim ...
    fructl::addCompleteCommand,  // complete (hidden: the bash completion's)
    fructl::addHistoryCommand,   // history
};

constexpr const char* kGlobalHelp =
    "Global options (before or after the verb): --run-dir DIR, --json[=pretty|short], "
    "--json-schema N, "
    "--timeout-ms N, --no-pager, --help, --version";

// The verbs' names, for messages; the hidden ones (the completion's) are left out.
std::string verbNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (!sub->get_group().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

// The exit codes, as --help shows them: from the one table of error kinds.
std::string exitCodeHelp() {
  std::string text = "Exit codes: 0 ok";
  for (int code = 1; code <= fructl::EXIT_REFUSED; ++code) {
    std::string kinds;
    for (const fructl::ErrorKindInfo& k : fructl::errorKinds())
      if (k.exit == code) kinds += (kinds.empty() ? "" : ", ") + std::string(k.name);
    if (code == fructl::EXIT_FAILED) kinds = "the answer is no: " + kinds + ", a plug-in status";
    text += "; " + std::to_string(code) + " " + kinds;
  }
  return text + " (the error kinds of --json)";
}

// A CLI11 error in the words of this tool.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& e, const CLI::App*& where) {
  where = &app;
  for (const CLI::App* sub : app.get_subcommands()) {
    where = sub;
    for (const CLI::App* s2 : sub->get_subcommands()) where = s2;
  }
  const std::string what = e.what();
  // A word where a verb belongs that names none (CLI11 may have handed it back to the
  // parent, which takes the global options).
  for (const CLI::App* at = where; at != nullptr; at = at->get_parent())
    for (const std::string& w : at->remaining())
      if (!w.empty() && w[0] != '-' &&
          !where->get_subcommands([](const CLI::App*) { return true; }).empty())
        return "unknown verb '" + w + "'" + (where == &app ? "" : " of " + where->get_name()) +
               ": expected one of " + verbNames(*where);
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
      what.find("subcommand") != std::string::npos)
    return "missing verb: expected one of " + verbNames(*where);
  return what;
}

}  // namespace

int main(int argc, char** argv) {
  fructl::Options opts;
  std::string jsonMode;
  CLI::App app{"fructl: show and drive the FRU event service"};
  app.set_version_flag("--version", std::string("fructl ") + TMV_VERSION);
  app.require_subcommand(1);
  app.footer(exitCodeHelp());
  app.fallthrough();  // global options may follow the verb: "fructl tree --json"
  app.add_option("--run-dir", opts.runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_flag("--json{pretty}", jsonMode, "print JSON instead of text (pretty or short)")
      ->check(CLI::IsMember({"pretty", "short"}));
  app.add_option("--timeout-ms", opts.timeoutMs,
                 "door call timeout in milliseconds (default 30000; 65000 for sim hot-plug)")
      ->envname("TMV_DOOR_TIMEOUT_MS")
      ->check(fructl::numberIn(0, 3600 * 1000, "milliseconds"));
  app.add_option("--json-schema", opts.jsonSchema,
                 "with --json: the documents' layout, 2 (snake_case, \"schema\") or 1 (as "
                 "fructl wrote them before: camelCase, \"schemaVersion\", hex containerInfo)")
      ->check(CLI::Range(fructl::JSON_SCHEMA_OLDEST, fructl::JSON_SCHEMA))
      ->type_name("N")
      ->capture_default_str();
  app.add_flag("--no-pager", opts.noPager, "do not page long output on a terminal");
  // Before any verb runs: every door name follows the run directory.
  app.parse_complete_callback([&] {
    if (!opts.runDir.empty()) tmv::setRunDir(opts.runDir);
    opts.json = !jsonMode.empty();
    opts.jsonShort = jsonMode == "short";
    // The verbs whose text can run to pages.
    const CLI::App* sim = app.get_subcommand("sim");
    if (app.got_subcommand("list") || app.got_subcommand("tree") ||
        (app.got_subcommand(sim) && sim->got_subcommand("show")))
      fructl::startPager(opts);
  });
  for (AddVerbs add : kVerbGroups) add(app, opts);
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    sub->footer(kGlobalHelp);
    for (CLI::App* s2 : sub->get_subcommands([](const CLI::App*) { return true; }))
      s2->footer(kGlobalHelp);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    opts.json = !jsonMode.empty();
    opts.jsonShort = jsonMode == "short";
    const CLI::App* where = nullptr;
    const std::string message = usageMessage(app, e, where);
    std::string verb;
    if (where != &app) {
      verb = where->get_name();
      if (where->get_parent() != nullptr && where->get_parent() != &app)
        verb = where->get_parent()->get_name() + " " + verb;
    }
    fructl::fail(opts, verb, fructl::ErrorKind::Usage,
                 message + " (see fructl " + (verb.empty() ? "" : verb + " ") + "--help)");
    return fructl::EXIT_USAGE;
  }
  fructl::endPager();
  return opts.exitCode;
}
