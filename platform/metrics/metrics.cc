/*
 * Collects samples into named families and writes them as Prometheus text or as JSON, which can be
 * read back. The counter, gauge and histogram calls each build a Sample and hand it to family(),
 * which finds or creates its family; both writers then walk the families in order of first use.
 * Histogram buckets stay non-cumulative in memory and in JSON, and are summed up only in the text.
 */
#include "metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tmv::metrics {
namespace {

// Whole numbers below 1e15 print without exponent or fraction, so 3 gives "3". Others get 17
// significant digits, enough to read back the same double: 0.1 gives 0.10000000000000001. Infinity
// and NaN are handled first because printf spells them differently from the exposition format.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Works in one pass, so the backslashes it adds are not escaped again.
std::string escapeLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Help text is not quoted in the output, so double quotes stay as they are.
std::string escapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Labels come out in the map's key order with the extra one last, as in {door="a",le="0.5"}. With
// no labels the result is empty, without braces.
std::string labelText(const Labels& labels, const std::string& extraName = "",
                      const std::string& extraValue = "") {
  std::string out;
  for (const auto& [k, v] : labels)
    out += (out.empty() ? "" : ",") + k + "=\"" + escapeLabel(v) + "\"";
  if (!extraName.empty())
    out += (out.empty() ? "" : ",") + extraName + "=\"" + escapeLabel(extraValue) + "\"";
  return out.empty() ? "" : "{" + out + "}";
}

// The colon must follow the name directly, so a longer field name with the same beginning does not
// match. Reading stops at the first non-digit, which drops a unit such as "kB". A missing file or
// field gives 0.
std::uint64_t statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) != 0 || line.size() <= n || line[n] != ':') continue;
    std::istringstream s(line.substr(n + 1));
    std::uint64_t v = 0;
    s >> v;
    return v;
  }
  return 0;
}

}  // namespace

const char* typeName(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

// For a known name, `help` and `type` are ignored and the first ones stay. The reference points
// into the vector, so adding another family may invalidate it; use it before the next such call.
Family& Registry::family(const std::string& name, const std::string& help, Type type) {
  for (Family& f : families_)
    if (f.name == name) return f;
  families_.push_back({name, help, type, {}});
  return families_.back();
}

void Registry::counter(const std::string& name, const std::string& help, double value,
                       Labels labels) {
  Sample s;
  s.labels = std::move(labels);
  s.value = value;
  family(name, help, Type::Counter).samples.push_back(std::move(s));
}

void Registry::gauge(const std::string& name, const std::string& help, double value,
                     Labels labels) {
  Sample s;
  s.labels = std::move(labels);
  s.value = value;
  family(name, help, Type::Gauge).samples.push_back(std::move(s));
}

void Registry::histogram(const std::string& name, const std::string& help,
                         std::vector<double> bounds, std::vector<std::uint64_t> buckets, double sum,
                         Labels labels) {
  Sample s;
  s.labels = std::move(labels);
  s.bounds = std::move(bounds);
  s.buckets = std::move(buckets);
  // Pads with zeros or cuts, so that two bounds always go with three buckets; the text writer
  // takes the last one as +Inf.
  s.buckets.resize(s.bounds.size() + 1, 0);
  s.sum = sum;
  family(name, help, Type::Histogram).samples.push_back(std::move(s));
}

std::string Registry::prometheusText() const {
  std::string out;
  for (const Family& f : families_) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + escapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + " " + typeName(f.type) + "\n";
    for (const Sample& s : f.samples) {
      if (f.type != Type::Histogram) {
        out += f.name + labelText(s.labels) + " " + number(s.value) + "\n";
        continue;
      }
      // With bounds 1 and 5 and buckets 2, 3 and 1, the lines read le="1" 2, le="5" 5 and
      // le="+Inf" 6, and _count repeats the 6.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < s.buckets.size(); ++i) {
        cumulative += s.buckets[i];
        const std::string le = i < s.bounds.size() ? number(s.bounds[i]) : "+Inf";
        out += f.name + "_bucket" + labelText(s.labels, "le", le) + " " +
               number(static_cast<double>(cumulative)) + "\n";
      }
      out += f.name + "_sum" + labelText(s.labels) + " " + number(s.sum) + "\n";
      out += f.name + "_count" + labelText(s.labels) + " " +
             number(static_cast<double>(cumulative)) + "\n";
    }
  }
  return out;
}

nlohmann::json Registry::toJson() const {
  nlohmann::json fams = nlohmann::json::array();
  for (const Family& f : families_) {
    nlohmann::json jf = {{"name", f.name}, {"help", f.help}, {"type", typeName(f.type)}};
    nlohmann::json samples = nlohmann::json::array();
    for (const Sample& s : f.samples) {
      nlohmann::json js = {{"labels", s.labels}};
      if (f.type == Type::Histogram) {
        js["bounds"] = s.bounds;
        js["buckets"] = s.buckets;
        js["sum"] = s.sum;
      } else {
        js["value"] = s.value;
      }
      samples.push_back(std::move(js));
    }
    jf["samples"] = std::move(samples);
    fams.push_back(std::move(jf));
  }
  return {{"families", std::move(fams)}};
}

bool Registry::fromJson(const nlohmann::json& j, Registry& out, std::string& error) {
  Registry r;
  // The key is checked first because operator[] on a const json must not be given a missing key.
  if (!j.is_object() || !j.contains("families") || !j["families"].is_array()) {
    error = "not a metrics document (no \"families\" array)";
    return false;
  }
  try {
    for (const auto& jf : j["families"]) {
      const std::string type = jf.at("type").get<std::string>();
      // Any other type name, "untyped" included, is read as a gauge.
      Type t = type == "counter"     ? Type::Counter
               : type == "histogram" ? Type::Histogram
                                     : Type::Gauge;
      Family& f = r.family(jf.at("name").get<std::string>(), jf.at("help").get<std::string>(), t);
      for (const auto& js : jf.at("samples")) {
        Sample s;
        s.labels = js.at("labels").get<Labels>();
        if (t == Type::Histogram) {
          s.bounds = js.at("bounds").get<std::vector<double>>();
          s.buckets = js.at("buckets").get<std::vector<std::uint64_t>>();
          s.sum = js.at("sum").get<double>();
          // The document may hold any number of buckets, so the size rule of histogram() is
          // applied here too.
          s.buckets.resize(s.bounds.size() + 1, 0);
        } else {
          s.value = js.at("value").get<double>();
        }
        f.samples.push_back(std::move(s));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    error = std::string("malformed metrics document: ") + e.what();
    return false;
  }
  // Filled only after the whole document has parsed, so a failure leaves `out` as it was.
  out = std::move(r);
  return true;
}

// A field of 5120 gives 5242880, and an unknown one stays 0.
std::uint64_t residentBytes() {
  return statusField("VmRSS") * 1024;  // the field is in kB
}

std::uint64_t threadCount() {
  return statusField("Threads");
}

}  // namespace tmv::metrics
