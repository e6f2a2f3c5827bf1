#include "server.h"

#include <httplib.h>

#include <list>

#include "Mutex.h"
#include "assets.h"

namespace fruweb {

using nlohmann::json;

namespace {

// A fixed pool of workers with a bounded queue of accepted connections. When the queue
// is full, the accepting thread waits for room, so further connections wait in the
// kernel's listen queue instead of in memory. cpp-httplib's own pool queues without
// bound.
//
// Thread-safe: the accepting thread enqueues while the workers take jobs; mu_ guards the
// queue. Construction and shutdown belong to the server's owner.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override EXCLUDES(mu_) {
    {
      tmv::MutexLock lock(mu_);
      while (jobs_.size() >= maxQueued_ && !stopping_) room_.wait(mu_);
      if (!stopping_) {
        jobs_.push_back(std::move(fn));
        ready_.notifyOne();
        return;
      }
    }
    // Shutting down: serve it here, the connection is closed at its end.
    fn();
  }

  void shutdown() override EXCLUDES(mu_) {
    {
      tmv::MutexLock lock(mu_);
      if (stopping_ && workers_.empty()) return;
      stopping_ = true;
    }
    ready_.notifyAll();
    room_.notifyAll();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void work() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> fn;
      {
        tmv::MutexLock lock(mu_);
        while (jobs_.empty() && !stopping_) ready_.wait(mu_);
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notifyOne();
      fn();
    }
  }

  const std::size_t maxQueued_;
  // Guards the queue and the stop flag: the accepting thread and every worker use them.
  tmv::Mutex mu_;
  tmv::CondVar ready_;  // the workers: a job queued, or stopping
  tmv::CondVar room_;   // the accepting thread: a job taken, or stopping
  std::list<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;  // the owner's thread only (constructor, shutdown)
};

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump(j), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, {{"error", message}}, status);
}

}  // namespace

WebServer::WebServer(ServerOptions options, Hub& hub, Feed& feed)
    : options_(std::move(options)),
      hub_(hub),
      feed_(feed),
      http_(std::make_unique<httplib::Server>()) {
  const std::size_t threads = options_.maxStreams + options_.spareThreads;
  const std::size_t queued = options_.maxQueued;
  http_->new_task_queue = [threads, queued] { return new BoundedPool(threads, queued); };
  // Bounds on what one connection may cost: short idle keep-alive, request sizes.
  http_->set_keep_alive_timeout(5);
  http_->set_keep_alive_max_count(100);
  http_->set_read_timeout(10);
  http_->set_write_timeout(5);
  http_->set_payload_max_length(64 * 1024);
  routes();
}

WebServer::~WebServer() {
  stop();
}

bool WebServer::bind(std::string& error) {
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.host);
    if (port_ <= 0) {
      error = "cannot listen on " + options_.host + " (any port)";
      return false;
    }
    return true;
  }
  if (!http_->bind_to_port(options_.host, options_.port)) {
    error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
            " (in use, or not an address of this host)";
    return false;
  }
  port_ = options_.port;
  return true;
}

std::string WebServer::url() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
         std::to_string(port_) + "/";
}

void WebServer::serve() {
  http_->listen_after_bind();
}

void WebServer::stop() {
  hub_.close();
  if (http_) http_->stop();
}

bool WebServer::hostAllowed(const std::string& host) const {
  // A page elsewhere that points a name of its own at this address must not read it
  // (DNS rebinding): only the address itself and the loopback names are accepted, on any
  // port (a local forwarder may sit in between).
  std::string name = host;
  if (const std::size_t colon = name.rfind(':');
      colon != std::string::npos && name.find(']', colon) == std::string::npos)
    name.resize(colon);
  for (const std::string& ok : {options_.host, std::string("localhost"), std::string("127.0.0.1"),
                                std::string("[::1]"), "[" + options_.host + "]"})
    if (name == ok) return true;
  return false;
}

void WebServer::routes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self'; "
                   "script-src 'self'; connect-src 'self'; frame-ancestors 'none'");
    res.set_header("Referrer-Policy", "no-referrer");
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      sendError(res, 405, "fruweb is read-only: " + req.method + " is not served");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!hostAllowed(req.get_header_value("Host"))) {
      sendError(res, 421, "unexpected Host header: " + req.get_header_value("Host"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Get("/api/machine", [this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, hub_.machine());
  });

  http_->Get("/api/unit", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    if (id.empty() || id.size() > 256) return sendError(res, 400, "give the unit as ?id=EXB3/SB0");
    json out;
    if (!feed_.unitDetails(id, out))
      return sendError(res, 404, "no unit " + id + " in this chassis");
    sendJson(res, out);
  });

  http_->Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, {{"feed", feed_.stats()}, {"hub", hub_.stats()}});
  });

  http_->Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    // The browser's own header after a reconnect is newer than the URL's cursor.
    std::string text = req.get_header_value("Last-Event-ID");
    if (text.empty()) text = req.get_param_value("after");
    std::optional<Cursor> after;
    if (!text.empty()) {
      Cursor c;
      if (!parseCursor(text, c)) return sendError(res, 400, "bad event id: " + text.substr(0, 80));
      after = c;
    }
    std::shared_ptr<Hub::Client> client = hub_.attach(after);
    if (!client) {
      res.set_header("Retry-After", "2");
      return sendError(res, 503,
                       "too many event streams open (" + std::to_string(options_.maxStreams) +
                           "); try again later");
    }
    res.set_header("Cache-Control", "no-store");
    const auto heartbeat = std::chrono::milliseconds(options_.heartbeatMs);
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, heartbeat, first](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            out = "retry: 1000\n\n";  // reconnect quickly after a drop
            *first = false;
          }
          std::string more;
          if (!hub_.take(*client, heartbeat, more)) {
            if (!out.empty()) sink.write(out.data(), out.size());
            sink.done();
            return true;
          }
          out += more.empty() ? ": idle\n\n" : more;
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) { hub_.detach(client); });
  });

  http_->Get(R"(/[a-z0-9._-]*)", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* a = findAsset(req.path);
    if (a == nullptr) return sendError(res, 404, "no such page: " + req.path);
    res.set_header("Cache-Control", "no-cache");
    res.set_content(a->data.data(), a->data.size(), std::string(a->type).c_str());
  });
}

}  // namespace fruweb
