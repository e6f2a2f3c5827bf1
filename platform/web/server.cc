#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "UnixAddress.h"
#include "assets.h"
#include "chassis.h"

namespace fruweb {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

using Headers = WebServer::Headers;

namespace {

// How often the janitor looks for late headers and streams due a heartbeat: the header
// deadline is kept to within this much.
constexpr auto kJanitorPeriod = std::chrono::milliseconds(200);
// A request for a unit names it in a few dozen bytes.
constexpr std::size_t kMaxUnitId = 256;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char* value(MHD_Connection* c, MHD_ValueKind kind, const char* key) {
  return MHD_lookup_connection_value(c, kind, key);
}

std::string valueOr(MHD_Connection* c, MHD_ValueKind kind, const char* key) {
  const char* v = value(c, kind, key);
  return v == nullptr ? std::string() : std::string(v);
}

bool isLoopbackAddress(const std::string& host) {
  return host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

// The status of the response queued last on this thread. A worker thread of the library
// answers one request at a time, from the access callback to its return, so the callback
// reads the status of its own request here.
thread_local unsigned lastStatus = 0;

// The route a request is counted under (WebServer::REQUEST_ROUTES).
const char* routeOf(const std::string& url) {
  for (const char* api : {"/api/machine", "/api/unit", "/api/status", "/api/events"})
    if (url == api) return api;
  if (url == "/" || url == "/index.html") return "page";
  return findAsset(url) != nullptr ? "asset" : "other";
}

// One response: the text, its type, the headers every response carries, and `extra`.
MHD_Result send(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                const Headers& extra = {}) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; style-src 'self'; "
                          "script-src 'self'; connect-src 'self'; frame-ancestors 'none'");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  for (const auto& [k, v] : extra) MHD_add_response_header(r, k.c_str(), v.c_str());
  const MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  lastStatus = status;
  return ret;
}

MHD_Result sendJson(MHD_Connection* c, const json& j, unsigned status = 200, Headers extra = {}) {
  extra.emplace_back("Cache-Control", "no-store");
  return send(c, status, dump(j), "application/json", extra);
}

MHD_Result sendError(MHD_Connection* c, unsigned status, const std::string& message,
                     Headers extra = {}) {
  return sendJson(c, {{"error", message}}, status, std::move(extra));
}

}  // namespace

// Set once at bind(), read by the library's threads: immutable while serving.
struct WebServer::Listener {
  WebServer* server;
  bool unixSocket;  // callers are whoever may open the socket file
  bool tls;
};

// Guarded by the server's mu_ (the library's threads mark requests, the janitor reads).
struct WebServer::Connection {
  int fd = -1;
  bool inRequest = false;  // a request header is complete and its response not done
  bool ended = false;      // the janitor shut it down
  Clock::time_point deadline;
};

// One event stream. Thread-safe: the library's thread reads and parks it, the hub's
// publishing thread and the janitor wake it, stop() ends it; `mu` orders those.
struct WebServer::Stream {
  WebServer* server = nullptr;
  Hub* hub = nullptr;
  MHD_Connection* conn = nullptr;
  std::shared_ptr<Hub::Client> client;
  std::int64_t heartbeatMs = 0;
  // Orders parking (suspend) with waking (resume): a wake-up that comes between the
  // reader finding nothing and parking would otherwise be lost, and a resume of a
  // connection that is not parked is not allowed.
  tmv::Mutex mu;
  bool parked GUARDED_BY(mu) = false;
  bool dead GUARDED_BY(mu) = false;  // the server is stopping: never resumed again
  // The library's thread only (the reader): text taken from the hub, not yet sent.
  std::string out;
  std::size_t sent = 0;
  bool first = true;
  std::atomic<std::int64_t> lastWriteMs{0};

  void wake() EXCLUDES(mu) {
    tmv::MutexLock lock(mu);
    if (!parked || dead) return;
    parked = false;
    MHD_resume_connection(conn);
  }
};

