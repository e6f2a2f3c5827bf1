/*
 * Runs a thread that writes the metrics file, then sleeps until the interval ends or stop() wakes
 * it.
 */
#include "promfile.h"

#include "AtomicFile.h"

namespace tmv::metrics {

void PromFileWriter::start(std::string path, std::chrono::duration<double> interval,
                           Produce produce, Report report) {
  path_ = std::move(path);
  interval_ = interval;
  produce_ = std::move(produce);
  report_ = std::move(report);
  failed_ = false;
  {
    MutexLock l(mu_);
    stop_ = false;
  }
  // The thread starts last, since it reads the fields set above without a lock.
  thread_ = std::thread([this] { loop(); });
}

void PromFileWriter::stop() {
  // Covers a writer never started or already stopped.
  if (!thread_.joinable()) return;
  {
    MutexLock l(mu_);
    stop_ = true;
  }
  wake_.notifyAll();
  thread_.join();
}

void PromFileWriter::loop() {
  for (;;) {
    {
      MutexLock l(mu_);
      if (stop_) return;
    }
    writeOnce();
    MutexLock l(mu_);
    // Counted from the end of the write, and fixed before the wait so that a stray wakeup does not
    // extend it.
    const auto deadline =
        CondVar::Clock::now() + std::chrono::duration_cast<CondVar::Clock::duration>(interval_);
    while (!stop_ && wake_.waitUntil(mu_, deadline)) {
    }
  }
}

void PromFileWriter::writeOnce() {
  // Durability does not matter for figures that are written again in a few seconds.
  const std::string err =
      replaceFile(path_, produce_().prometheusText(), 0644, Durability::VOLATILE);
  // Only changes are reported: two failures and then a success give two messages.
  if (!err.empty() && !failed_) report_(err + " (the metrics file is not updated)");
  if (err.empty() && failed_) report_("metrics file " + path_ + " written again");
  failed_ = !err.empty();
}

}  // namespace tmv::metrics
