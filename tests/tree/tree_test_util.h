// Helpers shared by the tree library's tests: a temporary directory and a compact
// rendering of the tree that tables of expected results can be written in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "vexa.h"

namespace vexa::test {

using TempDir = tmvtest::TempDir;

inline std::string renderValue(const PropView& p) {
  switch (p.type) {
    case PropType::Int32:
      return "i" + std::to_string(std::get<std::int32_t>(p.value));
    case PropType::UInt32:
      return "u" + std::to_string(std::get<std::uint32_t>(p.value));
    case PropType::String:
      return "s'" + std::get<std::string>(p.value) + "'";
  }
  return "?";
}

// name(class)[prop=value,...]{child child ...}; brackets and braces only when non-empty.
inline std::string render(const NodeView& n) {
  std::string s = n.name + "(" + n.cls + ")";
  if (!n.props.empty()) {
    s += "[";
    for (std::size_t i = 0; i < n.props.size(); ++i)
      s += (i ? "," : "") + n.props[i].name + "=" + renderValue(n.props[i]);
    s += "]";
  }
  if (!n.children.empty()) {
    s += "{";
    for (std::size_t i = 0; i < n.children.size(); ++i) s += (i ? " " : "") + render(n.children[i]);
    s += "}";
  }
  return s;
}

// The children of the root, rendered and separated by blanks.
inline std::string renderTree() {
  NodeView root;
  if (snapshot("/", root) != PTREE_SUCCESS) return "<no root>";
  std::string s;
  for (std::size_t i = 0; i < root.children.size(); ++i)
    s += (i ? " " : "") + render(root.children[i]);
  return s;
}

inline vexa_nodehdl_t rootHandle() {
  vexa_nodehdl_t r = 0;
  EXPECT_EQ(ptree_get_root(&r), PTREE_SUCCESS);
  return r;
}

inline vexa_nodehdl_t handleOf(const std::string& path) {
  vexa_nodehdl_t h = 0;
  EXPECT_EQ(ptree_get_node_by_path(path.c_str(), &h), PTREE_SUCCESS) << path;
  return h;
}

}  // namespace vexa::test