// What the library calls on its worker threads. Each reads the server through its
// callback argument and takes the server's mu_ (never while calling into the library),
// or a stream's mu around parking it.
struct WebServer::Callbacks {
  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, size_t* uploadSize, void** requestCtx) {
    auto* listener = static_cast<Listener*>(cls);
    static int started;  // the marker of a request already answered
    if (*requestCtx != nullptr) {
      *uploadSize = 0;  // a body is never read: the answer was queued on the first call
      return MHD_YES;
    }
    *requestCtx = &started;
    WebServer& s = *listener->server;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      if (auto* conn = static_cast<Connection*>(info->socket_context)) {
        tmv::MutexLock lock(s.mu_);
        conn->inRequest = true;
      }
    }
    lastStatus = 0;
    const int rc = s.handle(*listener, c, url, method);
    {
      tmv::MutexLock lock(s.mu_);
      ++s.requests_[{routeOf(url), lastStatus}];  // 0: no response could be queued
    }
    return rc == MHD_YES ? MHD_YES : MHD_NO;
  }

  static void completed(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
    auto& s = *static_cast<WebServer*>(cls);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    tmv::MutexLock lock(s.mu_);
    auto* conn = static_cast<Connection*>(info->socket_context);
    conn->inRequest = false;
    conn->deadline = Clock::now() + std::chrono::milliseconds(s.options_.headerTimeoutMs);
  }

  static void connection(void* cls, MHD_Connection* c, void** socketCtx,
                         MHD_ConnectionNotificationCode code) {
    auto& s = *static_cast<WebServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Connection;
      if (const MHD_ConnectionInfo* info =
              MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
        conn->fd = info->connect_fd;
      conn->deadline = Clock::now() + std::chrono::milliseconds(s.options_.headerTimeoutMs);
      *socketCtx = conn;
      tmv::MutexLock lock(s.mu_);
      s.connections_.insert(conn);
      return;
    }
    auto* conn = static_cast<Connection*>(*socketCtx);
    if (conn == nullptr) return;
    {
      tmv::MutexLock lock(s.mu_);
      s.connections_.erase(conn);
    }
    delete conn;
    *socketCtx = nullptr;
  }

  static ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
    Stream& st = **static_cast<std::shared_ptr<Stream>*>(cls);
    if (st.sent == st.out.size()) {
      st.out.clear();
      st.sent = 0;
      if (st.first) {
        st.out = "retry: 1000\n\n";  // reconnect quickly after a drop
        st.first = false;
      }
      tmv::MutexLock lock(st.mu);
      std::string more;
      const bool open = !st.dead && st.hub->poll(*st.client, more);
      if (!open) {
        if (st.out.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
      } else if (!more.empty()) {
        st.out += more;
      } else if (st.out.empty()) {
        if (nowMs() - st.lastWriteMs.load() < st.heartbeatMs) {
          // Nothing to send: parked, holding no thread, until the hub or the janitor
          // wakes it.
          st.parked = true;
          MHD_suspend_connection(st.conn);
          return 0;
        }
        st.out = ": idle\n\n";
      }
    }
    const std::size_t n = std::min(max, st.out.size() - st.sent);
    std::memcpy(buf, st.out.data() + st.sent, n);
    st.sent += n;
    st.lastWriteMs = nowMs();
    return static_cast<ssize_t>(n);
  }

  static void freeStream(void* cls) {
    auto* held = static_cast<std::shared_ptr<Stream>*>(cls);
    std::shared_ptr<Stream> st = *held;
    delete held;
    if (st->client) st->hub->detach(st->client);
    tmv::MutexLock lock(st->server->mu_);
    st->server->streams_.erase(st);
  }
};

WebServer::WebServer(ServerOptions options, Hub& hub, Feed& feed)
    : options_(std::move(options)),
      hub_(hub),
      feed_(feed),
      page_(pageText()),
      history_(options_.historyDb, options_.runDir) {}

WebServer::~WebServer() {
  stop();
}

std::string WebServer::pageText() const {
  const Asset* a = findAsset("/");
  std::string text = a == nullptr ? std::string() : std::string(a->data.data(), a->data.size());
  const std::string name =
      htmlEscape(options_.machineName.empty() ? "this machine" : options_.machineName);
  for (std::size_t p = text.find("{{machine}}"); p != std::string::npos;
       p = text.find("{{machine}}", p + name.size()))
    text.replace(p, 11, name);
  return text;
}

