/*
 * Renders the counters of the server, the hub and the feed as one Prometheus text. Each part's
 * stats are taken once as JSON, then copied into a registry local to the call, so nothing carries
 * over between calls.
 */
#include "webmetrics.h"

#include "metrics.h"

namespace fruweb {

using nlohmann::json;

std::string metricsText(const Hub& hub, const Feed& feed, const WebServer& server) {
  tmv::metrics::Registry r;
  const json http = server.stats();
  const json streams = hub.stats();
  const json f = feed.stats();
  // A key that is missing or not a number reads as 0, so its sample is still written.
  const auto num = [](const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
  };

  // Declared ahead of the loop, which adds no sample while no request has been counted.
  r.family("fruweb_http_requests_total", "HTTP requests answered, by route and status",
           tmv::metrics::Type::Counter);
  for (const json& q : http["requests"])
    r.counter("fruweb_http_requests_total", "HTTP requests answered, by route and status",
              num(q, "count"),
              {{"route", q["route"].get<std::string>()},
               {"status", std::to_string(q["status"].get<unsigned>())}});
  r.gauge("fruweb_sse_clients", "Event streams (Server-Sent Events) open now",
          num(streams, "clients"));
  r.counter("fruweb_sse_clients_total", "Event streams opened", num(http, "streams_total"));
  r.counter("fruweb_sse_overflows_total",
            "Event streams told to reload because they fell too far behind",
            num(streams, "overflows"));
  // Any other state, or none, gives 0.
  r.gauge("fruweb_vexad_connected", "1 while vexad's stream is followed",
          f.value("vexad", "") == "connected" ? 1 : 0);
  r.gauge("fruweb_stream_seq", "Sequence number of the last stream element followed",
          num(f, "seq"));
  // Without a known lag the gauge is left out, since a 0 would read as fully caught up. It is
  // asked for separately from the snapshot above, so it may be slightly newer than
  // fruweb_stream_seq.
  if (const auto lag = feed.lag())
    r.gauge("fruweb_stream_lag", "Stream elements vexad has numbered and fruweb not yet followed",
            static_cast<double>(*lag));
  const char* elementsHelp = "Stream elements followed, by kind (skipped: not readable)";
  r.counter("fruweb_stream_elements_total", elementsHelp, num(f, "events"),
            {{"kind", "tree-event"}});
  r.counter("fruweb_stream_elements_total", elementsHelp, num(f, "records"), {{"kind", "record"}});
  r.counter("fruweb_stream_elements_total", elementsHelp, num(f, "skipped"), {{"kind", "skipped"}});
  const char* resyncHelp = "Resync notices from vexad's stream, by reason";
  r.family("fruweb_stream_resyncs_total", resyncHelp, tmv::metrics::Type::Counter);
  // The fixed list gives each reason a sample from the start, at 0 until one is counted. A new
  // reason in the feed's stats must be added here to be exported.
  for (const char* reason : {"expired", "boot", "overflow"}) {
    const json& by = f["resyncs"];
    r.counter("fruweb_stream_resyncs_total", resyncHelp, by.is_object() ? num(by, reason) : 0,
              {{"reason", reason}});
  }
  r.counter("fruweb_reloads_total", "Whole re-reads of the tree", num(f, "reloads"));
  r.counter("fruweb_region_reads_total", "Region snapshots read from vexad",
            num(f, "region_reads"));
  r.gauge("fruweb_process_resident_memory_bytes", "Resident memory of fruweb",
          static_cast<double>(tmv::metrics::residentBytes()));
  r.gauge("fruweb_process_threads", "Threads of fruweb",
          static_cast<double>(tmv::metrics::threadCount()));
  return r.prometheusText();
}

}  // namespace fruweb
