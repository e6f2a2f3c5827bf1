// fruexport: publishes this machine's FRU events and a retained summary of its units to
// an MQTT broker (the fleet view). Parses options, then runs the exporter
// (platform/export/exporter.h) until SIGTERM or SIGINT.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DoorStop.h"
#include "Notify.h"
#include "StateDir.h"
#include "StopSignals.h"
#include "doornames.h"
#include "exporter.h"
#include "vexadsource.h"

namespace {

std::string hostName() {
  // One byte more than is offered to gethostname, and zeroed, so the name is terminated even where
  // the call cuts it short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Settles every option before the exporter is built: a bad combination ends with one line on
// stderr and exit code 1. The order matters, since later steps use earlier results: the parsed
// broker address for the TLS check, the machine name for the state and metrics file names.
int main(int argc, char** argv) {
  fruexport::ExporterOptions o;
  std::string broker = "localhost:1883";
  std::string runDir;
  int timeoutMs = 0;
  CLI::App app{
      "fruexport: publish this machine's FRU events and a summary of its units to an MQTT "
      "broker"};
  app.set_version_flag("--version", std::string("fruexport ") + TMV_VERSION);
  app.add_option("--broker", broker,
                 "the broker: HOST[:PORT] (port 1883 by default), [IPV6]:PORT, or the path of "
                 "a Unix socket")
      ->capture_default_str();
  std::string passwordFile;
  app.add_flag("--broker-tls", o.tls.enabled,
               "speak TLS to the broker, checking its certificate against the system's "
               "certificates and its host name");
  app.add_option("--broker-ca", o.tls.caFile,
                 "check the broker's certificate against this CA file (PEM; implies "
                 "--broker-tls)");
  app.add_option("--broker-cert", o.tls.certFile,
                 "send this client certificate (PEM) to the broker (with --broker-key)");
  app.add_option("--broker-key", o.tls.keyFile, "the client certificate's private key (PEM)");
  app.add_option("--broker-user", o.username, "log in to the broker as this user");
  app.add_option("--broker-password-file", passwordFile,
                 "the broker password: the first line of this file, which only its owner "
                 "may read (default with --broker-user: $CREDENTIALS_DIRECTORY/broker-password "
                 "when systemd passes that credential)");
  app.add_option("--machine", o.machine,
                 "this machine's name in the topics (default: the host name)");
  app.add_option("--topic-prefix", o.topicPrefix, "the first levels of every topic")
      ->capture_default_str();
  app.add_option("--state-file", o.statePath,
                 "where the last acknowledged position is kept (default: "
                 "$STATE_DIRECTORY, /var/lib/tmv for root, else ~/.local/state/tmv, "
                 "/fruexport-MACHINE.state)");
  // The environment variable counts when the option is not given; the command line wins over it.
  app.add_option("--run-dir", runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_option("--client-id", o.clientId, "the MQTT client id (default fruexport-MACHINE)");
  app.add_option("--window", o.window, "publications in flight at most")
      ->check(CLI::Range(1u, fruexport::MAX_WINDOW))
      ->capture_default_str();
  app.add_option("--summary-interval-ms", o.summaryIntervalMs,
                 "shortest time between two summaries while events stream")
      ->check(CLI::Range(0, 3600 * 1000))
      ->capture_default_str();
  app.add_option("--keepalive", o.keepaliveSeconds, "MQTT keep-alive in seconds")
      ->check(CLI::Range(5, 3600))
      ->capture_default_str();
  std::string metricsDir;
  double metricsIntervalS = 15;
  app.add_option("--metrics-dir", metricsDir,
                 "directory where fruexport-MACHINE.prom (Prometheus text format) is replaced "
                 "periodically, for a textfile collector");
  app.add_option("--metrics-interval", metricsIntervalS,
                 "seconds between two writes of the metrics file")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  app.add_option("--timeout-ms", timeoutMs, "door call timeout in milliseconds (0: default)")
      ->check(CLI::Range(0, 3600 * 1000));
  // Returns from main by itself for --help, --version and parse errors, with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // Returns the exit code, so that a check can report and leave main in one statement.
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "fruexport: %s\n", what.c_str());
    return 1;
  };
  std::string error;
  if (fruexport::parseBrokerAddress(broker, o.broker, error) != 0) return fail(error);
  if (!o.tls.caFile.empty()) o.tls.enabled = true;
  // True when exactly one of the two is given; both or neither pass.
  if (o.tls.certFile.empty() != o.tls.keyFile.empty())
    return fail("--broker-cert and --broker-key go together");
  if (!o.tls.certFile.empty()) o.tls.enabled = true;
  // Comes after the CA file and the client certificate have switched TLS on, so that those options
  // are refused with a Unix socket too, not just --broker-tls.
  if (o.tls.enabled && o.broker.unixSocket())
    return fail("TLS needs a broker at HOST:PORT, not the Unix socket " + o.broker.host);
  // The credential is looked up when a user is named without a password file. If the variable is
  // unset or not an absolute path, or the file does not exist, passwordFile stays empty and the
  // login goes on without a password; a file that exists but cannot be read is an error below.
  if (passwordFile.empty() && !o.username.empty()) {
    if (const char* c = std::getenv("CREDENTIALS_DIRECTORY"); c != nullptr && *c == '/') {
      const std::string candidate = std::string(c) + "/broker-password";
      if (::access(candidate.c_str(), F_OK) == 0) passwordFile = candidate;
    }
  }
  if (!passwordFile.empty()) {
    if (o.username.empty()) return fail("--broker-password-file needs --broker-user");
    if (fruexport::readPasswordFile(passwordFile, o.password, error) != 0) return fail(error);
  }
  // Both branches apply the same check; they differ in the message, as a host name the user did
  // not type needs the hint about --machine. The name must be settled here because it becomes part
  // of the file names below.
  if (o.machine.empty()) {
    o.machine = hostName();
    if (std::string why = fruexport::checkMachineName(o.machine); !why.empty())
      return fail("the host name cannot name this machine (" + why + "): give --machine NAME");
  } else if (std::string why = fruexport::checkMachineName(o.machine); !why.empty()) {
    return fail(why);
  }
  if (std::string why = fruexport::checkTopicPrefix(o.topicPrefix); !why.empty()) return fail(why);
  // With machine "rack1" and folder /var/lib/tmv this gives /var/lib/tmv/fruexport-rack1.state.
  // The folder is created for the default alone; a path given with --state-file is taken as it is.
  if (o.statePath.empty()) {
    const std::string dir = tmv::defaultStateDir();
    if (dir.empty()) return fail("no folder for the state file: give --state-file PATH");
    if (std::string why = tmv::makeDirs(dir); !why.empty()) return fail(why);
    o.statePath = dir + "/fruexport-" + o.machine + ".state";
  }
  // Set before the source below is constructed, which is given an empty door path. Without the
  // option the run directory is left untouched.
  if (!runDir.empty()) tmv::setRunDir(runDir);
  if (!metricsDir.empty()) {
    // stat follows symbolic links, so a link to a directory is accepted. The directory has to
    // exist already; it is not created here.
    struct stat st;
    if (::stat(metricsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("the metrics directory " + metricsDir + " is not a directory");
    o.metricsPath = metricsDir + "/fruexport-" + o.machine + ".prom";
    // Fractions of a millisecond are cut off: 0.1 s becomes 100 ms, 1.2345 s becomes 1234 ms. The
    // range check on the option keeps the result at 100 ms or more.
    o.metricsInterval = std::chrono::milliseconds(static_cast<long>(metricsIntervalS * 1000));
  }

  // Before any thread exists, so that every thread has the stop signals blocked. The
  // exporter's loop asks once a turn; each of its waits is bounded.
  tmv::StopSignals stop;

  // Declared before the exporter that is handed it, so it is destroyed after the exporter.
  fruexport::VexadSource source("", timeoutMs);
  // Messages go to stderr and also to the service manager as its status line.
  fruexport::Exporter exporter(o, source, [](const std::string& msg) {
    std::fprintf(stderr, "fruexport: %s\n", msg.c_str());
    tmv::notifyServiceManager("STATUS=" + msg);
  });
  // A failed start leaves before READY=1 is sent, so the service manager does not take the process
  // for a running service.
  if (exporter.start() != 0) return 1;
  // The temporary string behind " as USER" lives until the whole fprintf call has ended, so its
  // c_str() stays valid while it is printed.
  std::fprintf(stderr, "fruexport: machine %s, broker %s%s%s, state file %s\n", o.machine.c_str(),
               o.broker.text().c_str(), o.tls.enabled ? " (TLS)" : "",
               o.username.empty() ? "" : (" as " + o.username).c_str(), o.statePath.c_str());
  tmv::notifyServiceManager("READY=1");
  int rc = 0;
  {
    // Confined to this block so that it covers the run and is gone before the closing messages.
    // The lambda refers to it, and run returns before it is destroyed.
    tmv::door::StopEndsCalls stopping(stop);
    rc = exporter.run([&stopping] { return stopping.received() != 0; });
  }
  tmv::notifyServiceManager("STOPPING=1");
  std::fprintf(stderr, "fruexport: stopped\n");
  // Folds any nonzero result of the run into exit code 1.
  return rc == 0 ? 0 : 1;
}