bool WebServer::bind(std::string& error) {
  if (options_.port >= 0) {
    const bool v6 = options_.host.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(options_.port));
      if (inet_pton(AF_INET6, options_.host.c_str(), &a->sin6_addr) != 1) {
        error = "cannot listen on " + options_.host + ": not an IPv6 address";
        return false;
      }
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(options_.port));
      const std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
      if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
        error = "cannot listen on " + options_.host + ": not an IP address";
        return false;
      }
      len = sizeof *a;
    }
    tcp_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    if (!tcp_ || ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(tcp_.get(), 256) != 0) {
      error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + " (" +
              std::strerror(errno) + ")";
      tcp_.reset();
      return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(tcp_.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    tcpListener_.reset(new Listener{this, false, options_.web.tls()});
  }
  if (!options_.unixSocket.empty()) {
    sockaddr_un a{};
    socklen_t len = 0;
    if (!tmv::unixAddress(options_.unixSocket, tmv::AbstractNames::REFUSED, a, len)) {
      error = "the socket path " + options_.unixSocket + " is too long";
      return false;
    }
    const char* path = options_.unixSocket.c_str();
    // A socket file left by an earlier run is replaced, one that still answers is not.
    struct stat st {};
    if (::lstat(path, &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        error = options_.unixSocket + " exists and is not a socket";
        return false;
      }
      tmv::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), len) == 0) {
        error = options_.unixSocket + " is served by another process (another fruweb?)";
        return false;
      }
      ::unlink(path);
    }
    unix_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Created without access for others, then opened to the group: never, not even for a
    // moment, open to more than the readers.
    const mode_t old = ::umask(0177);
    const bool bound = unix_ && ::bind(unix_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::umask(old);
    if (!bound || ::listen(unix_.get(), 256) != 0) {
      error = "cannot serve on " + options_.unixSocket + " (" + std::strerror(errno) + ")";
      unix_.reset();
      return false;
    }
    if ((options_.unixSocketGid != -1 &&
         ::chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(options_.unixSocketGid)) != 0) ||
        ::chmod(path, 0660) != 0) {
      error = "cannot open " + options_.unixSocket + " to group " +
              std::to_string(options_.unixSocketGid) + " (" + std::strerror(errno) + ")";
      ::unlink(path);
      unix_.reset();
      return false;
    }
    unixListener_.reset(new Listener{this, true, false});
  }
  if (!tcp_ && !unix_) {
    error = "nothing to serve on: neither a TCP port nor a Unix socket";
    return false;
  }
  return true;
}

std::string WebServer::url() const {
  if (!tcp_) return "";
  std::string name = options_.hostNames.empty() ? options_.host : options_.hostNames.front();
  if (name == "0.0.0.0" || name == "::") name = options_.machineName;
  const bool v6 = name.find(':') != std::string::npos;
  return std::string(options_.web.tls() ? "https://" : "http://") + (v6 ? "[" + name + "]" : name) +
         ":" + std::to_string(port_) + "/";
}

bool WebServer::start(std::string& error) {
  const auto daemon = [this, &error](int fd, Listener& listener, unsigned threads) -> MHD_Daemon* {
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options_.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.idleTimeoutS), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.connectionMemory),
         nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::completed), this},
    };
    if (!listener.unixSocket)
      opts.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                      static_cast<intptr_t>(options_.maxPerAddress), nullptr});
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (listener.tls) {
      flags |= MHD_USE_TLS;
      opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.web.keyPem.c_str())});
      opts.push_back(
          {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.web.certPem.c_str())});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::access, &listener,
                                     MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (d == nullptr)
      error = listener.tls ? "cannot serve HTTPS: the certificate or the key is not usable (PEM, "
                             "the key unencrypted and the certificate's own)"
                           : "cannot start the HTTP server";
    return d;
  };
  if (options_.web.tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    error = "this libmicrohttpd has no TLS";
    return false;
  }
  if (tcp_) {
    tcpDaemon_ = daemon(tcp_.get(), *tcpListener_, options_.workerThreads);
    if (tcpDaemon_ == nullptr) return false;
  }
  if (unix_) {
    unixDaemon_ = daemon(unix_.get(), *unixListener_, 1);
    if (unixDaemon_ == nullptr) {
      stop();
      return false;
    }
  }
  janitor_ = std::thread([this] { janitor(); });
  return true;
}

void WebServer::janitor() {
  for (;;) {
    std::vector<std::shared_ptr<Stream>> due;
    {
      tmv::MutexLock lock(mu_);
      if (!stopping_) janitorCv_.waitUntil(mu_, Clock::now() + kJanitorPeriod);
      if (stopping_) return;
      const auto now = Clock::now();
      for (Connection* c : connections_) {
        if (c->inRequest || c->ended || now < c->deadline || c->fd < 0) continue;
        // The connection's descriptor stays open until the library's close notice, which
        // waits for this lock: shutting it down here cannot reach another connection.
        ::shutdown(c->fd, SHUT_RDWR);
        c->ended = true;
        ++headerTimeouts_;
      }
      const std::int64_t ms = nowMs();
      for (const auto& st : streams_)
        if (ms - st->lastWriteMs.load() >= options_.heartbeatMs) due.push_back(st);
    }
    // Woken outside the lock: waking calls into the library, whose threads take it.
    for (const auto& st : due) st->wake();
  }
}

