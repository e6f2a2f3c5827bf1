// fruweb: a live picture of the chassis in the browser, read-only, fed by vexad's client
// door. Parses options, serves until SIGTERM or SIGINT. docs/fruweb.md.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <thread>

#include "doornames.h"
#include "feed.h"
#include "hub.h"
#include "server.h"

namespace {

// Compares text only, without resolving names; the result decides just whether the notice about
// other hosts is printed.
bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runDir;
  fruweb::ServerOptions server;
  fruweb::HubLimits limits;
  fruweb::FeedOptions feedOptions;
  // The option counts in KiB while the limit is in bytes: the default 512 * 1024 shows as 512, and
  // the parsed value is multiplied back after CLI11_PARSE.
  std::size_t bufferKiB = limits.clientBufferBytes / 1024;
  CLI::App app{"fruweb: a live, read-only picture of the chassis for the browser"};
  app.add_option("--run-dir", runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_option("--listen", server.host, "address to listen on (loopback by default)")
      ->capture_default_str();
  app.add_option("--port", server.port, "TCP port; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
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
  app.add_option("--sweep-ms", feedOptions.sweepMs,
                 "how often unit states are compared with the tree (power-offs post no event)")
      ->capture_default_str()
      ->check(CLI::Range(50, 10000));
  CLI11_PARSE(app, argc, argv);
  limits.clientBufferBytes = bufferKiB * 1024;
  // The server's pool gets this many threads plus spareThreads, so a full set of streams still
  // leaves workers for other requests.
  server.maxStreams = limits.maxClients;

  if (!runDir.empty()) tmv::setRunDir(runDir);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread is started, because new threads inherit the mask. Otherwise a signal
  // could take its default action in one of them and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fruweb::Hub hub(limits);
  fruweb::Feed feed(feedOptions, hub);
  fruweb::WebServer web(server, hub, feed);
  std::string error;
  // Binding comes before the threads start, so a failure can return with nothing to join.
  if (!web.bind(error)) {
    std::fprintf(stderr, "fruweb: %s\n", error.c_str());
    return 1;
  }
  feed.start();
  std::thread serving([&web] { web.serve(); });
  std::fprintf(stderr, "fruweb: serving %s (read-only) for vexad at %s\n", web.url().c_str(),
               VEXAD_DOOR);
  if (!isLoopback(server.host))
    std::fprintf(stderr, "fruweb: %s is reachable from other hosts\n", server.host.c_str());
  std::fflush(stderr);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  std::fprintf(stderr, "fruweb: signal %d, stopping\n", sig);
  // Closing the hub ends waiting streams, so serve() can return. The feed stops last because
  // request handlers may read it until serving has ended.
  web.stop();
  serving.join();
  feed.stop();
  return 0;
}
