// The --metrics-dir writer of a daemon: a thread that replaces one Prometheus text file
// (for node_exporter's textfile collector) every interval, with what the daemon's
// metrics say at that moment. A scrape reads the old file or the new one, never a mix:
// each write goes to a temporary file renamed over the old one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Mutex.h"
#include "metrics.h"

namespace tmv::metrics {

// Thread-safe: start and stop from one thread; the writer runs on its own. `produce` and
// `report` are called on the writer's thread only.
class PromFileWriter {
 public:
  using Produce = std::function<Registry()>;
  // Receives the message when a write fails (once, until a write succeeds again) and
  // when writing works again.
  using Report = std::function<void(const std::string&)>;

  PromFileWriter() = default;
  ~PromFileWriter() { stop(); }
  PromFileWriter(const PromFileWriter&) = delete;
  PromFileWriter& operator=(const PromFileWriter&) = delete;

  // Writes `path` at once, then every `interval` until stop(). REQUIRES: not started.
  void start(std::string path, std::chrono::duration<double> interval, Produce produce,
             Report report) EXCLUDES(mu_);
  // Ends the writer; the file stays as last written. Idempotent.
  void stop() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);
  void writeOnce();

  // Constant while the thread runs.
  std::string path_;
  std::chrono::duration<double> interval_{15};
  Produce produce_;
  Report report_;
  std::thread thread_;
  bool failed_ = false;  // the writer's thread only: the last write failed (reported once)

  // Guards the stop flag between stop() and the writer's wait.
  Mutex mu_;
  CondVar wake_;  // stop() was called
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace tmv::metrics