void WebServer::resumeAll() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    tmv::MutexLock lock(mu_);
    all.assign(streams_.begin(), streams_.end());
  }
  for (const auto& st : all) {
    tmv::MutexLock lock(st->mu);
    st->dead = true;
    if (st->parked) {
      st->parked = false;
      MHD_resume_connection(st->conn);
    }
  }
}

void WebServer::stop() {
  if (stopped_.exchange(true)) return;
  hub_.close();
  {
    tmv::MutexLock lock(mu_);
    stopping_ = true;
    janitorCv_.notifyAll();
  }
  if (janitor_.joinable()) janitor_.join();
  resumeAll();
  if (tcpDaemon_ != nullptr) MHD_stop_daemon(tcpDaemon_);
  if (unixDaemon_ != nullptr) MHD_stop_daemon(unixDaemon_);
  tcpDaemon_ = unixDaemon_ = nullptr;
  if (unix_) ::unlink(options_.unixSocket.c_str());
}

bool WebServer::hostAllowed(const Listener& listener, const std::string& header) const {
  // A page elsewhere that points a name of its own at this address must not read it (DNS
  // rebinding): only configured names, the address itself and the loopback names are
  // answered, on any port (a local forwarder may sit in between). The Unix socket has no
  // such page: browsers do not open it.
  if (listener.unixSocket) return true;
  std::string name = lower(header);
  if (const std::size_t colon = name.rfind(':');
      colon != std::string::npos && name.find(']', colon) == std::string::npos)
    name.resize(colon);
  if (name.empty()) return false;
  std::vector<std::string> ok = {lower(options_.host), "[" + lower(options_.host) + "]"};
  if (isLoopbackAddress(options_.host))
    for (const char* n : {"localhost", "127.0.0.1", "[::1]"}) ok.emplace_back(n);
  for (const std::string& n : options_.hostNames) ok.push_back(lower(n));
  return std::find(ok.begin(), ok.end(), name) != ok.end();
}

int WebServer::handle(const Listener& listener, MHD_Connection* c, const std::string& url,
                      const std::string& method) {
  if (method != "GET" && method != "HEAD")
    return sendError(c, 405, "fruweb is read-only: " + method.substr(0, 32) + " is not served",
                     {{"Allow", "GET, HEAD"}});
  const std::string host = valueOr(c, MHD_HEADER_KIND, "Host");
  if (!hostAllowed(listener, host))
    return sendError(c, 421, "unexpected Host header: " + host.substr(0, 256));

  // The token's cookie is per port: two fruwebs on one host keep their own.
  const std::string cookieName = "fruweb_token_" + std::to_string(port_);
  Headers extra;
  if (!listener.unixSocket && !options_.openToLocalUsers) {
    const std::string query = valueOr(c, MHD_GET_ARGUMENT_KIND, "token");
    const std::string cookie = valueOr(c, MHD_COOKIE_KIND, cookieName.c_str());
    const std::string authz = valueOr(c, MHD_HEADER_KIND, "Authorization");
    std::string bearer;
    if (authz.rfind("Bearer ", 0) == 0) bearer = authz.substr(7);
    const auto tokenOk = [this](const std::string& t) {
      return !options_.token.empty() && !t.empty() && equalConstantTime(t, options_.token);
    };
    bool allowed = tokenOk(cookie) || tokenOk(bearer);
    bool setCookie = false;
    if (!allowed && tokenOk(query)) allowed = setCookie = true;
    if (!allowed && !options_.web.users.empty() && authz.rfind("Basic ", 0) == 0) {
      char* pass = nullptr;
      char* user = MHD_basic_auth_get_username_password(c, &pass);
      if (user != nullptr && pass != nullptr && checkLogin(options_.web, user, pass))
        allowed = setCookie = true;
      if (user != nullptr) MHD_free(user);
      if (pass != nullptr) {
        std::memset(pass, 0, std::strlen(pass));
        MHD_free(pass);
      }
    }
    if (!allowed) {
      Headers h;
      if (!options_.web.users.empty())
        h.emplace_back("WWW-Authenticate", "Basic realm=\"fruweb\", charset=\"UTF-8\"");
      return sendError(c, 401,
                       options_.web.users.empty()
                           ? "open the URL fruweb printed at start (it carries the token)"
                           : "log in, or open the URL fruweb printed at start",
                       std::move(h));
    }
    // After the first use the browser carries the token itself, so the page's own
    // requests and its stream need nothing more (and a log-in is hashed once).
    if (setCookie && !options_.token.empty())
      extra.emplace_back("Set-Cookie", cookieName + "=" + options_.token +
                                           "; Path=/; HttpOnly; SameSite=Strict" +
                                           (listener.tls ? "; Secure" : ""));
  }

  if (url == "/api/machine") {
    json m = hub_.machine();
    m["schema"] = API_SCHEMA;
    m["machine"] = options_.machineName;
    m["names"] = pageNames();
    return sendJson(c, m, 200, extra);
  }
  if (url == "/api/unit") {
    const std::string id = valueOr(c, MHD_GET_ARGUMENT_KIND, "id");
    if (id.empty() || id.size() > kMaxUnitId)
      return sendError(c, 400, "give the unit as ?id=EXB3/SB0", extra);
    json out;
    switch (feed_.unitDetails(id, out)) {
      case Feed::Lookup::FOUND:
        break;
      case Feed::Lookup::NOT_IN_CHASSIS:
        return sendError(c, 404, "no unit " + id + " in this chassis", extra);
      case Feed::Lookup::NOT_READ_YET:
        extra.emplace_back("Retry-After", "1");
        return sendError(c, 503, "fruweb has not read the machine from vexad yet; try again",
                         extra);
    }
    out["schema"] = API_SCHEMA;
    out["history"] = history_.forUnit(id);
    return sendJson(c, out, 200, extra);
  }
  if (url == "/api/status")
    return sendJson(
        c,
        {{"schema", API_SCHEMA}, {"feed", feed_.stats()}, {"hub", hub_.stats()}, {"http", stats()}},
        200, extra);
  if (url == "/api/events") return serveEvents(c, std::move(extra));

  const Asset* a = findAsset(url);
  if (a == nullptr) return sendError(c, 404, "no such page: " + url.substr(0, 256), extra);
  extra.emplace_back("Cache-Control", "no-cache");
  if (url == "/" || url == "/index.html")
    return send(c, 200, page_, std::string(a->type).c_str(), extra);
  return send(c, 200, std::string(a->data.data(), a->data.size()), std::string(a->type).c_str(),
              extra);
}

