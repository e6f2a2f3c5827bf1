// fructl watch: vexad's stream as it is delivered, one line per element: by default the
// unit records (what happened to a unit, and why) and the rebuilds' begin and end;
// --tree-events the tree events as the plug-in posts them; --all both; --json both, one
// document per line. Resumable from a sequence number, filtered by unit, kind, cause,
// event name or path, ended by a count or a timeout.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DoorStop.h"
#include "ParseInt.h"
#include "StopSignals.h"
#include "commands.h"
#include "output.h"
#include "streamelement.h"
#include "unitformat.h"
#include "vexadclient.h"
#include "vexadproto.h"

namespace fructl {
namespace {

// Short enough that an interrupt is noticed at once, long enough not to spin.
constexpr int POLL_TIMEOUT_MS = 500;

// No padding, unlike containerInfoText: 255 gives 0xff.
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// The order of the branches matters: "ContainerInfo" must be tested before the general unsigned
// case, or it would lose its eight-digit form.
std::string attrText(const nlohmann::json& a) {
  const std::string name = a.value("name", "");
  const std::string type = a.value("type", "");
  std::string text = name + "=";
  const nlohmann::json& v = a.contains("value") ? a["value"] : nlohmann::json();
  if (name == "ContainerInfo" && v.is_number_unsigned()) {
    text += containerInfoText(v.get<std::uint64_t>());  // as list and tree show it
  } else if ((type == "uint64" || type == "uint32") && v.is_number_unsigned()) {
    text += hex(v.get<std::uint64_t>());
  } else if (v.is_null()) {
    // Also taken when "value" is missing, so the attribute's type is shown in its place.
    text += "(" + type + ")";
  } else {
    text += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (a.contains("node")) {
    const nlohmann::json& n = a["node"];
    // A null node is one that no longer exists. A node without a path still exists but hangs
    // outside the tree, so its name is shown with "detached".
    if (n.is_null()) {
      text += "(gone)";
    } else {
      std::string where = n.value("path", "");
      if (where.empty()) where = n.value("name", "") + ", detached";
      text += "(" + where + ")";
    }
  }
  return text;
}

bool under(const std::string& path, const std::string& prefix) {
  std::string base = prefix;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" || path == base ||
         (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
          path[base.size()] == '/');
}

std::string envelope(const vexad::StreamElement& e) {
  return std::to_string(e.at.seq) + " " + e.time + " ";
}

std::string eventText(const vexad::StreamElement& e, const nlohmann::json& j) {
  std::string text = envelope(e) + e.name;
  for (const auto& a : e.attrs) text += " " + attrText(a);
  if (j.contains("truncated")) text += " (" + j["truncated"].dump() + " more attributes)";
  return text;
}

std::string recordText(const vexad::StreamElement& e) {
  using Kind = vexad::StreamElement::Kind;
  if (e.kind == Kind::RebuildBegin) return envelope(e) + "rebuild begins (" + e.reason + ")";
  if (e.kind == Kind::RebuildEnd)
    return envelope(e) + "rebuild ends (" + e.reason + "): " + std::to_string(e.units) +
           (e.units == 1 ? " unit, " : " units, ") + std::to_string(e.modules) +
           (e.modules == 1 ? " module" : " modules");
  std::string text = envelope(e) + e.change + " " + (e.unit.empty() ? e.location : e.unit);
  // What the unit is, as an operator reads it: its type ("cpu"), else its kind.
  if (!e.unitType.empty() || !e.unitKind.empty())
    text += " (" + (e.unitType.empty() ? e.unitKind : e.unitType) + ")";
  text += " " + stateWord(static_cast<int>(e.oldState), e.change.rfind("power", 0) == 0) + "->" +
          stateWord(static_cast<int>(e.newState), e.change.rfind("power", 0) == 0);
  text += ", " + e.causeType;
  if (!e.causeMethod.empty()) text += " " + e.causeMethod;
  if (e.causeType == "rebuild" && !e.reason.empty()) text += " " + e.reason;
  if (!e.events.empty()) {
    text += ", events";
    for (std::size_t i = 0; i < e.events.size(); ++i)
      text += (i == 0 ? " " : ",") + std::to_string(e.events[i]);
  }
  return text;
}

std::string noticeText(const vexad::StreamElement& n) {
  return "resync (" + n.reason + "): events were missed; re-read the tree (" +
         "fructl tree); the events after " + std::to_string(n.at.seq) + " of boot " + n.at.boot +
         " follow";
}

struct WatchSettings {
  long count = 0;       // > 0: stop after this many elements shown
  double timeoutS = 0;  // > 0: stop after this long, exit 1
  std::string since;    // --since SEQ as given ("" none)
  std::string boot;     // --boot, "" the current one
  bool treeEvents = false, all = false;
  std::vector<std::string> events;  // --event: only these tree events
  std::string pathPrefix;           // --path: only elements naming a node below it
  std::string unit, kind, cause;    // unit record filters
};

// What the settings show.
struct Shown {
  bool records = true, treeEvents = false;
};

Shown shownBy(const Options& opts, const WatchSettings& w) {
  if (w.all || (opts.json && !w.treeEvents)) return {true, true};
  if (w.treeEvents || !w.events.empty()) return {false, true};
  return {true, false};
}

bool unitUnder(const std::string& unit, const std::string& prefix) {
  return unit == prefix ||
         (unit.size() > prefix.size() && unit.compare(0, prefix.size(), prefix) == 0 &&
          unit[prefix.size()] == '/');
}

bool wanted(const WatchSettings& w, const Shown& shown, const vexad::StreamElement& e) {
  using Kind = vexad::StreamElement::Kind;
  // --unit, --kind and --cause choose records; --event chooses tree events; --path both.
  if (e.kind == Kind::TreeEvent) {
    if (!shown.treeEvents) return false;
    if (!w.events.empty() && std::find(w.events.begin(), w.events.end(), e.name) == w.events.end())
      return false;
    if (w.pathPrefix.empty()) return true;
    for (const std::string& p : e.paths)
      if (under(p, w.pathPrefix)) return true;
    return false;
  }
  if (!shown.records) return false;
  if (e.kind != Kind::Unit) {
    // A rebuild's bracket goes with the records it brackets: shown unless a filter on
    // units asks for something no rebuild is.
    return w.unit.empty() && w.kind.empty() && w.pathPrefix.empty() &&
           (w.cause.empty() || w.cause == "rebuild");
  }
  if (!w.unit.empty() && !unitUnder(e.unit, w.unit)) return false;
  if (!w.kind.empty() && e.unitKind != w.kind) return false;
  if (!w.cause.empty() && e.causeType != w.cause) return false;
  if (!w.pathPrefix.empty() && !under(e.location, w.pathPrefix) &&
      (e.path.empty() || !under(e.path, w.pathPrefix)))
    return false;
  return true;
}

void print(const Options& opts, const nlohmann::json& j, const vexad::StreamElement& e) {
  if (opts.json) {
    // One document per line whatever --json asks: a stream is read line by line.
    nlohmann::json doc = j;
    stampJsonSchema(doc, opts.jsonSchema);
    std::printf("%s\n", doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return;
  }
  using Kind = vexad::StreamElement::Kind;
  const std::string text = e.kind == Kind::Resync      ? noticeText(e)
                           : e.kind == Kind::TreeEvent ? eventText(e, j)
                                                       : recordText(e);
  std::printf("%s\n", text.c_str());
}

// A poll that failed because vexad is stopping in good order.
bool cleanStop(int rc) {
  return rc == vexad::VEXAD_E_SHUTDOWN || rc == tmv::door::DOOR_E_SHUTDOWN;
}

// "" when the settings can be run, else what is wrong with them.
std::string checkSettings(WatchSettings& w, vexad::VexadClient::Cursor& cursor, bool& haveCursor) {
  haveCursor = !w.since.empty();
  if (haveCursor && !tmv::parseInt(w.since, cursor.seq))
    return "--since " + w.since + ": expected a sequence number (0 or more, decimal)";
  if (!w.boot.empty() && !vexad::isBootId(w.boot))
    return "--boot " + w.boot + ": a boot id is " + std::to_string(vexad::BOOT_ID_DIGITS) +
           " lowercase hexadecimal digits (fructl settle prints vexad's)";
  cursor.boot = w.boot;
  for (const std::string& n : w.events)
    if (!vexad::isOneOf(vexad::TREE_EVENT_NAMES, n))
      return "--event " + n + ": no such tree event; expected one of " +
             vexad::listOf(vexad::TREE_EVENT_NAMES);
  if (!w.pathPrefix.empty() && w.pathPrefix[0] != '/')
    return "--path " + w.pathPrefix + ": a tree path starts with \"/\" (/frutree/chassis/EXB5)";
  if (!w.kind.empty()) {
    if (std::string error = unitKindError(w.kind); !error.empty())
      return "--kind " + w.kind + ": " + error;
    w.kind = tmv::unitKindNamed(w.kind)->name;
  }
  if (!w.cause.empty() && !vexad::isOneOf(vexad::CAUSE_TYPES, w.cause))
    return "--cause " + w.cause + ": expected one of " + vexad::listOf(vexad::CAUSE_TYPES);
  if (!w.unit.empty()) {
    // A unit as list names it: location names below the chassis, "EXB5" or "EXB5/SB0".
    std::string error;
    const std::string name = canonicalUnitName(w.unit, error);
    if (name.empty()) return "--unit " + w.unit + ": " + error;
    w.unit = name;
  }
  if (w.treeEvents && w.all) return "--tree-events and --all exclude each other";
  return "";
}

int runWatch(Options& opts, WatchSettings& w) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const bool timed = w.timeoutS > 0;
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(w.timeoutS));

  vexad::VexadClient::Cursor cursor;
  bool haveCursor = false;
  if (std::string bad = checkSettings(w, cursor, haveCursor); !bad.empty()) {
    fail(opts, "watch", "usage", EXIT_USAGE, bad);
    return EXIT_USAGE;
  }
  const Shown shown = shownBy(opts, w);
  vexad::VexadClient client("", opts.timeoutMs);
  std::string error;
  if (haveCursor && cursor.boot.empty()) {
    // A cursor without a boot means vexad's current run: named, so that vexad refuses one
    // beyond the run's last element instead of taking it for another run's.
    nlohmann::json status;
    if (int rc = client.status(status, error); rc != 0) {
      failCall(opts, "watch", rc, error, "vexad", client.doorPath());
      return opts.exitCode;
    }
    cursor.boot = status.value("boot", "");
  }
  vexad::VexadClient::Subscription sub;
  if (int rc = client.subscribe(haveCursor ? &cursor : nullptr, sub, error); rc != 0) {
    if (cleanStop(rc)) {
      std::fprintf(stderr, "fructl watch: %s\n", error.c_str());
      return EXIT_OK;
    }
    if (rc == vexad::VEXAD_E_BAD_REQUEST) {
      fail(opts, "watch", "usage", EXIT_USAGE, error);
      return EXIT_USAGE;
    }
    failCall(opts, "watch", rc, error, "vexad", client.doorPath());
    return opts.exitCode;
  }
  // From here on a stop signal ends the watch in good order (the watcher unsubscribed,
  // exit 0), a stalled vexad's call abandoned; until here it ends fructl at once, as any
  // command. fructl has no other thread before this one.
  tmv::StopSignals signals;
  tmv::door::StopEndsCalls stop(signals);
  // Scripts and tests wait for this line before they make events happen.
  std::fprintf(stderr, "fructl watch: watching %s (watcher %u, boot %s, last event %" PRIu64 ")\n",
               client.doorPath().c_str(), sub.watcher, sub.boot.c_str(), sub.lastSeq);
  std::fflush(stderr);

  long seen = 0;
  int result = 0;
  while (stop.received() == 0 && (w.count <= 0 || seen < w.count)) {
    int wait = POLL_TIMEOUT_MS;
    if (timed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The answer "nothing more within the time": a message, never a document among
        // the stream's on standard output.
        std::fprintf(stderr, "fructl watch: timed out after %g s\n", w.timeoutS);
        result = EXIT_FAILED;
        break;
      }
      if (left < wait) wait = static_cast<int>(left);
    }
    vexad::VexadClient::Events batch;
    if (int rc = client.poll(sub.watcher, wait, batch, error); rc != 0) {
      if (stop.received() != 0) break;
      if (cleanStop(rc)) {
        std::fprintf(stderr, "fructl watch: vexad stopped\n");
        return 0;
      }
      failCall(opts, "watch", rc, error, "vexad", client.doorPath());
      return opts.exitCode;
    }
    for (const auto& j : batch.events) {
      if (w.count > 0 && seen >= w.count) break;
      vexad::StreamElement e;
      if (!vexad::decodeStreamElement(j, e, error)) {
        std::fprintf(stderr, "fructl watch: vexad sent %s, skipped\n", error.c_str());
        continue;
      }
      if (e.kind == vexad::StreamElement::Kind::Resync) {
        print(opts, j, e);
        continue;
      }
      if (!wanted(w, shown, e)) continue;
      print(opts, j, e);
      ++seen;
    }
    std::fflush(stdout);
  }
  client.unsubscribe(sub.watcher, error);  // best effort: an idle watcher is reaped anyway
  return result;
}

}  // namespace

