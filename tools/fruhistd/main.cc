// fruhistd: keeps the history of vexad's event stream in an SQLite database
// (platform/history). Parses options, opens the database, then runs the writer
// (histwriter.h) until SIGTERM or SIGINT.
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "DoorStop.h"
#include "Notify.h"
#include "StateDir.h"
#include "StopSignals.h"
#include "doornames.h"
#include "histpath.h"
#include "histstore.h"
#include "histtime.h"
#include "histwriter.h"
#include "vexadstream.h"

int main(int argc, char** argv) {
  std::string dbPath, runDir, maxAge = "90d", maxSize = "128M";
  int timeoutMs = 0;
  CLI::App app{"fruhistd: keep the history of vexad's event stream in an SQLite database"};
  app.set_version_flag("--version", std::string("fruhistd ") + TMV_VERSION);
  app.add_option("--db", dbPath,
                 "the database (default: $STATE_DIRECTORY/history.db under systemd, else "
                 "RUN_DIR/history.db when a run directory is given, else "
                 "/var/lib/tmv/history.db)");
  app.add_option("--run-dir", runDir, "directory of the door files (default /var/run/tmv)")
      ->envname("TMV_RUN_DIR");
  app.add_option("--max-age", maxAge,
                 "elements older than this go: a duration such as 90d, 12h, 30min")
      ->capture_default_str();
  app.add_option("--max-size", maxSize,
                 "the oldest elements go when the database passes this: 128M, 1G, 512K")
      ->capture_default_str();
  app.add_option("--timeout-ms", timeoutMs, "door call timeout in milliseconds (0: default)")
      ->check(CLI::Range(0, 3600 * 1000));
  CLI11_PARSE(app, argc, argv);

  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "fruhistd: %s\n", what.c_str());
    return 1;
  };
  tmv::history::Limits limits;
  const auto age = tmv::history::parseDuration(maxAge);
  if (!age || *age < tmv::history::MIN_MAX_AGE_US)
    return fail("--max-age '" + maxAge + "' is not a duration of at least 1s (90d, 12h, 30min)");
  limits.maxAgeUs = *age;
  const auto size = tmv::history::parseSize(maxSize);
  if (!size || *size < tmv::history::MIN_MAX_BYTES)
    return fail("--max-size '" + maxSize + "' is not a size of at least 256K (128M, 1G)");
  limits.maxBytes = *size;
  if (!runDir.empty()) tmv::setRunDir(runDir);
  // Whatever umask it was started with, the history is for the writer's user to write and
  // its group (the readers' under the unit) to read, and for nobody else: SQLite gives the
  // -wal and -shm files the mode of the database, which this makes 0640 at most.
  ::umask(::umask(0) | 027);
  if (dbPath.empty()) dbPath = tmv::history::defaultWriterPath(runDir);
  if (std::string why = tmv::makeParentDirs(dbPath); !why.empty()) return fail(why);

  // Before any thread exists, so that every thread has the stop signals blocked. The
  // writer's loop asks once a step; each of its waits is bounded.
  tmv::StopSignals stop;

  std::unique_ptr<tmv::history::HistoryStore> store;
  std::string error;
  if (tmv::history::HistoryStore::open(dbPath, limits, store, error) != 0) return fail(error);
  tmv::history::VexadStream source("", timeoutMs);
  tmv::history::HistoryWriter writer(*store, source, [](const std::string& msg) {
    std::fprintf(stderr, "fruhistd: %s\n", msg.c_str());
    tmv::notifyServiceManager("STATUS=" + msg);
  });
  const auto& last = store->last();
  std::fprintf(
      stderr, "fruhistd: writing %s (%s), keeping %s and at most %s\n", dbPath.c_str(),
      last
          ? ("resuming after event " + std::to_string(last->seq) + " of boot " + last->boot).c_str()
          : "from vexad's first event",
      maxAge.c_str(), maxSize.c_str());
  tmv::notifyServiceManager("READY=1");
  {
    tmv::door::StopEndsCalls stopping(stop);
    writer.run([&stopping] { return stopping.received() != 0; });
  }
  tmv::notifyServiceManager("STOPPING=1");
  std::fprintf(stderr, "fruhistd: stopped (%llu elements and %llu gap records stored)\n",
               static_cast<unsigned long long>(writer.stats().stored),
               static_cast<unsigned long long>(writer.stats().gaps));
  return 0;
}