int WebServer::serveEvents(MHD_Connection* c, Headers extra) {
  // The browser's own header after a reconnect is newer than the URL's cursor.
  std::string text = valueOr(c, MHD_HEADER_KIND, "Last-Event-ID");
  if (text.empty()) text = valueOr(c, MHD_GET_ARGUMENT_KIND, "after");
  std::optional<Cursor> after;
  if (!text.empty()) {
    Cursor cur;
    if (!parseCursor(text, cur))
      return sendError(c, 400, "bad event id: " + text.substr(0, 80), extra);
    after = cur;
  }
  auto st = std::make_shared<Stream>();
  st->server = this;
  st->hub = &hub_;
  st->conn = c;
  st->heartbeatMs = options_.heartbeatMs;
  st->lastWriteMs = nowMs();
  std::weak_ptr<Stream> weak = st;
  st->client = hub_.attach(after, [weak] {
    if (auto s = weak.lock()) s->wake();
  });
  if (!st->client) {
    extra.emplace_back("Retry-After", "2");
    return sendError(c, 503,
                     "too many event streams open (" + std::to_string(options_.maxStreams) +
                         "); try again later",
                     extra);
  }
  {
    tmv::MutexLock lock(mu_);
    streams_.insert(st);
    ++streamsTotal_;
  }
  auto* held = new std::shared_ptr<Stream>(st);
  MHD_Response* r = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &Callbacks::readStream, held, &Callbacks::freeStream);
  if (r == nullptr) {
    Callbacks::freeStream(held);
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", "text/event-stream");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : extra) MHD_add_response_header(r, k.c_str(), v.c_str());
  const MHD_Result ret = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  lastStatus = 200;
  return ret;
}

json WebServer::stats() const {
  json requests = json::array();
  tmv::MutexLock lock(mu_);
  for (const auto& [key, count] : requests_)
    requests.push_back({{"route", key.first}, {"status", key.second}, {"count", count}});
  return {{"connections", connections_.size()},
          {"streams", streams_.size()},
          {"streams_total", streamsTotal_},
          {"header_timeouts", headerTimeouts_},
          {"max_connections", options_.maxConnections},
          {"max_per_address", options_.maxPerAddress},
          {"requests", std::move(requests)}};
}

}  // namespace fruweb
