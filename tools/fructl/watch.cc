// fructl watch: the tree's events, one line each, as vexad delivers them.
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "output.h"
#include "vexadclient.h"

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
  if ((type == "uint64" || type == "uint32") && v.is_number_unsigned()) {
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

std::string eventText(const nlohmann::json& e) {
  std::string text = e.value("name", "");
  if (e.contains("attrs"))
    for (const auto& a : e["attrs"]) text += " " + attrText(a);
  if (e.contains("truncated")) text += " (" + e["truncated"].dump() + " more attributes)";
  return text;
}

int runWatch(const Options& opts, long count) {
  vexad::VexadClient client("", opts.timeoutMs);
  std::string error;
  unsigned watcher = 0;
  if (client.subscribe(watcher, error) != 0) {
    std::fprintf(stderr, "fructl watch: %s\n", error.c_str());
    return EXIT_DOOR;
  }
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Scripts and tests wait for this line before they make events happen.
  std::fprintf(stderr, "fructl watch: watching %s (watcher %u)\n", client.doorPath().c_str(),
               watcher);
  std::fflush(stderr);

  long seen = 0;
  int result = 0;
  while (!interrupted && (count <= 0 || seen < count)) {
    vexad::VexadClient::Events batch;
    if (client.poll(watcher, POLL_TIMEOUT_MS, batch, error) != 0) {
      if (interrupted) break;
      std::fprintf(stderr, "fructl watch: %s\n", error.c_str());
      return EXIT_DOOR;
    }
    if (batch.dropped > 0) {
      if (opts.json)
        std::printf("%s\n", nlohmann::json({{"dropped", batch.dropped}}).dump().c_str());
      else
        std::printf("dropped %" PRIu64 " events\n", batch.dropped);
    }
    for (const auto& e : batch.events) {
      if (count > 0 && seen >= count) break;
      if (opts.json)
        std::printf("%s\n",
                    e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      else
        std::printf("%s\n", eventText(e).c_str());
      ++seen;
    }
    std::fflush(stdout);
  }
  client.unsubscribe(watcher, error);  // best effort: an idle watcher is reaped anyway
  return result;
}

}  // namespace

void addWatchCommand(CLI::App& app, Options& opts) {
  auto count = std::make_shared<long>(0);
  CLI::App* watch = app.add_subcommand("watch", "print the tree's events until interrupted");
  watch->add_option("--count", *count, "stop after N events")->check(CLI::PositiveNumber);
  watch->callback([&opts, count] { opts.exitCode = runWatch(opts, *count); });
}

}  // namespace fructl
