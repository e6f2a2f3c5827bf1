// Fuzzes the machine-description parser: any input either parses into a machine whose
// JSON parses back to the same machine, or fails with an error text; never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platsim::Machine m;
  std::string error;
  if (platsim::parseMachine(text, m, error) != 0) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::string again = platsim::machineJson(m);
  platsim::Machine back;
  if (platsim::parseMachine(again, back, error) != 0 || platsim::machineJson(back) != again)
    std::abort();
  return 0;
}
