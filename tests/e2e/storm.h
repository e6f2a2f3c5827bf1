// The hot-plug storm of the end-to-end tests: the four fan trays removed and inserted over
// and over through fructl, each by a thread of its own, until stopped or a number of
// rounds is done. A round whose remove or insert fails is counted (both are tried), so
// that a test can say none failed, or expect failures while vexad is down.
// Not thread-safe: the test's thread starts, stops and reads it.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace e2e {

class FanTrayStorm {
 public:
  explicit FanTrayStorm(const Daemons& d) : d_(d) {}
  ~FanTrayStorm() { stop(); }
  FanTrayStorm(const FanTrayStorm&) = delete;
  FanTrayStorm& operator=(const FanTrayStorm&) = delete;

  // `rounds` remove-and-insert rounds per tray (0: until stopped).
  void start(int rounds = 0) {
    stop_ = false;
    for (int unit = 0; unit < TRAYS; ++unit) {
      threads_.emplace_back([this, unit, rounds] {
        const std::string n = std::to_string(unit);
        for (int i = 0; !stop_ && (rounds == 0 || i < rounds); ++i) {
          bool ok = d_.fructl({"remove", "fantray", n}).exitCode == 0;
          ok = d_.fructl({"insert", "fantray", n}).exitCode == 0 && ok;
          if (!ok) ++failures_;
        }
      });
    }
  }
  // Ends the storm: at once (after the rounds in progress), or (`now` false) once every
  // round asked for is done.
  void stop(bool now = true) {
    if (now) stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Rounds that failed so far.
  int failures() const { return failures_.load(); }

 private:
  static constexpr int TRAYS = 4;  // the default machine's fan trays, 0..3

  const Daemons& d_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
};

}  // namespace e2e
