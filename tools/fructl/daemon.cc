// fructl settle and fructl rescan: vexad's state of learning the machine.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "SimControlClient.h"
#include "commands.h"
#include "metrics.h"
#include "output.h"
#include "status.h"
#include "vexadclient.h"

namespace fructl {
namespace {

// How often settle asks; short against a rebuild's duration, long against a door call.
constexpr std::chrono::milliseconds SETTLE_POLL_INTERVAL{20};
// Like udevadm settle's.
constexpr double DEFAULT_SETTLE_TIMEOUT_S = 120;
// The longest --timeout: about four months, far beyond any wait worth asking for, and
// small enough to add to a clock without overflow.
constexpr double MAX_TIMEOUT_S = 1e7;

// Waits until vexad is settled; sets the exit code and, when settled, `status` (vexad's).
// `verb` names the command in messages.
void settle(Options& opts, const std::string& verb, double timeoutS, nlohmann::json& status) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the deadline fixed when the system time is changed. The cast turns
  // fractional seconds into whole clock ticks, so 0.5 s is 500000000 ticks on a nanosecond clock.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeoutS));
  vexad::VexadClient client("", opts.timeoutMs);
  std::string error;
  while (true) {
    // A failed call ends the wait at once instead of being retried, so an unreachable daemon is
    // reported without waiting out the timeout.
    if (int rc = client.status(status, error); rc != 0)
      return failCall(opts, verb, rc, error, "vexad", client.doorPath());
    // A reply that is not an object also ends here, since contains() is false for it. The type
    // test must come before get<bool>(), which throws on any other type.
    if (!status.contains("settled") || !status["settled"].is_boolean())
      return fail(opts, verb, ErrorKind::Reply, "vexad sent a status without \"settled\"");
    // Tested before the deadline, so a timeout of 0 still asks once and succeeds if vexad is
    // already settled.
    if (status["settled"].get<bool>()) break;
    if (Clock::now() >= deadline) {
      char text[160];
      // Reading both members as JSON and dumping them accepts any type; absent ones print as null
      // and []. snprintf cuts a long busy list to fit the buffer.
      std::snprintf(text, sizeof text,
                    "not settled after %g s (event queue depth %s, work in progress: %s)", timeoutS,
                    status.value("queue_depth", nlohmann::json()).dump().c_str(),
                    status.value("busy", nlohmann::json::array()).dump().c_str());
      return fail(opts, verb, ErrorKind::Timeout, text);
    }
    std::this_thread::sleep_for(SETTLE_POLL_INTERVAL);
  }
  // Callers learn the outcome from this code alone, as the function returns nothing; every other
  // way out goes through failCall or fail.
  opts.exitCode = EXIT_OK;
}

// Expects a JSON object, which settle guarantees once it has succeeded, because value() throws on
// anything else. With last_seq 42 and boot "b1" it gives "last event 42 of boot b1".
std::string settledText(const nlohmann::json& status) {
  const nlohmann::json seq = status.value("last_seq", nlohmann::json(0));
  return "last event " + seq.dump() + " of boot " + status.value("boot", std::string());
}

// Joins the pairs with single spaces, such as "a=1 b=2"; a sample without labels gives an empty
// string.
std::string labelsText(const tmv::metrics::Labels& labels) {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

void printStats(const tmv::metrics::Registry& r) {
  for (const auto& f : r.families()) {
    for (const auto& s : f.samples) {
      const std::string labels = labelsText(s.labels);
      std::string value;
      if (f.type == tmv::metrics::Type::Histogram) {
        std::uint64_t count = 0;
        // The total is the sum over the buckets, so each must hold its own count, not a cumulative
        // one. Buckets 3, 2 and 0 with a sum of 0.01 print as "5 calls, mean 0.002000 s".
        for (auto b : s.buckets) count += b;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%" PRIu64 " calls, mean %.6f s", count,
                      count > 0 ? s.sum / static_cast<double>(count) : 0.0);
        value = buf;
      } else {
        char buf[64];
        // Fifteen significant digits print whole numbers below 1e15 in full, without an exponent.
        std::snprintf(buf, sizeof buf, "%.15g", s.value);
        value = buf;
      }
      std::printf("%-40s %-50s %s\n", f.name.c_str(), labels.c_str(), value.c_str());
    }
  }
}

}  // namespace

