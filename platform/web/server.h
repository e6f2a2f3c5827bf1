// fruweb's HTTP side (libmicrohttpd): the embedded page, the JSON API and the event stream,
// over TCP (HTTPS when the web configuration has a certificate) and, optionally, a Unix
// socket. Read-only: only GET and HEAD are served; every other method gets 405.
//
//   GET /                 the page (and its assets: /app.js, /style.css, /favicon.svg)
//   GET /api/machine      every region's model, the recent events, vexad's status
//   GET /api/unit?id=ID   one unit: node path, properties, decoded ContainerInfo,
//                         modules, recent events
//   GET /api/status       counters of the feed, the hub and the connections
//   GET /api/events       Server-Sent Events (hub.h); resumes after Last-Event-ID or
//                         ?after=<boot>:<seq>
//
// Who is answered on TCP: a caller with the token (?token=, then a cookie; or
// "Authorization: Bearer"), or with a configured user's log-in (HTTP Basic), or anyone
// when `openToLocalUsers`. On the Unix socket, whoever may open it (its file mode).
// Requests whose Host is not a configured name get 421.
//
// What an attacker's connections may cost is bounded, whatever they send: a few worker
// threads serve every connection (event-driven, epoll), a stream holds no thread while it
// waits for events, a connection's request header must be complete within
// `headerTimeoutMs` of its start or of its previous response, a connection that moves no
// byte for `idleTimeoutS` is closed, and connections are capped in total and per address.
//
// Thread-safe: bind() and start() from one thread, stop() from any (once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "UniqueFd.h"
#include "access.h"
#include "feed.h"
#include "hub.h"
#include "unithistory.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace fruweb {

// The JSON API's schema ("schema" in /api/machine, /api/unit and /api/status): raised
// only when a field changes meaning. Keys are snake_case; "container_info" is the word as
// an integer.
inline constexpr int API_SCHEMA = 1;

struct ServerOptions {
  std::string host = "127.0.0.1";      // the address listened on
  int port = 8468;                     // 0: any free port (see port()); -1: no TCP listener
  std::string unixSocket;              // a Unix socket to serve on as well ("": none)
  long unixSocketGid = -1;             // its group (the readers'); -1: the process's own
  std::vector<std::string> hostNames;  // names answered besides the address and loopback
  std::string machineName;             // shown in the page's title and header
  std::size_t maxStreams = 32;         // must equal the hub's maxClients
  int heartbeatMs = 15000;  // a comment line on an idle stream, to notice closed browsers
  // The history database of the unit pane ("": where `fructl history` looks, with
  // `runDir`, the run directory given by option or environment).
  std::string historyDb;
  std::string runDir;

  // ---- Access (TCP) ----------------------------------------------------------------------
  WebConfig web;                  // TLS and users; empty: plain HTTP, no log-ins
  std::string token;              // "" accepts no token
  bool openToLocalUsers = false;  // no token or log-in asked for (loopback only)

  // ---- Bounds on what connections cost --------------------------------------------------
  // Worker threads, each with its own epoll set: what one slow request (a unit's details
  // read from vexad) holds up is a share of the connections, not all of them.
  unsigned workerThreads = 4;
  // Every open connection, and those of one client address. The total keeps memory and
  // descriptors bounded (each connection holds at most `connectionMemory` plus what the
  // kernel buffers); the share per address keeps one host from taking them all.
  unsigned maxConnections = 1024;
  unsigned maxPerAddress = 256;
  // From a connection's start, or its previous response, until its request header is
  // complete: a client that sends a header slowly (or not at all, idle keep-alive
  // included) gives its connection back after this long.
  int headerTimeoutMs = 10000;
  // No byte moved either way (a reader that stopped reading): closed after this long.
  unsigned idleTimeoutS = 30;
  // The buffer of one connection for its request header and responses in flight.
  std::size_t connectionMemory = 32 * 1024;
};

class WebServer {
 public:
  WebServer(ServerOptions options, Hub& hub, Feed& feed);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening sockets. False with `error` naming the address when it cannot.
  bool bind(std::string& error);
  int port() const { return port_; }
  // "https://name:8468/" for the TCP listener (empty without one).
  std::string url() const;
  // Starts serving (the worker threads). False with `error` when the HTTP library refuses
  // the settings (a certificate or key it cannot use). REQUIRES: bind() succeeded.
  bool start(std::string& error);
  void stop();

  // The HTTP side's counters, for /api/status and the metrics:
  //   {"connections", "streams", "streams_total", "header_timeouts", "max_connections",
  //    "max_per_address", "requests": [{"route", "status", "count"}, ...]}
  // A request's route is one of REQUEST_ROUTES, so that the label values stay few.
  nlohmann::json stats() const EXCLUDES(mu_);
  static constexpr const char* REQUEST_ROUTES[] = {
      "page", "asset", "/api/machine", "/api/unit", "/api/status", "/api/events", "other"};

  struct Stream;      // one event stream, parked while it has nothing to send
  struct Connection;  // one TCP or Unix connection: its header deadline
  struct Listener;    // what a listening socket asks of its callers

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The server's side of the HTTP library's callbacks (server.cc).
  struct Callbacks;
  friend struct Callbacks;

 private:
  int handle(const Listener& listener, MHD_Connection* c, const std::string& url,
             const std::string& method);
  int serveEvents(MHD_Connection* c, Headers extra);
  void janitor() EXCLUDES(mu_);
  void resumeAll() EXCLUDES(mu_);
  bool hostAllowed(const Listener& listener, const std::string& host) const;
  std::string pageText() const;

  const ServerOptions options_;
  Hub& hub_;
  Feed& feed_;
  tmv::UniqueFd tcp_;
  tmv::UniqueFd unix_;
  int port_ = 0;
  std::unique_ptr<Listener> tcpListener_, unixListener_;
  MHD_Daemon* tcpDaemon_ = nullptr;  // set by start(), ended by stop()
  MHD_Daemon* unixDaemon_ = nullptr;
  const std::string page_;  // index.html with the machine's name
  const UnitHistory history_;

  // Guards the connections' deadlines and the parked streams: the library's threads
  // add and remove them while the janitor ends late headers and wakes idle streams.
  // Never held while calling into the library.
  mutable tmv::Mutex mu_;
  tmv::CondVar janitorCv_;  // stop()
  bool stopping_ GUARDED_BY(mu_) = false;
  std::set<Connection*> connections_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::uint64_t headerTimeouts_ GUARDED_BY(mu_) = 0;
  std::uint64_t streamsTotal_ GUARDED_BY(mu_) = 0;
  // Requests answered, by route and status code.
  std::map<std::pair<std::string, unsigned>, std::uint64_t> requests_ GUARDED_BY(mu_);
  std::thread janitor_;
  std::atomic<bool> stopped_{false};
};

}  // namespace fruweb
