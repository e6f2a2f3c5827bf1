// Helpers shared by the tree library's tests: a temporary directory and a compact
// rendering of the tree that tables of expected results can be written in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vexa.h"

namespace vexa::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexatree-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to `rel` below the directory (creating parents); returns the full path.
  std::string write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
    return p.string();
  }

 private:
  std::string path_;
};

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
