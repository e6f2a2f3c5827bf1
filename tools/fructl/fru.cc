// fructl's FRU verbs: send the plug-in's door events by hand, as the platform daemons do.
//
//   fructl insert|remove|poweron|poweroff UNIT...   door methods 1-4 with the unit's component
//   fructl reset                                    door method 0
//   fructl ready LOCATION NUMBER                    door method 5
//
// Exit codes (output.h): 0 the plug-in returned 0 (and, for ready, the SEEPROMs are
// ready), 1 it returned non-zero (or they are not ready), 2 usage error, 3 the door could
// not be called (not served, timeout, malformed reply), 4 the door is closed to the caller.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "ContainerLayout.h"
#include "ParseInt.h"
#include "TMVComponent.h"
#include "UnitSyntax.h"
#include "commands.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "output.h"
#include "ptree.h"
#include "status.h"
#include "tmvlog.h"
#include "tmvtypes.h"

namespace fructl {
namespace {

using tmv::door::Value;

// Who serves FRU_EVENT_DOOR, for "not running" messages.
constexpr const char* PLUGIN_DAEMON = "vexad (with the FRU event plug-in)";

nlohmann::json componentJson(const TMVComponent& c) {
  return {{"location", static_cast<int>(c.location)},
          {"number", c.number},
          {"type", c.typeCode},
          {"unit_index", static_cast<int>(c.unitIndex)},
          {"sub_index", static_cast<int>(c.subIndex)},
          {"slot_index", static_cast<int>(c.slotIndex)},
          {"parent_type", c.parentType}};
}

void usageError(Options& opts, const std::string& verb, const std::string& what) {
  fail(opts, verb, ErrorKind::Usage, what);
}

// Calls FRU_EVENT_DOOR. On a door failure reports it and sets the exit code; returns false.
bool callDoor(Options& opts, const std::string& verb, unsigned method,
              const std::vector<Value>& params, std::vector<Value>& results) {
  if (!opts.runDir.empty() && opts.runDir != tmv::runDir()) tmv::setRunDir(opts.runDir);
  const std::string path = FRU_EVENT_DOOR;
  tmv::door::DoorClient client(path,
                               opts.timeoutMs > 0 ? opts.timeoutMs : tmv::door::defaultTimeoutMs());
  int rc = client.call(method, params, results);
  if (rc == 0) return true;
  failCall(opts, verb, rc, "door " + path + ": " + statusText(rc), PLUGIN_DAEMON, path,
           {{"door", path}, {"door_result", rc}, {"door_result_text", statusName(rc)}});
  return false;
}

void badReply(Options& opts, const std::string& verb, const std::string& what) {
  fail(opts, verb, ErrorKind::Reply,
       std::string("door ") + FRU_EVENT_DOOR + ": malformed reply: " + what,
       {{"door", std::string(FRU_EVENT_DOOR)}});
}

// Null means either that the reply is too short or that the value at i has another type. The
// pointer leads into results, so it is valid only while that vector lives unchanged.
const std::int32_t* intAt(const std::vector<Value>& results, std::size_t i) {
  return i < results.size() ? std::get_if<std::int32_t>(&results[i]) : nullptr;
}

// Signed and unsigned are distinct alternatives of Value: an int32 at this position gives null, it
// is not converted.
const std::uint32_t* unsignedAt(const std::vector<Value>& results, std::size_t i) {
  return i < results.size() ? std::get_if<std::uint32_t>(&results[i]) : nullptr;
}

void reportStatus(Options& opts, const std::string& verb, const std::string& subject,
                  nlohmann::json extra, int status) {
  if (opts.json) {
    extra["verb"] = verb;
    extra["status"] = status;
    extra["status_text"] = statusName(status);
    extra["ok"] = status == 0;
    printJson(opts, std::move(extra));
  } else {
    std::cout << verb << (subject.empty() ? "" : " ") << subject << ": " << statusText(status)
              << "\n";
  }
  opts.exitCode = status == 0 ? EXIT_OK : EXIT_FAILED;
}

// One of methods 1-4 with the unit the words name.
void unitEvent(Options& opts, const std::string& verb, unsigned method,
               const std::vector<std::string>& words) {
  // The option is not marked as required, so a verb without words arrives here and gets a message
  // with an example.
  if (words.empty()) return usageError(opts, verb, "a UNIT is required (for example: slot0 5)");
  TMVComponent component(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  std::string error;
  if (tmv::parseUnit(words, component, error) != 0) {
    std::string given;
    for (const std::string& w : words) given += (given.empty() ? "" : " ") + w;
    return usageError(opts, verb, "bad unit \"" + given + "\": " + error);
  }
  // The plug-in creates a slot-1 board's state from its type: without one it could only
  // answer -1, so say what is missing instead.
  if (component.location == tmv::LOC_SLOT1 && component.typeCode == tmv::TYPE_NONE &&
      (method == tmv::proto::FRU_INSERT || method == tmv::proto::FRU_POWER_ON))
    return usageError(opts, verb,
                      "a slot-1 board needs its type: hpci, v2hpcix, mcpu, wpci or hpcix (for "
                      "example: " +
                          verb + " slot1 " + std::to_string(component.number) + " hpcix)");
  // From here on the door is called; every usage error above leaves the plug-in untouched.
  std::vector<Value> results;
  if (!callDoor(opts, verb, method, {component}, results)) return;
  const std::int32_t* status = intAt(results, 0);
  // An empty reply fails through the null pointer, and surplus values fail through the size check.
  if (!status || results.size() != 1) return badReply(opts, verb, "expected one int status");
  // The report names the unit from the parsed component, not from the words as typed.
  const std::string unit = tmv::unitText(component);
  reportStatus(
      opts, verb, unit,
      {{"unit", unit}, {"component", componentJson(component)}, {"path", component.vexaFruPath()}},
      *status);
}

struct LocationName {
  const char* name;
  tmv::TMVComponentLocation_t location;
};

// Matching is exact and case-sensitive. Two names may share a location, as fantray and ft do. The
// error message of ready lists the names in this order.
constexpr LocationName kLocations[] = {
    {"slot0", tmv::LOC_SLOT0},
    {"slot1", tmv::LOC_SLOT1},
    {"exb", tmv::LOC_EXB},
    {"csb", tmv::LOC_CSB},
    {"centerplane", tmv::LOC_CENTERPLANE},
    {"sc", tmv::LOC_SC},
    {"fantray", tmv::LOC_FT},
    {"ft", tmv::LOC_FT},
    {"ps", tmv::LOC_PS},
    {"scper", tmv::LOC_SCPER},
    {"none", tmv::LOC_NONE},
};

// Strict decimal parse of the whole text into [lo, hi]; false on anything else.
bool parseInteger(const std::string& text, long long lo, long long hi, long long& out) {
  return tmv::parseInt(text, out, lo, hi);
}

// A location name or number. Numbers outside the named locations are passed on as they
// are: deciding about them is the plug-in's business.
bool parseLocation(const std::string& text, int& location) {
  // Names are tried first; only text that matches none is read as a number. On failure location
  // keeps its old value.
  for (const LocationName& l : kLocations)
    if (text == l.name) {
      location = l.location;
      return true;
    }
  long long v = 0;
  // The bounds keep v within int, so the cast below cannot change it.
  if (!parseInteger(text, INT_MIN, INT_MAX, v)) return false;
  location = static_cast<int>(v);
  return true;
}

void ready(Options& opts, const std::string& locationText, const std::string& numberText) {
  const std::string verb = "ready";
  int location = 0;
  if (!parseLocation(locationText, location)) {
    std::string names;
    for (const LocationName& l : kLocations)
      names += std::string(names.empty() ? "" : ", ") + l.name;
    return usageError(
        opts, verb, "bad LOCATION \"" + locationText + "\": expected a number or one of " + names);
  }
  long long number = 0;
  if (!parseInteger(numberText, 0, UINT_MAX, number))
    return usageError(opts, verb,
                      "bad NUMBER \"" + numberText + "\": expected an unsigned decimal number");
  // A named location has as many units as the numbering gives it; numbers outside the
  // named locations are the plug-in's to judge.
  for (const tmv::layout::KindInfo& k : tmv::layout::kinds())
    if (k.location == location && k.role != tmv::layout::Role::SubFRU) {
      if (number >= static_cast<long long>(k.units))
        return usageError(opts, verb,
                          "bad NUMBER \"" + numberText + "\": " + locationText + " numbers are 0" +
                              (k.units > 1 ? " to " + std::to_string(k.units - 1) : " only"));
      break;
    }
  std::vector<Value> results;
  if (!callDoor(opts, verb, tmv::proto::FRU_SEEPROMS_READY,
                {static_cast<std::int32_t>(location), static_cast<std::uint32_t>(number)}, results))
    return;
  const std::uint32_t* flag = unsignedAt(results, 0);
  const std::int32_t* status = intAt(results, 1);
  if (!flag || !status || results.size() != 2)
    return badReply(opts, verb, "expected an unsigned ready flag and an int status");
  const bool isReady = *flag == 1;
  const std::string subject = locationText + " " + numberText;
  if (opts.json) {
    reportStatus(opts, verb, subject,
                 {{"location", location}, {"number", number}, {"ready", isReady}}, *status);
  } else {
    std::cout << "ready " << subject << ": " << (isReady ? "yes" : "no") << ", status "
              << statusText(*status) << "\n";
  }
  // "Not ready" is an answer of no, like a failed status: a script may wait on it.
  opts.exitCode = *status == 0 && isReady ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void addFruCommands(CLI::App& app, Options& opts) {
  struct UnitVerb {
    const char* name;
    unsigned method;
    const char* help;
  };
  static const UnitVerb kVerbs[] = {
      {"insert", tmv::proto::FRU_INSERT, "tell the plug-in that UNIT was inserted (door method 1)"},
      {"remove", tmv::proto::FRU_REMOVE, "tell the plug-in that UNIT was removed (door method 2)"},
      {"poweron", tmv::proto::FRU_POWER_ON,
       "tell the plug-in that UNIT was powered on (door method 3)"},
      {"poweroff", tmv::proto::FRU_POWER_OFF,
       "tell the plug-in that UNIT was powered off (door method 4)"},
  };
  // The parsed words live as long as the app; CLI11 keeps references to them.
  static std::vector<std::string> unitWords[std::size(kVerbs)];
  for (std::size_t i = 0; i < std::size(kVerbs); ++i) {
    const UnitVerb& v = kVerbs[i];
    CLI::App* sub = app.add_subcommand(v.name, v.help);
    sub->add_option("unit", unitWords[i],
                    "The unit, e.g. \"fantray 3\", \"ps 2\", \"csb 1\", \"sc 0\", \"scper 0\", "
                    "\"exb 5\", \"slot0 5\", \"slot1 5 hpcix\", \"cassette 5 c3v 1 on hpcix\", "
                    "\"paroli 5 1 on wpci\"");
    sub->callback([&opts, &v, i] { unitEvent(opts, v.name, v.method, unitWords[i]); });
  }

  CLI::App* reset = app.add_subcommand(
      "reset", "reset the \"/frutree\" sub-tree and forget every unit (door method 0)");
  static bool resetYes = false;
  reset->add_flag("--yes,-y", resetYes, "do not ask for confirmation on a terminal");
  reset->callback([&opts] {
    // A terminal user gets a chance to take it back; scripts are not asked.
    if (!resetYes && interactive()) {
      std::cout << "Reset \"/frutree\" and forget every unit? [y/N] " << std::flush;
      std::string answer;
      std::getline(std::cin, answer);
      if (answer != "y" && answer != "Y" && answer != "yes")
        return fail(opts, "reset", ErrorKind::Declined, "not confirmed: nothing was reset");
    }
    std::vector<Value> results;
    if (!callDoor(opts, "reset", tmv::proto::FRU_RESET, {}, results)) return;
    const std::int32_t* status = intAt(results, 0);
    if (!status || results.size() != 1) return badReply(opts, "reset", "expected one int status");
    reportStatus(opts, "reset", "", nlohmann::json::object(), *status);
  });

  static std::string locationText, numberText;
  CLI::App* readyCmd = app.add_subcommand(
      "ready", "ask whether a board's SEEPROMs are ready to be read (door method 5)");
  readyCmd->add_option("location", locationText,
                       "slot0, slot1, exb, csb, centerplane, sc, fantray, ps, scper or a number");
  readyCmd->add_option("number", numberText, "The board's number");
  readyCmd->callback([&opts] {
    if (locationText.empty() || numberText.empty())
      return usageError(opts, "ready", "LOCATION and NUMBER are required (for example: slot0 5)");
    ready(opts, locationText, numberText);
  });
}

}  // namespace fructl