void addWatchCommand(CLI::App& app, Options& opts) {
  auto w = std::make_shared<WatchSettings>();
  CLI::App* watch = app.add_subcommand(
      "watch",
      "print vexad's stream as it happens (unit changes; tree events with --tree-events or "
      "--all), until interrupted, N elements or a timeout");
  watch->add_option("--count", w->count, "stop after N elements shown (exit 0)")
      ->check(CLI::Range(1L, 1000000000L));
  watch->add_option("--timeout", w->timeoutS, "stop after S seconds (exit 1)")
      ->check(numberIn(0.001, 1e7, "seconds"));
  watch->add_option("--since", w->since,
                    "first replay the elements after sequence number SEQ that vexad still "
                    "holds (0: from its first), then continue live");
  watch
      ->add_option("--boot", w->boot,
                   "the boot id SEQ belongs to (default: vexad's current one); another "
                   "boot's gets a resync notice")
      ->needs("--since");
  watch->add_flag("--tree-events", w->treeEvents,
                  "show the tree events as the plug-in posts them instead of the unit changes");
  watch->add_flag("--all", w->all, "show both the unit changes and the tree events");
  watch->add_option(
      "--event", w->events,
      "show only tree events of this name (repeatable): " + vexad::listOf(vexad::TREE_EVENT_NAMES));
  watch->add_option("--path", w->pathPrefix, "show only elements naming a node at or below PATH");
  watch->add_option("--unit", w->unit,
                    "show only changes of this unit and those below it (EXB5, EXB5/SB0)");
  watch->add_option("--kind", w->kind, "show only changes of units of this kind: " + joinedKinds());
  watch->add_option("--cause", w->cause,
                    "show only changes of this cause: " + vexad::listOf(vexad::CAUSE_TYPES));
  watch->callback([&opts, w] { opts.exitCode = runWatch(opts, *w); });
}

}  // namespace fructl
