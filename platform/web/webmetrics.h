// fruweb's own metrics, in the Prometheus text format that node_exporter's textfile
// collector reads (`fruweb --metrics-dir DIR` writes DIR/fruweb.prom). Every family is
// named fruweb_*, and label values are names (routes, reasons), never numbers but the
// HTTP status:
//   fruweb_http_requests_total{route, status}   requests answered
//   fruweb_sse_clients                          event streams open now
//   fruweb_sse_clients_total                    event streams opened
//   fruweb_sse_overflows_total                  streams told to reload, too far behind
//   fruweb_vexad_connected                      1 while vexad's stream is followed
//   fruweb_stream_seq                           the last stream element followed
//   fruweb_stream_lag                           vexad's last element minus that one
//   fruweb_stream_elements_total{kind}          tree events, records, skipped elements
//   fruweb_stream_resyncs_total{reason}         resync notices from vexad
//   fruweb_reloads_total                        whole re-reads of the tree
//   fruweb_region_reads_total                   region snapshots read
//   fruweb_process_resident_memory_bytes, fruweb_process_threads
// Reads the parts' counters (each thread-safe); one call is one consistent-enough view.
#pragma once

#include <string>

#include "feed.h"
#include "hub.h"
#include "server.h"

namespace fruweb {

std::string metricsText(const Hub& hub, const Feed& feed, const WebServer& server);

}  // namespace fruweb
