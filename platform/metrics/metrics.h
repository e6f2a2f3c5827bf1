// Metrics: counters, gauges and histograms with labels, written in the Prometheus text
// exposition format (what node_exporter's textfile collector and promtool read) and as
// JSON (fructl stats --json, and the daemons' stats door methods).
//
// A Registry is a value: a daemon builds one from its live counters when asked (a
// scrape, a stats call, a .prom file), so nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tmv::metrics {

using Labels = std::map<std::string, std::string>;

enum class Type { Counter, Gauge, Histogram };
const char* typeName(Type type);  // "counter", "gauge", "histogram"

struct Sample {
  Labels labels;
  double value = 0;  // counters and gauges
  // Histograms: upper bounds (ascending, +Inf implied) and the count in each bucket,
  // not cumulative (one more than the bounds: the last counts the rest); sum of values.
  std::vector<double> bounds;
  std::vector<std::uint64_t> buckets;
  double sum = 0;
};

struct Family {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*; counters end in "_total"
  std::string help;
  Type type = Type::Gauge;
  std::vector<Sample> samples;
};

class Registry {
 public:
  // The family `name`, created with `help` and `type` on first use.
  Family& family(const std::string& name, const std::string& help, Type type);
  void counter(const std::string& name, const std::string& help, double value, Labels labels = {});
  void gauge(const std::string& name, const std::string& help, double value, Labels labels = {});
  void histogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                 std::vector<std::uint64_t> buckets, double sum, Labels labels = {});
  const std::vector<Family>& families() const { return families_; }

  // The Prometheus text format (version 0.0.4): HELP, TYPE, then the samples; histograms
  // as cumulative _bucket{le=...}, _sum and _count.
  std::string prometheusText() const;
  nlohmann::json toJson() const;
  // The inverse of toJson; false with `error` set for a document that is not one.
  static bool fromJson(const nlohmann::json& j, Registry& out, std::string& error);

 private:
  std::vector<Family> families_;
};

// This process's resident memory in bytes and its thread count (/proc/self/status); 0
// when unknown.
std::uint64_t residentBytes();
std::uint64_t threadCount();

}  // namespace tmv::metrics
