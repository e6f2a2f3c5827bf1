// fructl's simulator verbs: drive platsim through its control door.
//
//   fructl sim show                                 the simulated machine, faults and calls
//   fructl sim insert|remove|poweron|poweroff UNIT  change the hardware, then the simulator
//                                                   calls the plug-in's door (methods 1-4)
//   fructl sim fault OP UNIT|any (--code N | --try-again N | --delay-ms N)
//   fructl sim clear-faults
//
// Exit codes: 0 done (and the plug-in returned 0), 1 the plug-in returned non-zero, 2 usage
// error, 3 the simulator's door could not be called, 4 the simulator refused the request.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "SimControlClient.h"
#include "Simulator.h"
#include "TMVComponent.h"
#include "UnitSyntax.h"
#include "commands.h"
#include "daemonproto.h"
#include "door.h"
#include "output.h"
#include "status.h"

namespace fructl {
namespace {

// A hot-plug event waits for the plug-in, which may retry power queries for a while.
constexpr int HOTPLUG_CALL_TIMEOUT_MS = 65000;

// A door framework result (not served, timeout, busy, ...) rather than the simulator's
// own answer: a busy door is worth another try, never a refusal.
bool isDoorCode(int rc) {
  // Zero is excluded first, so success does not count as a door failure whatever name resultName()
  // has for it.
  return rc != 0 && tmv::door::resultName(rc) != nullptr;
}

// Takes the bare verb and adds the "sim " prefix itself, as callFailed() does, so callers pass
// "fault" and not "sim fault". It returns normally; callers leave with "return usageError(...)".
void usageError(Options& opts, const std::string& verb, const std::string& what) {
  fail(opts, "sim " + verb, ErrorKind::Usage, what);
}

// Reports a failure of the control call itself (door or simulator).
void callFailed(Options& opts, const std::string& verb, const std::string& unit, int rc,
                const std::string& detail = "") {
  // Both the number and its name go into the details, so a JSON consumer need not parse the
  // message. An empty unit means the verb has none, as with show, and the key is then left out.
  nlohmann::json details{{"status", rc}, {"status_text", statusName(rc)}};
  if (!unit.empty()) details["unit"] = unit;
  const std::string message = (unit.empty() ? "" : unit + ": ") + statusText(rc) + detail;
  // This split decides the exit code. A door result goes on to failCall(), which ends in 3 for an
  // unreachable or failing door and 4 for a permission result; any other code is taken as the
  // simulator's own refusal, exit code 4.
  if (isDoorCode(rc))
    return failCall(opts, "sim " + verb, rc, message, "platsim", platsimDoor(), std::move(details));
  fail(opts, "sim " + verb, ErrorKind::Refused, message, std::move(details));
}

// After a refusal: what the simulated machine holds where the unit was meant to go, as
// "; EXB5 slot 1 holds an hpci board" ("" when the state cannot be read).
std::string whatIsThere(const Options& opts, const TMVComponent& unit) {
  // This is a second, separate call to the simulator, made after the refused one, so the state may
  // have changed in between. It merely adds a hint to an error already being reported, which is
  // why a failure here yields "" and no error of its own.
  platsim::SimControlClient sim({}, opts.timeoutMs);
  std::string text;
  if (sim.show(text) != 0) return "";
  // With exceptions off, malformed text gives a discarded value, which is not an object and so is
  // caught by the next test.
  const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
  if (!state.is_object() || !state.contains("machine")) return "";
  const nlohmann::json& m = state["machine"];
  const int n = unit.number;
  // Looks up entry n of one of the machine's arrays, where the position is the unit number. A
  // missing key, a value that is not an array, or a number outside it (including a negative one)
  // gives nullptr. The pointer refers into state, so it must not outlive this function.
  auto at = [&](const char* key) -> const nlohmann::json* {
    if (!m.contains(key) || !m[key].is_array() || n < 0 || n >= static_cast<int>(m[key].size()))
      return nullptr;
    return &m[key][static_cast<std::size_t>(n)];
  };
  // Missing keys count as present and powered here, while flags() counts them as absent and
  // unpowered. The two are therefore not interchangeable.
  auto presence = [](const nlohmann::json& u) {
    return u.value("present", true)
               ? (u.value("powered", true) ? "present, powered" : "present, unpowered")
               : "absent";
  };
  const std::string exb = "EXB" + std::to_string(n);
  // Slots are handled apart from the other locations because a board is nested inside its
  // expander: unit.number selects the expander, and the location selects the slot0 or slot1 key
  // within it.
  if (unit.location == tmv::LOC_SLOT1 || unit.location == tmv::LOC_SLOT0) {
    const nlohmann::json* x = at("expanders");
    if (x == nullptr) return "";
    const char* slot = unit.location == tmv::LOC_SLOT1 ? "slot1" : "slot0";
    if (!x->contains(slot)) return "";
    const nlohmann::json& b = (*x)[slot];
    if (!b.value("present", true)) return "; " + exb + " " + slot + " is empty";
    if (unit.location == tmv::LOC_SLOT1 && b.contains("type") && b["type"].is_string()) {
      const std::string type = b["type"].get<std::string>();
      // The article follows how the type is spoken: "hpci" gives "an hpci board", "wpci" gives "a
      // wpci board".
      const char* article = type[0] == 'h' || type[0] == 'm' ? "an" : "a";
      return "; " + exb + " slot 1 holds " + article + " " + type + " board (" + presence(b) + ")";
    }
    return "; " + exb + " " + slot + " holds a board (" + presence(b) + ")";
  }
  struct Kind {
    tmv::TMVComponentLocation_t location;
    const char* key;
    const char* word;
  };
  // The locations that map straight to one array of the machine. A location not listed, or a
  // number its array does not have, runs through the loop and ends in the empty string below.
  for (const Kind& k :
       {Kind{tmv::LOC_FT, "fanTrays", "fan tray"},
        Kind{tmv::LOC_PS, "powerSupplies", "power supply"}, Kind{tmv::LOC_CSB, "csbs", "CSB"},
        Kind{tmv::LOC_SC, "scs", "system controller"},
        Kind{tmv::LOC_SCPER, "scpers", "SC peripheral board"},
        Kind{tmv::LOC_EXB, "expanders", "expander"}})
    if (unit.location == k.location)
      if (const nlohmann::json* u = at(k.key))
        return std::string("; ") + k.word + " " + std::to_string(n) + " is " + presence(*u);
  return "";
}

void hotPlug(Options& opts, const std::string& verb, const std::vector<std::string>& words) {
  TMVComponent unit(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
  std::string error;
  // Parsing happens before a client is created, so a malformed unit is a usage error (exit code 2)
  // and nothing is sent to the simulator.
  if (tmv::parseUnit(words, unit, error) != 0) return usageError(opts, verb, error);
  const std::string text = tmv::unitText(unit);
  // An unset timeout (0 or less) becomes 65 seconds for these verbs, while the other verbs hand
  // opts.timeoutMs on unchanged.
  platsim::SimControlClient sim({}, opts.timeoutMs > 0 ? opts.timeoutMs : HOTPLUG_CALL_TIMEOUT_MS);
  // Two results are kept apart: rc says whether the simulator carried out the request,
  // pluginStatus what the plug-in answered. The second has meaning once rc is 0.
  int pluginStatus = 0, rc = 0;
  // The final else stands for poweroff and would also take any name it does not know, so a verb
  // added to kVerbs needs its own branch here.
  if (verb == "insert")
    rc = sim.insert(unit, pluginStatus);
  else if (verb == "remove")
    rc = sim.remove(unit, pluginStatus);
  else if (verb == "poweron")
    rc = sim.powerOn(unit, pluginStatus);
  else
    rc = sim.powerOff(unit, pluginStatus);
  // The lookup of what occupies the place is made for a refusal alone. After a door failure,
  // another call through the same door would likely fail too, and could cost a second timeout.
  if (rc != 0)
    return callFailed(opts, verb, text, rc, isDoorCode(rc) ? "" : whatIsThere(opts, unit));
  if (opts.json)
    printJson(opts, {{"verb", "sim " + verb},
                     {"unit", text},
                     {"status", 0},
                     {"plugin_status", pluginStatus},
                     {"plugin_status_text", statusName(pluginStatus)}});
  else
    std::cout << "sim " << verb << " " << text << ": plug-in status " << statusText(pluginStatus)
              << "\n";
  // A plug-in that answers non-zero gives exit code 1 although the request itself went through,
  // and the result is still printed on standard output, not as an error.
  opts.exitCode = pluginStatus == 0 ? EXIT_OK : EXIT_FAILED;
}

// The power state is added for a present unit alone: {"present": true} gives "present unpowered",
// and {} gives "absent".
std::string flags(const nlohmann::json& u) {
  std::string s = u.value("present", false) ? "present" : "absent";
  if (u.value("present", false)) s += u.value("powered", false) ? " powered" : " unpowered";
  return s;
}

// The state as text: one line per unit outside the expanders, one per expander.
void printState(const nlohmann::json& state) {
  // at() throws when a key is missing, and show() turns that into a "reply" failure. Fields read
  // with value() are the optional ones and fall back to a default.
  const nlohmann::json& m = state.at("machine");
  struct Group {
    const char* key;
    const char* word;
  };
  for (const Group& g : {Group{"fanTrays", "fantray"}, Group{"powerSupplies", "ps"},
                         Group{"csbs", "csb"}, Group{"scs", "sc"}, Group{"scpers", "scper"}}) {
    // Restarts for each group, so the number printed is the position in that array, the same
    // numbering whatIsThere() uses for its lookup.
    int n = 0;
    for (const auto& u : m.at(g.key)) {
      std::cout << g.word << " " << n++ << ": " << flags(u);
      // dump() prints the value as JSON, so a string keeps its quotes and any other JSON type
      // works as well.
      if (u.contains("type")) std::cout << " type " << u["type"].dump();
      std::cout << "\n";
    }
  }
  std::cout << "centerplane: " << flags(m.at("centerplane")) << "\n";
  int e = 0;
  for (const auto& x : m.at("expanders")) {
    const auto& s0 = x.at("slot0");
    const auto& s1 = x.at("slot1");
    // One character per position: '-' for absent, 'X' for a present cassette with v3x set, '1' for
    // any other present one. Cassettes that are absent, v3x and plain, in that order, print as
    // "-X1".
    std::string cards;
    for (const auto& c : s1.at("cassettes"))
      cards += c.value("present", false) ? (c.value("v3x", false) ? 'X' : '1') : '-';
    cards += " paroli ";
    for (const auto& c : s1.at("paroli")) cards += c.value("present", false) ? '1' : '-';
    // The longest result is 33 characters, with both masks at eight hex digits, so 64 bytes hold
    // it. Masks of 3 and 255 print as "ecache 0x03 dimm 0x000000ff".
    char masks[64];
    std::snprintf(masks, sizeof masks, "ecache 0x%02x dimm 0x%08x", s0.value("ecacheMask", 0u),
                  s0.value("dimmMask", 0u));
    std::cout << "exb " << e++ << ": " << flags(x) << "; slot0 " << flags(s0) << " " << masks
              << "; slot1 " << s1.at("type").get<std::string>() << " " << flags(s1)
              << "; cassettes " << cards << "\n";
  }
  for (const auto& f : state.at("faults"))
    std::cout << "fault " << f.at("op").get<std::string>() << " " << f.at("unit").get<std::string>()
              << ": code " << f.at("code") << " try-again " << f.at("tryAgain") << " delay "
              << f.at("delayMs") << " ms\n";
  std::cout << "calls:";
  for (auto it = state.at("calls").begin(); it != state.at("calls").end(); ++it)
    std::cout << " " << it.key() << "=" << it.value();
  // The total falls back to the length of the purges list when purgesTotal is missing. The list
  // itself is required in either case, since the default is evaluated before value() is called.
  std::cout << " hot-plug=" << state.at("hotPlugCalls")
            << " purges=" << state.value("purgesTotal", state.at("purges").size()) << "\n";
}

void show(Options& opts) {
  platsim::SimControlClient sim({}, opts.timeoutMs);
  std::string text;
  if (int rc = sim.show(text); rc != 0) return callFailed(opts, "show", "", rc);
  nlohmann::json state = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) {
    return fail(opts, "sim show", ErrorKind::Reply, "the simulator's state is not valid JSON");
  }
  // Text that parses can still have an unexpected layout. The first missing key or wrong type
  // throws, and it is reported as a malformed reply with exit code 3 rather than ending the
  // program.
  try {
    if (opts.json)
      printJson(opts, state);
    else
      printState(state);
  } catch (const nlohmann::json::exception& e) {
    return fail(opts, "sim show", ErrorKind::Reply,
                std::string("unexpected state layout: ") + e.what());
  }
  opts.exitCode = EXIT_OK;
}

// The have flags record that an option was given, which its value cannot show: "--code 0" is a
// valid request to remove a fault, yet equals the default.
struct FaultArgs {
  std::vector<std::string> words;  // OP then UNIT words (or "any")
  int code = 0, tryAgain = 0, delayMs = 0;
  bool haveCode = false, haveTryAgain = false, haveDelay = false;
};

// The operation, the unit and the options are checked in that order before anything is sent, so a
// usage error leaves the simulator's faults as they were.
void fault(Options& opts, const FaultArgs& a) {
  if (a.words.empty()) {
    std::string ops;
    for (int i = 0; i < platsim::OP_COUNT; ++i)
      ops += std::string(i ? ", " : "") + platsim::opName(static_cast<platsim::Op>(i));
    return usageError(opts, "fault", "missing OP: expected one of " + ops);
  }
  platsim::Fault f;
  if (platsim::parseOp(a.words[0], f.op) != 0) {
    std::string ops;
    for (int i = 0; i < platsim::OP_COUNT; ++i)
      ops += std::string(i ? ", " : "") + platsim::opName(static_cast<platsim::Op>(i));
    return usageError(opts, "fault", "unknown operation '" + a.words[0] + "': expected " + ops);
  }
  const std::vector<std::string> unitWords(a.words.begin() + 1, a.words.end());
  // "any" counts when it is the sole word after OP; followed by more words, it goes to parseUnit()
  // like any unit text.
  if (unitWords.size() == 1 && unitWords[0] == "any") {
    f.anyUnit = true;
  } else {
    std::string error;
    if (tmv::parseUnit(unitWords, f.unit, error) != 0)
      return usageError(opts, "fault", error + " (or 'any')");
  }
  // Counts the options given: none makes 0 and two make 2, and both are rejected. The two values
  // not given then stay at their default of 0 in the request.
  if (int(a.haveCode) + int(a.haveTryAgain) + int(a.haveDelay) != 1)
    return usageError(opts, "fault", "give exactly one of --code N, --try-again N, --delay-ms N");
  f.code = a.code;
  f.tryAgain = a.tryAgain;
  f.delayMs = a.delayMs;
  const std::string unit = f.anyUnit ? "any" : tmv::unitText(f.unit);
  platsim::SimControlClient sim({}, opts.timeoutMs);
  if (int rc = sim.injectFault(f); rc != 0) return callFailed(opts, "fault", unit, rc);
  if (opts.json)
    printJson(opts, {{"verb", "sim fault"},
                     {"op", platsim::opName(f.op)},
                     {"unit", unit},
                     {"code", f.code},
                     {"try_again", f.tryAgain},
                     {"delay_ms", f.delayMs},
                     {"status", 0}});
  else
    std::cout << "sim fault " << platsim::opName(f.op) << " " << unit << ": " << statusText(0)
              << "\n";
  opts.exitCode = EXIT_OK;
}

void clearFaults(Options& opts) {
  platsim::SimControlClient sim({}, opts.timeoutMs);
  if (int rc = sim.clearFaults(); rc != 0) return callFailed(opts, "clear-faults", "", rc);
  if (opts.json)
    printJson(opts, {{"verb", "sim clear-faults"}, {"status", 0}});
  else
    std::cout << "sim clear-faults: " << statusText(0) << "\n";
  opts.exitCode = EXIT_OK;
}

}  // namespace

void addSimCommands(CLI::App& app, Options& opts) {
  CLI::App* sim = app.add_subcommand("sim", "drive the hardware simulator (platsim)");
  // A bare "fructl sim" is rejected by CLI11, as exactly one verb is required.
  sim->require_subcommand(1);

  sim->add_subcommand("show", "show the simulated machine, faults and call counts")
      ->callback([&opts] { show(opts); });

  static const char* const kUnitHelp =
      "The unit, e.g. \"fantray 3\", \"ps 2\", \"csb 1\", \"sc 0\", \"scper 0\", \"exb 5\", "
      "\"slot0 5\", \"slot1 5 hpcix\", \"cassette 5 c3v 1 on hpcix\", \"paroli 5 1 on wpci\"";
  struct Verb {
    const char* name;
    const char* help;
  };
  // Static because the callbacks below keep references to these entries and run during parsing,
  // after this function has returned.
  static const Verb kVerbs[] = {
      {"insert", "make UNIT present, then report its insertion to the plug-in"},
      {"remove", "make UNIT absent, then report its removal to the plug-in"},
      {"poweron", "power UNIT on, then report it to the plug-in"},
      {"poweroff", "power UNIT off, then report it to the plug-in"},
  };
  // CLI11 keeps references to the parsed values: they live as long as the app.
  static std::vector<std::string> unitWords[std::size(kVerbs)];
  for (std::size_t i = 0; i < std::size(kVerbs); ++i) {
    // v refers to an element of the static table, so capturing it by reference outlives the loop.
    // The index is a loop variable and has to be captured by value.
    const Verb& v = kVerbs[i];
    CLI::App* sub = sim->add_subcommand(v.name, v.help);
    sub->add_option("unit", unitWords[i], kUnitHelp)->required();
    sub->callback([&opts, &v, i] { hotPlug(opts, v.name, unitWords[i]); });
  }

  // Static for the same reason as unitWords. The values and have flags are not reset between
  // parses, so the struct serves one command line per process.
  static FaultArgs faultArgs;
  CLI::App* f = sim->add_subcommand(
      "fault",
      "inject a fault into one operation for one unit (or 'any'): an error code, N "
      "\"try again\" answers, or a delay");
  f->add_option("words", faultArgs.words, "OP followed by UNIT or 'any'")->required();
  f->add_option("--code", faultArgs.code, "Answer this code (0 removes the fault)")
      ->each([](const std::string&) { faultArgs.haveCode = true; });
  // The range checks on this option and on --delay-ms run while CLI11 parses, so fault() does not
  // repeat them. --code has no range check.
  f->add_option("--try-again", faultArgs.tryAgain, "Answer \"try again\" (11) for the next N calls")
      ->check(CLI::Range(0, 1000000))
      ->each([](const std::string&) { faultArgs.haveTryAgain = true; });
  f->add_option("--delay-ms", faultArgs.delayMs, "Delay every matching call by this long")
      ->check(CLI::Range(0, 60000))
      ->each([](const std::string&) { faultArgs.haveDelay = true; });
  f->callback([&opts] { fault(opts, faultArgs); });

  sim->add_subcommand("clear-faults", "remove every injected fault")->callback([&opts] {
    clearFaults(opts);
  });
}

}  // namespace fructl
