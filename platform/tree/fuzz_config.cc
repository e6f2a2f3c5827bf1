// libFuzzer target for the configuration-file parser: any input either parses into a
// staged tree within the file limits or fails with a "<file>:<line>: " message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_parser.h"

namespace {

std::size_t countNodes(const std::vector<vexa::StagedNode>& nodes, int depth) {
  if (depth > vexa::kMaxConfigDepth) std::abort();
  std::size_t n = 0;
  for (const vexa::StagedNode& s : nodes) {
    if (!vexa::isValidName(s.name) || !vexa::isValidName(s.cls)) std::abort();
    if (s.props.size() > vexa::kMaxNodeProps) std::abort();
    n += 1 + countNodes(s.children, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vexa::kMaxConfigFileBytes) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  vexa::StagedFile file;
  std::string error;
  if (vexa::parseConfigText(text, "fuzz.conf", file, error)) {
    if (countNodes(file.nodes, 1) != file.nodeCount) std::abort();
    if (file.nodeCount > vexa::kMaxConfigNodes) std::abort();
  } else if (error.rfind("fuzz.conf:", 0) != 0) {
    std::abort();
  }
  return 0;
}
