/*
 * Runs a real Mosquitto process on a Unix socket and records what an MQTT client receives from it.
 * A broker must have started before a subscriber can connect; either can then be stopped on its
 * own, and the broker's files outlive each run because they belong to the object's temporary
 * folder. Messages arrive on libmosquitto's network thread, which stores them under one mutex and
 * wakes the waiting test thread. The free functions at the end work on a copied message list and
 * need no lock.
 */
#include "broker.h"
#include "DoorIo.h"
#include "ReadFile.h"

#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace exporttest {

using tmvtest::readFile;

std::string brokerPath() {
  return TMV_MOSQUITTO;
}

namespace {

// Makes a real connection and drops it at once: the socket's file alone would not prove that a
// process is listening. A path that makeAddress refuses gives false without a connect.
bool socketAccepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len;
  bool ok = tmv::door::io::makeAddress(path, a, len) &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  ::close(fd);
  return ok;
}

std::string userName() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

// The configuration is written once, so every start() reuses the same socket and persistence
// folder. The temporary stream closes at the end of its statement, before any broker can read the
// file.
Broker::Broker(const std::string& extraListeners) : dir_("mqtt") {
  socket_ = dir_ / "broker.sock";
  config_ = dir_ / "mosquitto.conf";
  // A broker started as root drops to the user named here; as anyone else it stays.
  std::ofstream(config_) << (extraListeners.empty() ? "" : "per_listener_settings true\n")
                         << "listener 0 " << socket_ << "\n"
                         << "allow_anonymous true\n"
                         << extraListeners << "\n"
                         << "user " << userName() << "\n"
                         << "persistence_location " << dir_.path() << "/\n"
                         << readFile(TMV_FLEET_BROKER_CONF)  // exactly what the docs ship
                         << "\nlog_dest stderr\n"
                         << "log_type error\nlog_type warning\nlog_type notice\n";
}

Broker::~Broker() {
  // A stopped process does not act on SIGTERM until it is continued, so a frozen broker has to be
  // thawed first.
  thaw();
  process_.terminate();
}

bool Broker::start(std::string& error) {
  if (brokerPath().empty()) {
    error = "no mosquitto broker was found at configure time";
    return false;
  }
  ::unlink(socket_.c_str());
  // Numbers the log, so a restart writes broker-2.log and leaves broker-1.log readable.
  ++starts_;
  if (!process_.start({brokerPath(), "-c", config_},
                      dir_.path() + "/broker-" + std::to_string(starts_) + ".log", error))
    return false;
  // Also ends when the process dies, so a bad configuration fails at once instead of using up the
  // wait.
  if (!e2e::waitFor([&] { return !process_.running() || socketAccepts(socket_); }) ||
      !process_.running()) {
    error = "the broker did not come up\n" + process_.logTail();
    return false;
  }
  return true;
}

bool Broker::stop(std::string& error) {
  int st = process_.terminate();
  // A death by signal fails as well as a nonzero exit. The number reported is the raw wait status:
  // exit code 1 shows as 256.
  if (st < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    error = "the broker did not exit cleanly (wait status " + std::to_string(st) + ")\n" +
            process_.logTail();
    return false;
  }
  return true;
}

void Broker::freeze() {
  // The guard matters: kill() with pid 0 would stop the test's own process group.
  if (process_.pid() > 0) ::kill(process_.pid(), SIGSTOP);
}

void Broker::thaw() {
  if (process_.pid() > 0) ::kill(process_.pid(), SIGCONT);
}

Subscriber::Subscriber(std::string socketPath, std::string id, std::vector<std::string> filters)
    : socket_(std::move(socketPath)), id_(std::move(id)), filters_(std::move(filters)) {
  mosquitto_lib_init();
}

Subscriber::~Subscriber() {
  stop();
}

