// Checks of Prometheus text-format output for the tests: promtool (Prometheus's own checker,
// from Debian's prometheus package), the value of one sample line, and the samples read
// as a scraper reads them, with the rules of histogram series checked.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace tmvtest {

// promtool's path; "" when not installed.
inline std::string promtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// Runs `promtool check metrics` on `text` in `dir`; its exit code, and what it said.
inline int promtoolCheck(const TempDir& dir, const std::string& text, std::string& said) {
  dir.write("metrics.prom", text);
  const std::string cmd = promtool() + " check metrics < " + (dir / "metrics.prom") + " > " +
                          (dir / "promtool.out") + " 2>&1";
  const int st = std::system(cmd.c_str());
  std::ifstream in(dir / "promtool.out");
  said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The value of the sample line that starts with `series` ("name{labels}"), or -1.
inline double sampleValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

// One sample line: "name{label="value",...} number", label values unescaped.
struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The sample lines of `text` in order (comments and blank lines skipped); a line that is
// not a sample is returned in `bad`.
inline std::vector<PromSample> parseSamples(const std::string& text,
                                            std::vector<std::string>* bad = nullptr) {
  std::vector<PromSample> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    PromSample s;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') s.name += line[i++];
    bool ok = !s.name.empty();
    if (ok && i < line.size() && line[i] == '{') {
      ++i;
      while (ok && i < line.size() && line[i] != '}') {
        std::string key, value;
        while (i < line.size() && line[i] != '=') key += line[i++];
        ok = i + 1 < line.size() && line[i + 1] == '"' && !key.empty();
        i += 2;
        while (ok && i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        ok = ok && i < line.size() && s.labels.emplace(key, value).second;
        ++i;  // the closing quote
        if (ok && i < line.size() && line[i] == ',') ++i;
      }
      ok = ok && i < line.size();
      ++i;  // the closing brace
    }
    ok = ok && i < line.size() && line[i] == ' ';
    if (ok) {
      const std::string number = line.substr(i + 1);
      char* end = nullptr;
      s.value = number == "+Inf"   ? INFINITY
                : number == "-Inf" ? -INFINITY
                                   : std::strtod(number.c_str(), &end);
      ok = number == "+Inf" || number == "-Inf" ||
           (end != nullptr && *end == '\0' && !number.empty());
    }
    if (ok)
      out.push_back(std::move(s));
    else if (bad != nullptr)
      bad->push_back(line);
  }
  return out;
}

// One histogram series (a family and its labels other than "le") as a scraper rebuilds it.
struct PromHistogram {
  std::vector<std::pair<double, double>> buckets;  // (le, cumulative count), in text order
  double sum = NAN;
  double count = NAN;
};

// The histogram series of family `name` in `text`, by their labels.
inline std::map<std::map<std::string, std::string>, PromHistogram> histograms(
    const std::string& text, const std::string& name) {
  std::map<std::map<std::string, std::string>, PromHistogram> out;
  for (PromSample& s : parseSamples(text)) {
    if (s.name == name + "_bucket") {
      auto le = s.labels.find("le");
      if (le == s.labels.end()) continue;
      const double bound = le->second == "+Inf" ? INFINITY : std::stod(le->second);
      s.labels.erase(le);
      out[s.labels].buckets.emplace_back(bound, s.value);
    } else if (s.name == name + "_sum") {
      out[s.labels].sum = s.value;
    } else if (s.name == name + "_count") {
      out[s.labels].count = s.value;
    }
  }
  return out;
}

// What breaks the text format's rules for every histogram family of `text` (declared by
// "# TYPE name histogram"): buckets in ascending "le" order ending with "+Inf", counts
// cumulative (never decreasing), the "+Inf" bucket equal to "_count", and a "_sum". One
// line per fault; empty when the histograms are sound.
inline std::vector<std::string> histogramFaults(const std::string& text) {
  std::vector<std::string> faults;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string tag = "# TYPE ";
    if (line.rfind(tag, 0) != 0 || line.size() < 10 ||
        line.compare(line.size() - 10, 10, " histogram") != 0)
      continue;
    const std::string name = line.substr(tag.size(), line.size() - tag.size() - 10);
    for (const auto& [labels, h] : histograms(text, name)) {
      std::string series = name + "{";
      for (const auto& [k, v] : labels) series += k + "=\"" + v + "\",";
      series += "}";
      if (h.buckets.empty() || !std::isinf(h.buckets.back().first))
        faults.push_back(series + ": no +Inf bucket last");
      for (std::size_t i = 1; i < h.buckets.size(); ++i) {
        if (!(h.buckets[i - 1].first < h.buckets[i].first))
          faults.push_back(series + ": le not ascending");
        if (h.buckets[i].second < h.buckets[i - 1].second)
          faults.push_back(series + ": bucket counts not cumulative");
      }
      if (std::isnan(h.count) || h.buckets.empty() || h.buckets.back().second != h.count)
        faults.push_back(series + ": _count is not the +Inf bucket");
      if (std::isnan(h.sum)) faults.push_back(series + ": no _sum");
    }
  }
  return faults;
}

}  // namespace tmvtest
