// The fleet benchmark's subscriber (bench/fleet.py): one persistent QoS 1 session (clean
// session off, so a broker restart loses nothing queued for it) on every machine's events.
// It checks each machine's sequence for gaps and duplicates and measures each event's delay
// from its post in vexad (the event's "time") to its arrival here. Driven by lines on
// standard input: "phase NAME" starts counting delays under NAME; "report" prints one JSON
// line with everything so far; end of input stops it.
//   fleet_subscriber SOCKET_PATH TOPIC CLIENT_ID
// A subscriber in C++ rather than a script, so that it keeps up with the fleet it measures.
#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rfc3339.h"

namespace {

struct Machine {
  std::map<std::string, std::set<std::uint64_t>> seen;  // boot -> seqs seen
  std::uint64_t last = 0;                               // highest seq of any boot
  std::uint64_t duplicates = 0;
  std::uint64_t notices = 0;
};

// Everything below is written by libmosquitto's thread and read by main's.
std::mutex mu;
std::map<std::string, Machine> machines;
std::map<std::string, std::vector<double>> delays;  // phase -> seconds
std::map<std::string, std::uint64_t> arrivals;      // phase -> first sightings
std::string phase = "start";
bool subscribed = false;
std::uint64_t connects = 0;
std::string topic;

double now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The text of string field `key` in a flat search of `p` ("" when absent).
std::string field(const std::string& p, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  std::size_t at = p.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  while (at < p.size() && p[at] == ' ') ++at;
  if (at < p.size() && p[at] == '"') {
    const std::size_t end = p.find('"', at + 1);
    return end == std::string::npos ? "" : p.substr(at + 1, end - at - 1);
  }
  std::size_t end = at;
  while (end < p.size() && p[end] >= '0' && p[end] <= '9') ++end;
  return p.substr(at, end - at);
}

// An event's "time" as seconds since the epoch, or -1.
double rfc3339(const std::string& t) {
  const auto us = tmv::parseRfc3339(t);
  return us ? static_cast<double>(*us) * 1e-6 : -1;
}

void onConnect(mosquitto* m, void*, int rc) {
  if (rc != 0) return;
  {
    std::lock_guard<std::mutex> l(mu);
    ++connects;
  }
  mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
}

void onSubscribe(mosquitto*, void*, int, int, const int*) {
  std::lock_guard<std::mutex> l(mu);
  subscribed = true;
}

void onMessage(mosquitto*, void*, const mosquitto_message* msg) {
  const double arrived = now();
  const std::string p(static_cast<const char*>(msg->payload),
                      static_cast<std::size_t>(msg->payloadlen));
  const std::string name = field(p, "machine"), boot = field(p, "boot"), seq = field(p, "seq");
  if (name.empty() || seq.empty()) return;
  const std::uint64_t s = std::stoull(seq);
  std::lock_guard<std::mutex> l(mu);
  Machine& m = machines[name];
  if (p.find("\"notice\"") != std::string::npos) ++m.notices;
  if (!m.seen[boot].insert(s).second) {
    ++m.duplicates;
    return;
  }
  m.last = std::max(m.last, s);
  ++arrivals[phase];
  const double posted = rfc3339(field(p, "time"));
  if (posted > 0) delays[phase].push_back(arrived - posted);
}

void report() {
  nlohmann::json j;
  std::map<std::string, std::vector<double>> d;
  {
    std::lock_guard<std::mutex> l(mu);
    j["subscribed"] = subscribed;
    j["connects"] = connects;
    for (auto& [name, m] : machines) {
      std::uint64_t lost = 0, got = 0;
      for (auto& [boot, s] : m.seen) {
        // Every seq from the first seen to the last must have come: the benchmark's
        // subscriber is there before the machine's first event.
        lost += *s.rbegin() - *s.begin() + 1 - s.size();
        got += s.size();
      }
      j["machines"][name] = {{"last", m.last},       {"events", got},
                             {"lost", lost},         {"duplicates", m.duplicates},
                             {"notices", m.notices}, {"boots", m.seen.size()}};
    }
    for (auto& [ph, n] : arrivals) j["phases"][ph]["events"] = n;
    d = delays;  // sorted below, without holding up the messages
  }
  for (auto& [ph, v] : d) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    j["phases"][ph]["p50"] = at(0.5);
    j["phases"][ph]["p99"] = at(0.99);
    j["phases"][ph]["max"] = v.empty() ? 0 : v.back();
  }
  std::cout << j.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fleet_subscriber SOCKET_PATH TOPIC CLIENT_ID\n");
    return 2;
  }
  topic = argv[2];
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(argv[3], /* clean_session = */ false, nullptr);
  if (m == nullptr) return 1;
  mosquitto_connect_callback_set(m, onConnect);
  mosquitto_subscribe_callback_set(m, onSubscribe);
  mosquitto_message_callback_set(m, onMessage);
  mosquitto_reconnect_delay_set(m, 1, 1, false);  // back within a second of a broker restart
  if (mosquitto_connect(m, argv[1], 0, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != 0) {
    std::fprintf(stderr, "fleet_subscriber: cannot connect to %s\n", argv[1]);
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "report") {
      report();
    } else if (line.rfind("phase ", 0) == 0) {
      std::lock_guard<std::mutex> l(mu);
      phase = line.substr(6);
    }
  }
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}
