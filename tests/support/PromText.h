// Checks of Prometheus text-format output for the tests: promtool (Prometheus's own checker,
// from Debian's prometheus package) and the value of one sample line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace tmvtest
