// fructl watch: the tree's events, one line each, as vexad delivers them; resumable
// from a sequence number, filtered by name or path, ended by a count or a timeout.
#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "output.h"
#include "unitformat.h"
#include "vexadclient.h"
#include "vexadproto.h"

namespace fructl {
namespace {

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) {
  interrupted = 1;
}

// Short enough that an interrupt is noticed at once, long enough not to spin.
constexpr int POLL_TIMEOUT_MS = 500;

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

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
    text += "(" + type + ")";
  } else {
    text += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (a.contains("node")) {
    const nlohmann::json& n = a["node"];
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

// One node path an event names (its "-handle" attributes' nodes).
bool namesPathUnder(const nlohmann::json& e, const std::string& prefix) {
  if (!e.contains("attrs") || !e["attrs"].is_array()) return false;
  std::string base = prefix;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (const auto& a : e["attrs"]) {
    if (!a.is_object() || !a.contains("node") || !a["node"].is_object()) continue;
    const std::string path = a["node"].value("path", "");
    if (path.empty()) continue;
    if (base == "/" || path == base ||
        (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/'))
      return true;
  }
  return false;
}

std::string eventText(const nlohmann::json& e) {
  std::string text;
  if (e.contains("seq") && e["seq"].is_number_unsigned())
    text += std::to_string(e["seq"].get<std::uint64_t>()) + " ";
  if (e.contains("time") && e["time"].is_string()) text += e["time"].get<std::string>() + " ";
  text += e.value("name", "");
  if (e.contains("attrs"))
    for (const auto& a : e["attrs"]) text += " " + attrText(a);
  if (e.contains("truncated")) text += " (" + e["truncated"].dump() + " more attributes)";
  return text;
}

std::string noticeText(const nlohmann::json& n) {
  const std::uint64_t seq =
      n.contains("seq") && n["seq"].is_number_unsigned() ? n["seq"].get<std::uint64_t>() : 0;
  return "resync (" + n.value("reason", "") + "): events were missed; re-read the tree (" +
         "fructl tree); the events after " + std::to_string(seq) + " of boot " +
         n.value("boot", "") + " follow";
}

struct WatchSettings {
  long count = 0;          // > 0: stop after this many events shown
  double timeoutS = 0;     // > 0: stop after this long, exit 1
  bool haveSince = false;  // --since given
  std::uint64_t since = 0;
  std::string boot;                 // --boot, "" the current one
  std::vector<std::string> events;  // --event: show only these names
  std::string pathPrefix;           // --path: only events naming a node below it
};

bool wanted(const WatchSettings& w, const nlohmann::json& e) {
  if (!w.events.empty()) {
    const std::string name = e.value("name", "");
    bool any = false;
    for (const auto& n : w.events) any = any || n == name;
    if (!any) return false;
  }
  return w.pathPrefix.empty() || namesPathUnder(e, w.pathPrefix);
}

void print(const Options& opts, const nlohmann::json& e, bool notice) {
  if (opts.json) {
    // One document per line whatever --json asks: a stream is read line by line.
    nlohmann::json doc = e;
    doc["schemaVersion"] = JSON_SCHEMA_VERSION;
    std::printf("%s\n", doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return;
  }
  std::printf("%s\n", (notice ? noticeText(e) : eventText(e)).c_str());
}

// A poll that failed because vexad is stopping in good order.
bool cleanStop(int rc) {
  return rc == vexad::VEXAD_E_SHUTDOWN || rc == tmv::door::DOOR_E_SHUTDOWN;
}

int runWatch(Options& opts, const WatchSettings& w) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const bool timed = w.timeoutS > 0;
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(w.timeoutS));

  vexad::VexadClient client("", opts.timeoutMs);
  std::string error;
  vexad::VexadClient::Subscription sub;
  vexad::VexadClient::Cursor cursor{w.boot, w.since};
  if (int rc = client.subscribe(w.haveSince ? &cursor : nullptr, sub, error); rc != 0) {
    if (cleanStop(rc)) {
      std::fprintf(stderr, "fructl watch: %s\n", error.c_str());
      return EXIT_OK;
    }
    failCall(opts, "watch", rc, error, "vexad", client.doorPath());
    return opts.exitCode;
  }
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Scripts and tests wait for this line before they make events happen.
  std::fprintf(stderr, "fructl watch: watching %s (watcher %u, boot %s, last event %" PRIu64 ")\n",
               client.doorPath().c_str(), sub.watcher, sub.boot.c_str(), sub.lastSeq);
  std::fflush(stderr);

  long seen = 0;
  int result = 0;
  while (!interrupted && (w.count <= 0 || seen < w.count)) {
    int wait = POLL_TIMEOUT_MS;
    if (timed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        char text[64];
        std::snprintf(text, sizeof text, "timed out after %g s", w.timeoutS);
        fail(opts, "watch", "timeout", EXIT_FAILED, text);
        result = EXIT_FAILED;
        break;
      }
      if (left < wait) wait = static_cast<int>(left);
    }
    vexad::VexadClient::Events batch;
    if (int rc = client.poll(sub.watcher, wait, batch, error); rc != 0) {
      if (interrupted) break;
      if (cleanStop(rc)) {
        std::fprintf(stderr, "fructl watch: vexad stopped\n");
        return 0;
      }
      fail(opts, "watch", "door", EXIT_DOOR, error);
      return EXIT_DOOR;
    }
    for (const auto& e : batch.events) {
      if (w.count > 0 && seen >= w.count) break;
      if (vexad::VexadClient::isResync(e)) {
        print(opts, e, /* notice = */ true);
        continue;
      }
      if (!wanted(w, e)) continue;
      print(opts, e, /* notice = */ false);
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
      "watch", "print the tree's events as they happen, until interrupted, N events or a timeout");
  watch->add_option("--count", w->count, "stop after N events shown (exit 0)")
      ->check(CLI::Range(1L, 1000000000L));
  watch->add_option("--timeout", w->timeoutS, "stop after S seconds (exit 1)")
      ->check(numberIn(0.001, 1e7, "seconds"));
  watch->add_option("--since", w->since,
                    "first replay the events after sequence number SEQ that vexad still "
                    "holds (0: from its first event), then continue live");
  watch
      ->add_option("--boot", w->boot,
                   "the boot id SEQ belongs to (default: vexad's current one); another "
                   "boot's gets a resync notice")
      ->needs("--since");
  watch->add_option("--event", w->events, "show only events of this name (repeatable)");
  watch->add_option("--path", w->pathPrefix, "show only events naming a node at or below PATH");
  watch->callback([&opts, w, watch] {
    w->haveSince = watch->count("--since") > 0;
    opts.exitCode = runWatch(opts, *w);
  });
}

}  // namespace fructl