// The option variables are shared pointers captured by value because CLI11 writes to them and runs
// the callbacks during parsing, after this function has returned. `opts` is captured by reference
// and must outlive the app.
void addDaemonCommands(CLI::App& app, Options& opts) {
  auto prometheus = std::make_shared<bool>(false);
  auto ofPlatsim = std::make_shared<bool>(false);
  CLI::App* st = app.add_subcommand(
      "stats", "show vexad's metrics: door calls, errors, latencies, events, watchers, memory");
  st->add_flag("--prometheus", *prometheus, "print them in the Prometheus text format");
  st->add_flag("--platsim", *ofPlatsim,
               "platsim's metrics instead: its doors, daemon operations, hot-plug calls, purges");
  st->callback([&opts, prometheus, ofPlatsim] {
    nlohmann::json doc;
    std::string error;
    const char* daemon = *ofPlatsim ? "platsim" : "vexad";
    if (*ofPlatsim) {
      platsim::SimControlClient sim("", opts.timeoutMs);
      std::string text;
      if (int rc = sim.stats(text); rc != 0)
        return failCall(opts, "stats", rc, "platsim: " + statusText(rc), "platsim", platsimDoor());
      // With exceptions off, malformed text becomes a discarded value, leaving fromJson below to
      // judge it.
      doc = nlohmann::json::parse(text, nullptr, /* allow_exceptions = */ false);
    } else {
      vexad::VexadClient client("", opts.timeoutMs);
      if (int rc = client.stats(doc, error); rc != 0)
        return failCall(opts, "stats", rc, error, "vexad", client.doorPath());
    }
    tmv::metrics::Registry r;
    if (!tmv::metrics::Registry::fromJson(doc, r, error))
      return fail(opts, "stats", ErrorKind::Reply, std::string(daemon) + " sent " + error);
    // --prometheus takes precedence when --json is given too.
    if (*prometheus)
      std::fputs(r.prometheusText().c_str(), stdout);
    else if (opts.json)
      printJson(opts, r.toJson());
    else
      printStats(r);
    opts.exitCode = EXIT_OK;
  });

  auto timeout = std::make_shared<double>(DEFAULT_SETTLE_TIMEOUT_S);
  CLI::App* s = app.add_subcommand(
      "settle", "wait until vexad's rebuild has finished and its event queue is empty");
  s->add_option("--timeout", *timeout, "give up after S seconds (exit 1)")
      ->check(numberIn(0, MAX_TIMEOUT_S, "seconds"))
      ->capture_default_str();
  s->callback([&opts, timeout] {
    nlohmann::json status;
    settle(opts, "settle", *timeout, status);
    // settle has already reported the failure and set the exit code; going on would print a second
    // result.
    if (opts.exitCode != EXIT_OK) return;
    if (opts.json) {
      status["verb"] = "settle";
      printJson(opts, status);
    } else {
      std::printf("settled: %s\n", settledText(status).c_str());
    }
  });

  auto wait = std::make_shared<bool>(false);
  auto rescanTimeout = std::make_shared<double>(DEFAULT_SETTLE_TIMEOUT_S);
  CLI::App* r = app.add_subcommand(
      "rescan", "learn the machine again from the platform daemons, without restarting vexad");
  r->add_flag("--wait", *wait, "then wait until settled, like fructl settle");
  r->add_option("--timeout", *rescanTimeout, "with --wait: give up after S seconds (exit 1)")
      ->check(numberIn(0, MAX_TIMEOUT_S, "seconds"))
      ->capture_default_str();
  r->callback([&opts, wait, rescanTimeout] {
    vexad::VexadClient client("", opts.timeoutMs);
    nlohmann::json out;
    std::string error;
    if (int rc = client.rescan(out, error); rc != 0)
      return failCall(opts, "rescan", rc, error, "vexad", client.doorPath());
    // The assignments by key below throw on an array or a scalar, so any other reply is replaced
    // by an empty object; the text output then shows 0 plug-ins.
    if (!out.is_object()) out = nlohmann::json::object();
    nlohmann::json status;
    if (*wait) {
      // The timeout starts only after the rescan call has returned. If it expires, the verb fails
      // although the rescan was carried out.
      settle(opts, "rescan", *rescanTimeout, status);
      if (opts.exitCode != EXIT_OK) return;
      // With --wait the document is the rescan's and then vexad's settled status, as
      // fructl settle prints it.
      for (auto& [key, value] : status.items())
        if (!out.contains(key)) out[key] = value;
    }
    // Set after the merge so that these two members replace any of the same name from vexad's
    // replies.
    out["verb"] = "rescan";
    out["waited"] = *wait;
    if (opts.json)
      printJson(opts, out);
    else
      std::printf("rescanned: %s plug-in(s) stopped and started again%s\n",
                  out.value("rescanned", nlohmann::json(0)).dump().c_str(),
                  *wait ? (", settled: " + settledText(status)).c_str() : "");
    opts.exitCode = EXIT_OK;
  });
}

}  // namespace fructl
