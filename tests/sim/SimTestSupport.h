// Test support shared by the proxy and simulator tests: a temporary run directory that
// the door-name globals point at, the simulator started in one, and a recording stand-in
// for the plug-in's door.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Machine.h"
#include "Simulator.h"
#include "TMVComponent.h"
#include "TempDir.h"
#include "door.h"
#include "doornames.h"

namespace simtest {

// A fresh directory (tmvtest::TempDir) that the door-name globals point at for the scope;
// the previous run directory is restored on destruction.
class TempRunDir {
 public:
  TempRunDir() : previous_(tmv::runDir()) { tmv::setRunDir(dir_.path()); }
  ~TempRunDir() { tmv::setRunDir(previous_); }
  const std::string& path() const { return dir_.path(); }

 private:
  std::string previous_;
  tmvtest::TempDir dir_{"platsim"};
};

// The simulator on the default machine, serving its doors in a fresh run directory for
// each test.
class RunningSimulator : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim.start(), 0); }

  // In this order: the run directory first, so that the doors are created in it.
  TempRunDir run;
  platsim::Simulator sim{platsim::defaultMachine()};
};

// Sets an environment variable for the scope (the door timeout, for instance).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Stands in for the plug-in's door: records every call (method and component) and
// answers `status`. An optional hook runs inside the dispatch before the reply, as the
// real plug-in calls back into the platform daemons while it handles an event.
class RecordingPlugin : public DoorService {
 public:
  struct Call {
    unsigned method;
    TMVComponent component;
  };

  RecordingPlugin() : DoorService(true) {}

  void methodDispatch() override {
    const unsigned method = getMethodID();
    TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
    (void)getParam(c);
    int hookStatus = 0;
    if (hook) hookStatus = hook(c);
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({method, c});
    }
    cv_.notify_all();
    setReturn(hookStatus != 0 ? hookStatus : status);
    doorReturn();
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  int status = 0;                                // set before serving
  std::function<int(const TMVComponent&)> hook;  // set before serving

 private:
  mutable std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace simtest
