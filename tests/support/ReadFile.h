// The whole of a file as the tests compare it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tmvtest {

// Every byte of the file at `path`; "" when it cannot be read (a test compares the text,
// so a missing file shows as a mismatch naming the expected contents).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tmvtest
