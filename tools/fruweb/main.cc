// fruweb: a live picture of the chassis in the browser, read-only, fed by vexad's client
// door. Parses options, decides who may look (docs/fruweb.md), serves until SIGTERM or
// SIGINT. The engine is platform/web.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "DoorStop.h"
#include "Notify.h"
#include "StopSignals.h"
#include "access.h"
#include "door.h"
#include "doornames.h"
#include "feed.h"
#include "hub.h"
#include "server.h"
#include "webmetrics.h"

namespace {

bool isLoopback(const std::string& host) {
  return host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

// Descriptors for every connection the server may hold, its listeners and the door's.
void raiseDescriptorLimit(unsigned& maxConnections) {
  // Added on top of the connections: 1000 connections ask for 1064 descriptors.
  constexpr rlim_t kReserve = 64;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = maxConnections + kReserve;
  if (lim.rlim_cur < want) {
    // The soft limit goes up to what is wanted, or to the hard limit when that is lower; the hard
    // limit itself stays as it was.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back so that the test below works on the limit really in force, whether or not
    // setrlimit() succeeded.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < want) {
    // With 1000 connections wanted and a hard limit of 512, 448 fit. The comparison comes first
    // because rlim_t is unsigned: at 64 or fewer the subtraction would give zero or wrap to a huge
    // count, so one connection is kept instead.
    const unsigned fit =
        lim.rlim_cur > kReserve ? static_cast<unsigned>(lim.rlim_cur - kReserve) : 1;
    std::fprintf(stderr,
                 "fruweb: only %u connections fit the descriptor limit (%llu); serving at most "
                 "that many\n",
                 fit, static_cast<unsigned long long>(lim.rlim_cur));
    // Written through the reference into the server's options, so this function has to run before
    // the WebServer is built from them.
    maxConnections = fit;
  }
}

// Whether this process may give its files to `gid` (chown by an owner needs membership).
bool inGroup(gid_t gid) {
  // Root may give a file to any group. The effective group is tested by itself because POSIX
  // leaves open whether getgroups() lists it.
  if (::geteuid() == 0 || ::getegid() == gid) return true;
  // A size of 0 stores nothing and returns only the number of supplementary groups, which sizes
  // the vector.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // A failure gives -1, the loop then has no pass, and the answer is false.
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// Returns the exit status, so that main() can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "fruweb: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Exits with 1 for whatever it refuses through fail(), and with 0 after a stop signal or a printed
// hash; a command line that does not parse ends inside CLI11_PARSE with that library's own code.
int main(int argc, char** argv) {
  std::string runDir, webConfigFile, tokenFile, readersGroup, unixSocket;
  bool insecurePlain = false, hashPassword = false, noTcp = false;
  fruweb::ServerOptions server;
  fruweb::HubLimits limits;
  fruweb::FeedOptions feedOptions;
  // The option counts KiB but the limit is in bytes: the default is divided here for the help text
  // and the result multiplied back after parsing.
  std::size_t bufferKiB = limits.clientBufferBytes / 1024;
  CLI::App app{"fruweb: a live, read-only picture of the chassis for the browser"};
  app.set_version_flag("--version", std::string("fruweb ") + TMV_VERSION);
  app.add_option("--run-dir", runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_option("--listen", server.host, "address to listen on (loopback by default)")
      ->capture_default_str();
  app.add_option("--port", server.port, "TCP port; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_flag("--no-tcp", noTcp, "serve on the Unix socket only");
  app.add_option("--unix-socket", unixSocket,
                 "also serve on this Unix socket, open to the readers' group");
  app.add_option("--host-name", server.hostNames,
                 "a name the server answers to (repeatable); others get 421");
  app.add_option("--machine-name", server.machineName,
                 "the name shown in the page's title and header (default: the host name)");
  app.add_option("--web-config-file", webConfigFile,
                 "TLS certificate and key, users and their bcrypt hashes (YAML)");
  app.add_flag("--insecure-plain-http-off-loopback", insecurePlain,
               "serve plain HTTP on an address other hosts reach (passwords in clear)");
  app.add_flag("--open-to-local-users", server.openToLocalUsers,
               "no token or log-in on loopback TCP: every local user sees the tree");
  app.add_option("--token-file", tokenFile,
                 "where the access token is kept (default <run-dir>/fruweb_token)");
  readersGroup = tmv::door::DEFAULT_READER_GROUP;
  // Kept because the string alone cannot tell the untouched default from the same name typed by
  // the user, and the two are treated differently when the group is missing.
  CLI::Option* readersGroupOption =
      app.add_option("--readers-group", readersGroup,
                     "the group that may read the token and open the Unix socket (when "
                     "not given and no such group exists, or fruweb is not in it: the run "
                     "directory's)")
          ->capture_default_str();
  app.add_flag("--hash-password", hashPassword,
               "print a bcrypt hash of the password read from standard input, and exit");
  app.add_option("--max-clients", limits.maxClients, "browsers streaming events at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  app.add_option("--client-buffer-kib", bufferKiB,
                 "unsent events per browser before it is told to reload")
      ->capture_default_str()
      ->check(CLI::Range(16, 65536));
  app.add_option("--ring-events", limits.ringEvents,
                 "recent events kept for browsers that reconnect")
      ->capture_default_str()
      ->check(CLI::Range(16, 1000000));
  app.add_option("--max-connections", server.maxConnections, "open connections at once")
      ->capture_default_str()
      ->check(CLI::Range(16, 65536));
  app.add_option("--max-connections-per-address", server.maxPerAddress,
                 "open connections of one client address")
      ->capture_default_str()
      ->check(CLI::Range(1, 65536));
  app.add_option("--header-timeout-ms", server.headerTimeoutMs,
                 "time for a request header, from the connection or the previous response")
      ->capture_default_str()
      ->check(CLI::Range(100, 600000));
  app.add_option("--idle-timeout-s", server.idleTimeoutS,
                 "a connection that moves no byte this long is closed")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--worker-threads", server.workerThreads, "threads serving TCP connections")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--history-db", server.historyDb,
                 "the history database the unit pane reads (default: where fructl history "
                 "looks: RUN_DIR/history.db when it exists, else /var/lib/tmv/history.db)");
  std::string metricsDir;
  double metricsIntervalS = 15;
  app.add_option("--metrics-dir", metricsDir,
                 "write fruweb.prom here (for node_exporter's textfile collector)");
  app.add_option("--metrics-interval", metricsIntervalS,
                 "seconds between two writes of the metrics file")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  CLI11_PARSE(app, argc, argv);

  if (hashPassword) {
    std::string password;
    // Only the first line is read, without its newline; an empty one is refused.
    if (!std::getline(std::cin, password) || password.empty())
      return fail("--hash-password: give the password on standard input");
    const std::string hash = fruweb::hashPassword(password);
    if (hash.empty()) return fail("--hash-password: this system cannot make a bcrypt hash");
    std::printf("%s\n", hash.c_str());
    return 0;
  }

  std::string metricsFile;
  if (!metricsDir.empty()) {
    struct stat st {};
    // Checked once before serving, so that a mistyped directory stops the start instead of failing
    // at each write.
    if (::stat(metricsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("the metrics directory " + metricsDir + " is not a directory");
    metricsFile = metricsDir + "/fruweb.prom";
  }
  limits.clientBufferBytes = bufferKiB * 1024;
  // One option sets both limits, so the hub and the server agree on how many browsers may stream.
  server.maxStreams = limits.maxClients;
  // -1 lies outside the range --port accepts and marks "no TCP"; 0 still means TCP, on a free
  // port.
  if (noTcp) server.port = -1;
  // Has to precede the runDir() call below, whose result places the token file and can supply the
  // fallback group.
  if (!runDir.empty()) tmv::setRunDir(runDir);
  const std::string run = tmv::runDir();
  if (server.machineName.empty()) {
    // The zeroed buffer and the size less one keep a terminator even when the name is cut short,
    // which gethostname() does not promise.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) server.machineName = name;
  }

  // Who may look.
  if (!webConfigFile.empty()) {
    std::string error;
    if (!fruweb::loadWebConfig(webConfigFile, server.web, error)) return fail(error);
  }
  const bool tcp = server.port >= 0;
  const bool loopback = isLoopback(server.host);
  // With --no-tcp the host is never listened on, so none of these refusals applies, whatever
  // --listen says.
  if (tcp && !loopback) {
    if (server.openToLocalUsers)
      return fail("--open-to-local-users is for loopback only; " + server.host +
                  " is reachable from other hosts");
    // The plain HTTP flag waives TLS only; the users asked for next are required with or without
    // it.
    if (!server.web.tls() && !insecurePlain)
      return fail(server.host +
                  " is reachable from other hosts: give a --web-config-file with "
                  "tls_server_config (or --insecure-plain-http-off-loopback)");
    if (server.web.users.empty())
      return fail(server.host +
                  " is reachable from other hosts: give a --web-config-file with "
                  "basic_auth_users");
  }
  // The readers' group, as at vexad's door (tmv-readers), gets the token and the socket:
  // whoever may read the tree there may see it here. A group named on the command line
  // must exist (and fruweb be in it, or giving it the files fails below). The default is
  // taken only where fruweb can give files to it (the unit's SupplementaryGroups): a run
  // by hand, outside that group, keeps them for the run directory's group instead.
  const bool readersGroupGiven = readersGroupOption->count() > 0;
  // -1 stands for no group found; a long holds it apart from the real group numbers.
  long gid = -1;
  // An explicit empty name skips the lookup and is no error: it falls through to the run
  // directory's group, as an unusable default does.
  if (const group* g = readersGroup.empty() ? nullptr : getgrnam(readersGroup.c_str());
      g != nullptr && (readersGroupGiven || inGroup(g->gr_gid))) {
    gid = static_cast<long>(g->gr_gid);
  } else if (readersGroupGiven && !readersGroup.empty()) {
    return fail("no group " + readersGroup + " (--readers-group)");
  } else if (struct stat st{}; stat(run.c_str(), &st) == 0) {
    // When the run directory cannot be examined either, gid stays -1.
    gid = static_cast<long>(st.st_gid);
  }
  // The token guards TCP only. It stays empty with --no-tcp or --open-to-local-users, and the URL
  // printed later is built on that.
  if (tcp && !server.openToLocalUsers) {
    server.token = fruweb::newToken();
    if (server.token.empty()) return fail("no random bytes for the access token");
    if (tokenFile.empty()) tokenFile = run + "/fruweb_token";
    std::string error;
    // The second try, with no group, is made only when the group was not named on the command
    // line; for a named one the first failure ends the start.
    if (!fruweb::writeTokenFile(tokenFile, server.token, gid, error) &&
        !(!readersGroupGiven && fruweb::writeTokenFile(tokenFile, server.token, -1, error)))
      return fail(error);
  }
  server.unixSocket = unixSocket;
  // The option as typed, possibly empty, not the resolved directory in `run`.
  server.runDir = runDir;
  server.unixSocketGid = gid;
  raiseDescriptorLimit(server.maxConnections);

  // Before any thread exists, so that every thread has the stop signals blocked.
  tmv::StopSignals stop;

  // The feed is given the hub, and the server both, so they are built in this order and destroyed
  // in the reverse one.
  fruweb::Hub hub(limits);
  fruweb::Feed feed(feedOptions, hub);
  fruweb::WebServer web(server, hub, feed);
  std::string error;
  // A failed bind skips start(), and the feed starts only after both succeed, so a port already in
  // use ends the program before the feed has begun.
  if (!web.bind(error) || !web.start(error)) return fail(error);
  feed.start();
  std::string url = web.url();
  if (!url.empty() && !server.token.empty()) url += "?token=" + server.token;
  if (!url.empty())
    std::fprintf(stderr, "fruweb: serving %s (read-only) for vexad at %s\n", url.c_str(),
                 VEXAD_DOOR);
  if (!unixSocket.empty())
    std::fprintf(stderr, "fruweb: serving on %s (read-only) for vexad at %s\n", unixSocket.c_str(),
                 VEXAD_DOOR);
  if (tcp && !loopback)
    std::fprintf(stderr, "fruweb: %s is reachable from other hosts (%s, log-in required)\n",
                 server.host.c_str(), server.web.tls() ? "HTTPS" : "PLAIN HTTP, INSECURE");
  if (tcp && server.openToLocalUsers)
    std::fprintf(stderr, "fruweb: open to every local user (--open-to-local-users)\n");
  std::fflush(stderr);
  // Asks for web.url() again because `url` may by now carry the token, which would otherwise show
  // in the service's status.
  tmv::notifyServiceManager("READY=1\nSTATUS=serving " + (url.empty() ? unixSocket : web.url()));

  // Until a stop signal: the metrics file rewritten every interval (atomically, so that a
  // scrape never reads half of it); a failure to write is said once, and its end too.
  bool metricsFailed = false;
  // For two failed writes and then a good one, it prints at the first and the third: only a change
  // of metricsFailed is reported.
  const auto writeMetrics = [&] {
    if (metricsFile.empty()) return;
    const std::string err = tmv::replaceFile(metricsFile, fruweb::metricsText(hub, feed, web), 0644,
                                             tmv::Durability::VOLATILE);
    if (!err.empty() && !metricsFailed)
      std::fprintf(stderr, "fruweb: %s (the metrics file is not updated)\n", err.c_str());
    if (err.empty() && metricsFailed)
      std::fprintf(stderr, "fruweb: metrics file %s written again\n", metricsFile.c_str());
    metricsFailed = !err.empty();
  };
  // 0.1 s, the least the option accepts, becomes 100 ms, so the wait is never zero and the loop
  // cannot spin.
  const auto interval = std::chrono::milliseconds(static_cast<long>(metricsIntervalS * 1000));
  // The feed's calls to a stalled vexad are abandoned if they keep the stop waiting.
  tmv::door::StopEndsCalls stopping(stop);
  int sig = 0;
  for (;;) {
    writeMetrics();
    // Without a metrics file there is nothing to wake for, and the wait has no time limit. With
    // one, a result of 0 means that the interval passed without a signal, and the file is written
    // again.
    sig = metricsFile.empty() ? stopping.wait() : stopping.wait(interval);
    if (sig != 0) break;
  }
  // One last write while the server and the feed still run, so the file holds their counts up to
  // the stop rather than those of the last interval.
  writeMetrics();
  tmv::notifyServiceManager("STOPPING=1");
  std::fprintf(stderr, "fruweb: signal %d, stopping\n", sig);
  // Stopped in the reverse order of their start: the server goes while the feed it was given is
  // still running.
  web.stop();
  feed.stop();
  return 0;
}
