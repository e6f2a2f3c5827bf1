// Configuration-file parser: turns the text of one file into a staged sub-tree that the
// node store attaches in one step (docs/config-grammar.md). Pure functions: no tree, no
// I/O besides readConfigFile. Thread-safe (no shared state).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "vexa.h"

namespace vexa {

// Limits on what one file may hold. Configuration files come from outside the daemon,
// so every size is bounded before it can cost memory or stack.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;  // whole file
inline constexpr std::size_t kMaxConfigLineBytes = 4096;         // one line, newline excluded
inline constexpr int kMaxConfigDepth = 32;                       // nested node blocks
inline constexpr std::size_t kMaxConfigNodes = 65536;            // node blocks per file
inline constexpr std::size_t kMaxNodeProps = 256;                // properties per node
inline constexpr std::size_t kMaxNameLength = 255;               // node, class, property names

// One node block of a file, with what it declares, before it joins the tree.
struct StagedNode {
  std::string name;
  std::string cls;
  int line = 0;  // line of its "node" keyword, for errors found when attaching
  std::vector<PropView> props;
  std::vector<StagedNode> children;
};

struct StagedFile {
  std::vector<StagedNode> nodes;  // the top-level node blocks
  std::size_t nodeCount = 0;      // every node block, at any depth
};

// True when `s` is a valid node, class or property name.
bool isValidName(const std::string& s);

// Parses `text`. On success fills `out` and returns true; on failure returns false with
// `error` set to "<label>:<line>: <reason>" and `out` untouched.
bool parseConfigText(const std::string& text, const std::string& label, StagedFile& out,
                     std::string& error);

// Reads the file at `path` (at most kMaxConfigFileBytes). On failure returns false with
// `error` naming `label` and the reason; `text` and `info` untouched. On success `info`,
// when non-null, receives the fstat of the file that was read.
bool readConfigFile(const std::string& path, const std::string& label, std::string& text,
                    std::string& error, struct stat* info = nullptr);

}  // namespace vexa
