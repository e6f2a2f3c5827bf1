// fruweb's HTTP side (cpp-httplib): the embedded page, the JSON API and the event stream.
// Read-only: only GET and HEAD are served; every other method gets 405.
//
//   GET /                 the page (and its assets: /app.js, /style.css, /favicon.svg)
//   GET /api/machine      every region's model, the recent events, vexad's status
//   GET /api/unit?id=ID   one unit: node path, properties, decoded ContainerInfo,
//                         modules, recent events
//   GET /api/status       counters of the feed and the hub
//   GET /api/events       Server-Sent Events (hub.h); resumes after Last-Event-ID or
//                         ?after=<boot>:<seq>
//
// Thread-safe: bind() and serve() from one thread, stop() from any.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "feed.h"
#include "hub.h"

namespace httplib {
class Server;
}

namespace fruweb {

struct ServerOptions {
  std::string host = "127.0.0.1";  // the address listened on
  int port = 8468;                 // 0: any free port (see port())
  std::size_t maxStreams = 32;     // must equal the hub's maxClients
  // Worker threads besides the streams' own, for pages, assets and API calls.
  std::size_t spareThreads = 8;
  // Connections waiting for a worker; beyond it the listener stops accepting for a while.
  std::size_t maxQueued = 64;
  int heartbeatMs = 15000;  // a comment line on an idle stream, to notice closed browsers
};

class WebServer {
 public:
  WebServer(ServerOptions options, Hub& hub, Feed& feed);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket. False with `error` naming the address when it cannot.
  bool bind(std::string& error);
  int port() const { return port_; }
  // "http://127.0.0.1:8468/"
  std::string url() const;
  // Serves until stop(). REQUIRES: bind() succeeded.
  void serve();
  void stop();

 private:
  void routes();
  bool hostAllowed(const std::string& host) const;

  const ServerOptions options_;
  Hub& hub_;
  Feed& feed_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
};

}  // namespace fruweb