bool Subscriber::start(std::string& error) {
  // The callbacks get this object as their self pointer, so it must stay at its address until
  // stop() has ended the network thread.
  mosq_ = mosquitto_new(id_.c_str(), /* clean_session = */ false, this);
  if (mosq_ == nullptr) {
    error = "mosquitto_new failed";
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &Subscriber::onConnect);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::onSubscribe);
  mosquitto_message_callback_set(mosq_, &Subscriber::onMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  // Port 0 makes libmosquitto take the host argument as a Unix socket path.
  int rc = mosquitto_connect(mosq_, socket_.c_str(), 0, 60);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("subscriber cannot connect: ") + mosquitto_strerror(rc);
    return false;
  }
  if ((rc = mosquitto_loop_start(mosq_)) != MOSQ_ERR_SUCCESS) {
    error = std::string("subscriber loop: ") + mosquitto_strerror(rc);
    return false;
  }
  // Set before the wait, so that stop() still ends the thread when the acknowledgement never
  // comes.
  running_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, e2e::WAIT_LIMIT, [&] { return subscribed_ > 0; })) {
    error = "the subscriber's subscription was not acknowledged";
    return false;
  }
  return true;
}

void Subscriber::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (mosq_ == nullptr) return;
  if (running_) {
    mosquitto_disconnect(mosq_);
    // Without force this joins the thread, which returns only after the disconnect above.
    // Destroying the client earlier would pull it from under a running callback.
    mosquitto_loop_stop(mosq_, /* force = */ false);
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  running_ = false;
}

std::vector<Message> Subscriber::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::size_t Subscriber::distinctEvents(const std::string& topic, const std::string& boot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = distinct_.find({topic, boot});
  return it == distinct_.end() ? 0 : it->second.size();
}

bool Subscriber::waitForEvents(const std::string& topic, const std::string& boot, std::size_t n,
                               std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = distinct_.find({topic, boot});
    return it != distinct_.end() && it->second.size() >= n;
  });
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         std::chrono::milliseconds limit) const {
  // The predicate runs with the mutex held, so it must use its argument and not call messages() or
  // another locking method, which would deadlock.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

void Subscriber::onConnect(mosquitto* m, void* self, int rc) {
  auto* s = static_cast<Subscriber*>(self);
  if (rc != 0) return;
  // Runs on every successful connection, so the filters are requested again after a reconnect.
  for (const std::string& f : s->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mutex_);
  ++s->subscribed_;
  s->changed_.notify_all();
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(self);
  Message msg;
  msg.topic = m->topic;
  // Copied because libmosquitto frees the message once the callback returns.
  msg.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  msg.retained = m->retain;
  msg.parsed = nlohmann::json::parse(msg.payload, nullptr, /* allow_exceptions = */ false);
  if (msg.parsed.is_discarded()) msg.parsed = nullptr;
  std::lock_guard<std::mutex> lock(s->mutex_);
  const nlohmann::json& j = msg.parsed;
  // Notices and messages without an unsigned seq are stored but not counted, and a redelivered seq
  // leaves the set's size unchanged.
  if (j.is_object() && !j.contains("notice") && j.contains("seq") && j["seq"].is_number_unsigned())
    s->distinct_[{msg.topic, j.value("boot", "")}].insert(j["seq"].get<std::uint64_t>());
  s->messages_.push_back(std::move(msg));
  s->changed_.notify_all();
}

// For one boot, seqs 1, 3, 2, 3 give the events 1, 3, 2 with outOfOrder 1 and duplicates 1.
MachineEvents eventsOf(const std::vector<Message>& messages, const std::string& topic) {
  MachineEvents out;
  std::set<std::pair<std::string, std::uint64_t>> seen;
  std::map<std::string, std::uint64_t> highest;
  for (const Message& m : messages) {
    if (m.topic != topic) continue;
    nlohmann::json j = m.json();
    if (j.is_null()) continue;
    if (!j.is_object() || !j.contains("seq") || !j["seq"].is_number_unsigned()) continue;
    if (j.contains("notice")) {
      ++out.notices;
      continue;
    }
    const std::string boot = j.value("boot", "");
    const std::uint64_t seq = j["seq"].get<std::uint64_t>();
    if (!seen.insert({boot, seq}).second) {
      ++out.duplicates;
      continue;
    }
    if (highest.count(boot) && seq < highest[boot]) ++out.outOfOrder;
    // Keeps the maximum, so each late event counts: 1, 5, 2, 3 gives outOfOrder 2. Boots are
    // tracked apart, as a new boot may begin again at a low seq.
    highest[boot] = std::max(highest[boot], seq);
    out.events.push_back(std::move(j));
  }
  return out;
}

// Null can also mean that the newest message on the topic was not JSON; older ones are not tried.
nlohmann::json lastOn(const std::vector<Message>& messages, const std::string& topic) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->topic == topic) return it->json();
  return nullptr;
}

}  // namespace exporttest
