// A real Mosquitto broker for the tests: its own configuration file, a Unix socket and a
// persistence file in a temporary folder, started and stopped (and restarted, keeping
// its persisted messages and sessions) by the test. Plus a subscriber that records what
// it receives. Never a network address: the broker listens on its socket only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempDir.h"
#include "e2e_harness.h"

struct mosquitto;
struct mosquitto_message;

namespace exporttest {

// The broker binary found at configure time ("" when there is none).
std::string brokerPath();

// Not thread-safe: the test's thread drives it.
class Broker {
 public:
  // `extraListeners`: more "listener ..." blocks, each with its own settings (the Unix
  // socket listener then keeps anonymous access for the tests' subscribers).
  explicit Broker(const std::string& extraListeners = "");
  ~Broker();
  // Starts mosquitto and waits until its socket accepts connections.
  bool start(std::string& error);
  // SIGTERM and a wait for a clean exit; the broker saves its persistence file first.
  bool stop(std::string& error);
  // SIGSTOP / SIGCONT: the connections stay open but nothing is answered.
  void freeze();
  void thaw();
  const std::string& socketPath() const { return socket_; }
  const std::string& dir() const { return dir_.path(); }
  std::string logTail() const { return process_.logTail(); }

 private:
  tmvtest::TempDir dir_;
  std::string socket_;
  std::string config_;
  e2e::Process process_;
  int starts_ = 0;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  nlohmann::json parsed;  // null when the payload is not JSON
  const nlohmann::json& json() const { return parsed; }
};

// A persistent-session QoS 1 subscriber on libmosquitto's own network thread, which
// reconnects by itself after a broker restart. Thread-safe: the network thread records,
// the test's thread reads and waits.
class Subscriber {
 public:
  // `id` names the session the broker keeps across restarts.
  Subscriber(std::string socketPath, std::string id, std::vector<std::string> filters);
  ~Subscriber();
  bool start(std::string& error);  // connects and waits until subscribed
  void stop();

  std::vector<Message> messages() const;
  // Distinct events of `boot` seen on `topic` (counted as messages arrive, so that waiting
  // on them costs nothing per message).
  std::size_t distinctEvents(const std::string& topic, const std::string& boot) const;
  bool waitForEvents(const std::string& topic, const std::string& boot, std::size_t n,
                     std::chrono::milliseconds limit = e2e::WAIT_LIMIT) const;
  // Waits (bounded by e2e::WAIT_LIMIT, or `limit`) until `done(messages)` is true.
  bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
               std::chrono::milliseconds limit = e2e::WAIT_LIMIT) const;

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m);

  std::string socket_;
  std::string id_;
  std::vector<std::string> filters_;
  mosquitto* mosq_ = nullptr;
  bool running_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;  // guarded by mutex_
  // (topic, boot) -> seqs; guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> distinct_;
  int subscribed_ = 0;  // guarded by mutex_
};

// The events of one machine as a subscriber saw them: each (boot, seq) once, in the
// order first seen; duplicates counted; out-of-order first sightings counted.
struct MachineEvents {
  std::vector<nlohmann::json> events;
  std::size_t duplicates = 0;
  std::size_t outOfOrder = 0;
  std::size_t notices = 0;
};
MachineEvents eventsOf(const std::vector<Message>& messages, const std::string& topic);

// The last retained-or-live message on `topic`, parsed; null when none.
nlohmann::json lastOn(const std::vector<Message>& messages, const std::string& topic);

}  // namespace exporttest
