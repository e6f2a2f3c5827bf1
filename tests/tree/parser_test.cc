// Configuration files parsed into the real tree: what valid files build, what invalid
// ones report, that a failing file adds nothing, and where absolute paths lead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_parser.h"
#include "ptree.h"
#include "tree_test_util.h"
#include "vexa.h"

namespace vexa {
namespace {

using test::renderTree;
using test::rootHandle;
using test::TempDir;

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTree();
    setSysroot("/");
  }

  // Parses `text` from a file named "t.conf" under the root; returns the result code.
  int parse(const std::string& text) {
    std::string path = dir_.write("t.conf", text);
    return vexad_pluginutil_parse_config_file(rootHandle(), path.c_str());
  }

  TempDir dir_;
};

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "node n" + std::to_string(i) + " c {\n";
  for (int i = 0; i < depth; ++i) s += "}\n";
  return s;
}

std::string nestedRendered(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "n" + std::to_string(i) + "(c)" + (i + 1 < depth ? "{" : "");
  return s + std::string(depth - 1, '}');
}

std::string manyProps(int n) {
  std::string s = "node a c {\n";
  for (int i = 0; i < n; ++i)
    s += "prop p" + std::to_string(i) + " int32 " + std::to_string(i) + "\n";
  return s + "}\n";
}

struct ValidCase {
  const char* what;
  std::string text;
  std::string tree;
};

TEST_F(ParserTest, ValidFilesBuildTheirTrees) {
  const std::vector<ValidCase> cases = {
      // Zero node blocks is a valid, empty file.
      {"empty", "", ""},
      {"comments and blank lines only", "# header\n\n   # indented\n\t\n", ""},
      {"one node", "node SB0 board {\n}\n", "SB0(board)"},
      // '{' on the next line, and several blanks between tokens.
      {"brace on next line", "node  SB0\tboard\n{\n}\n", "SB0(board)"},
      {"all one line", "node a x { prop p int32 1 node b y { } }", "a(x)[p=i1]{b(y)}"},
      // Range ends of both integer types, decimal and hex, and a negative int32.
      {"integer ranges",
       "node a c {\n prop lo int32 -2147483648\n prop hi int32 2147483647\n"
       " prop hx int32 0x7fffffff\n prop neg int32 -0x10\n prop umax uint32 4294967295\n"
       " prop uhx uint32 0xFFFFFFFF\n prop zero uint32 0\n prop lead uint32 007\n}\n",
       "a(c)[lo=i-2147483648,hi=i2147483647,hx=i2147483647,neg=i-16,umax=u4294967295,"
       "uhx=u4294967295,zero=u0,lead=u7]"},
      // The two escapes, '#' and braces inside a string are text, not syntax.
      {"string escapes",
       "node a c {\n prop s string \"say \\\"hi\\\" C:\\\\ # { }\"\n prop e string \"\"\n}\n",
       "a(c)[s=s'say \"hi\" C:\\ # { }',e=s'']"},
      {"comment after tokens", "node a c { # opens\n prop p uint32 5 # five\n} # done\n",
       "a(c)[p=u5]"},
      // Nesting and several top-level blocks keep declaration order.
      {"nesting and order",
       "node z c {\n node y c {\n  node x c {\n  }\n }\n node w c { }\n}\nnode a c { }\n",
       "z(c){y(c){x(c)} w(c)} a(c)"},
      {"every name character", "node A-z_0.9,:@+ cls.x { prop P_1.@+:,- int32 1 }\n",
       "A-z_0.9,:@+(cls.x)[P_1.@+:,-=i1]"},
      // Sibling names must differ, but the same name under different parents is fine.
      {"same name under different parents", "node a c { node x c {} }\nnode b c { node x c {} }\n",
       "a(c){x(c)} b(c){x(c)}"},
      {"CRLF line endings", "node a c {\r\n prop p int32 1\r\n}\r\n", "a(c)[p=i1]"},
      {"no final newline", "node a c {}", "a(c)"},
      {"deepest nesting allowed", nested(kMaxConfigDepth), nestedRendered(kMaxConfigDepth)},
      {"longest name allowed", "node " + std::string(kMaxNameLength, 'n') + " c {}\n",
       std::string(kMaxNameLength, 'n') + "(c)"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.what);
    resetTree();
    ASSERT_EQ(parse(c.text), PTREE_SUCCESS) << lastParseError();
    EXPECT_EQ(lastParseError(), "");
    EXPECT_EQ(renderTree(), c.tree);
  }
}

TEST_F(ParserTest, MostPropertiesAllowedPerNode) {
  ASSERT_EQ(parse(manyProps(static_cast<int>(kMaxNodeProps))), PTREE_SUCCESS) << lastParseError();
  NodeView v;
  ASSERT_EQ(snapshot("/a", v), PTREE_SUCCESS);
  EXPECT_EQ(v.props.size(), kMaxNodeProps);
}

struct InvalidCase {
  const char* what;
  std::string text;
  int line;
  std::string reason;  // the message after "<file>:<line>: " starts with this
};

TEST_F(ParserTest, InvalidFilesReportLineAndReason) {
  const std::string name256(kMaxNameLength + 1, 'n');
  const std::vector<InvalidCase> cases = {
      {"duplicate sibling", "node EXB5 c {\n node SB0 c {}\n\n node SB0 c {}\n}\n", 4,
       "duplicate node name \"SB0\""},
      {"duplicate top-level", "node SB0 c {}\nnode SB0 c {}\n", 2, "duplicate node name \"SB0\""},
      {"missing close brace", "node a c {\n node b c {\n }\n", 4,
       "unexpected end of file, missing '}'"},
      {"uint32 too big", "node a c {\n prop p uint32 4294967296\n}\n", 2,
       "value 4294967296 does not fit uint32"},
      {"uint32 hex too big", "node a c { prop p uint32 0x100000000 }", 1,
       "value 0x100000000 does not fit uint32"},
      {"uint32 negative", "node a c { prop p uint32 -1 }", 1, "invalid uint32 value \"-1\""},
      {"int32 too big", "node a c { prop p int32 2147483648 }", 1,
       "value 2147483648 does not fit int32"},
      {"int32 too small", "node a c { prop p int32 -2147483649 }", 1,
       "value -2147483649 does not fit int32"},
      // Hex is the value's bits as a number: 0x80000000 is above the int32 range.
      {"int32 hex above range", "node a c { prop p int32 0x80000000 }", 1,
       "value 0x80000000 does not fit int32"},
      // Digits far beyond 64 bits must not wrap around into range.
      {"huge digits", "node a c { prop p uint32 18446744073709551617 }", 1,
       "value 18446744073709551617 does not fit uint32"},
      {"not a number", "node a c { prop p int32 12ab }", 1, "invalid int32 value \"12ab\""},
      {"bare 0x", "node a c { prop p int32 0x }", 1, "invalid int32 value \"0x\""},
      {"unknown type", "node a c {\n prop p float 1.5\n}\n", 2, "unknown type \"float\""},
      {"unterminated string", "node a c {\n prop s string \"abc\n\"\n}\n", 2,
       "unterminated string"},
      {"unterminated at end of file", "node a c { prop s string \"abc", 1, "unterminated string"},
      {"unknown escape", "node a c { prop s string \"a\\nb\" }", 1, "unknown escape \\n"},
      {"string for integer", "node a c { prop p int32 \"1\" }", 1, "unexpected string"},
      {"word for string", "node a c { prop s string abc }", 1, "unexpected \"abc\""},
      {"duplicate property", "node a c {\n prop STATE int32 0\n prop STATE uint32 1\n}\n", 3,
       "duplicate property name \"STATE\""},
      {"property outside a node", "prop p int32 1\n", 1, "property outside a node block"},
      {"slash in name", "node a/b c {}\n", 1, "invalid node name \"a/b\""},
      {"bad class", "node a c$ {}\n", 1, "invalid class name \"c$\""},
      {"name too long", "node " + name256 + " c {}\n", 1, "node name longer than 255"},
      {"missing class", "node a {\n}\n", 1, "unexpected '{', expected class name"},
      {"missing open brace", "node a c\nprop p int32 1\n", 2, "unexpected \"prop\", expected '{'"},
      {"stray close brace", "node a c {}\n}\n", 2, "unexpected '}'"},
      {"unknown keyword", "node a c {\n propp p int32 1\n}\n", 2, "unexpected \"propp\""},
      {"control character", std::string("node a c {\n\x01}\n"), 2,
       "unexpected control character 0x01"},
      {"NUL byte", std::string("node a c {}\n\0", 13), 2, "unexpected control character 0x00"},
      {"nested too deep", nested(kMaxConfigDepth + 1), kMaxConfigDepth + 1,
       "node blocks nested deeper than 32"},
      {"too many properties", manyProps(static_cast<int>(kMaxNodeProps) + 1),
       static_cast<int>(kMaxNodeProps) + 2, "more than 256 properties in node \"a\""},
      {"line too long", "node a c {}\n#" + std::string(kMaxConfigLineBytes, 'x') + "\n", 2,
       "line longer than 4096 bytes"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.what);
    resetTree();
    std::string path = dir_.write("t.conf", c.text);
    EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), path.c_str()), PTREE_EPARSE);
    std::string prefix = path + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(lastParseError().substr(0, prefix.size() + c.reason.size()), prefix + c.reason)
        << lastParseError();
    EXPECT_EQ(renderTree(), "");
    EXPECT_EQ(liveNodeCount(), 1u);
  }
}

TEST_F(ParserTest, NodeLimitPerFile) {
  // 257 blocks of 256 nodes: the 65537th node is refused (in memory; the file would
  // also be close to the size limit).
  std::string text;
  for (int p = 0; p < 257; ++p) {
    text += "node p" + std::to_string(p) + " c {\n";
    for (int k = 0; k < 255; ++k) text += "node " + std::to_string(k) + " c {}\n";
    text += "}\n";
  }
  StagedFile file;
  std::string error;
  ASSERT_FALSE(parseConfigText(text, "big.conf", file, error));
  EXPECT_NE(error.find(": more than 65536 nodes"), std::string::npos) << error;
  EXPECT_TRUE(file.nodes.empty());
}

TEST_F(ParserTest, FileProblemsNameTheFile) {
  std::string missing = dir_.path() + "/absent.conf";
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), missing.c_str()), PTREE_EPARSE);
  EXPECT_EQ(lastParseError().rfind(missing + ": cannot open", 0), 0u) << lastParseError();

  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), dir_.path().c_str()), PTREE_EPARSE);
  EXPECT_NE(lastParseError().find("is not a regular file"), std::string::npos);

  std::string big = dir_.write("big.conf", std::string(kMaxConfigFileBytes + 1, '\n'));
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), big.c_str()), PTREE_EPARSE);
  EXPECT_EQ(lastParseError(), big + ": file larger than 1048576 bytes");

  // A file exactly at the limit is read.
  std::string edge = dir_.write("edge.conf", std::string(kMaxConfigFileBytes, '\n'));
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), edge.c_str()), PTREE_SUCCESS);

  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), nullptr), PTREE_EINVAL);
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), ""), PTREE_EINVAL);
}

TEST_F(ParserTest, FailingFileAddsNothing) {
  ASSERT_EQ(parse("node keep c { prop STATE int32 0 }\n"), PTREE_SUCCESS);
  const std::string before = renderTree();
  const std::size_t live = liveNodeCount();

  // Hundreds of good nodes, then an error on the very last line.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "node n" + std::to_string(i) + " c { prop p int32 1 }\n";
  text += "node last c { prop p int32 0x1ffffffff }";
  EXPECT_EQ(parse(text), PTREE_EPARSE);
  EXPECT_EQ(lastParseError().find(":301: value 0x1ffffffff does not fit int32"),
            dir_.path().size() + 7)
      << lastParseError();
  EXPECT_EQ(renderTree(), before);
  EXPECT_EQ(liveNodeCount(), live);

  // Syntactically fine, but the last top-level block collides with a node already in the
  // tree: found only when attaching, still nothing is added.
  EXPECT_EQ(parse("node fresh c {}\nnode other c { node x c {} }\nnode keep c {}\n"), PTREE_EPARSE);
  EXPECT_NE(lastParseError().find(":3: node \"keep\" already exists under /"), std::string::npos)
      << lastParseError();
  EXPECT_EQ(renderTree(), before);
  EXPECT_EQ(liveNodeCount(), live);
  vexa_nodehdl_t h;
  EXPECT_EQ(ptree_get_node_by_path("/fresh", &h), PTREE_ENODE_NOT_FOUND);
}

TEST_F(ParserTest, ParsesBelowTheGivenNode) {
  ASSERT_EQ(parse("node frutree c { node exb5 loc { prop STATE int32 0 } }\n"), PTREE_SUCCESS);
  vexa_nodehdl_t loc = test::handleOf("/frutree/exb5");
  std::string unit = dir_.write("unit.conf", "node SB0 board { prop STATE int32 0 }\n");
  ASSERT_EQ(vexad_pluginutil_parse_config_file(loc, unit.c_str()), PTREE_SUCCESS);
  EXPECT_EQ(renderTree(), "frutree(c){exb5(loc)[STATE=i0]{SB0(board)[STATE=i0]}}");
  // The same file again collides with what it created.
  EXPECT_EQ(vexad_pluginutil_parse_config_file(loc, unit.c_str()), PTREE_EPARSE);
  EXPECT_NE(lastParseError().find("already exists under /frutree/exb5"), std::string::npos);
  EXPECT_EQ(vexad_pluginutil_parse_config_file(0xdead0000, unit.c_str()), PTREE_ESTALE_HANDLE);
}

TEST(SysrootTest, ResolvesLexicallyAndNeverClimbsOut) {
  setSysroot("/srv/root/");
  const struct {
    const char* in;
    const char* out;  // "" means refused
  } cases[] = {
      {"/etc/x.conf", "/srv/root/etc/x.conf"},
      {"/etc/./a/../x.conf", "/srv/root/etc/x.conf"},  // "." and ".." inside the root
      {"//etc//x.conf", "/srv/root/etc/x.conf"},       // repeated slashes
      {"/..", ""},                                     // straight above the root
      {"/etc/../../x.conf", ""},                       // climbs out after going in
      {"/a/b/../../../x", ""},
      {"/", "/srv/root"},
      {"rel/../x.conf", "rel/../x.conf"},  // relative paths are used as given
  };
  for (const auto& c : cases) EXPECT_EQ(resolveUnderSysroot(c.in), c.out) << c.in;
  setSysroot("/");
  EXPECT_EQ(resolveUnderSysroot("/etc/x.conf"), "/etc/x.conf");
  EXPECT_EQ(resolveUnderSysroot("/../etc/x.conf"), "");
}

TEST_F(ParserTest, AbsolutePathsOpenUnderTheSysroot) {
  dir_.write("root/etc/fru/a.conf", "node inside c {}\n");
  dir_.write("outside.conf", "node outside c {}\n");
  setSysroot(dir_.path() + "/root");
  EXPECT_EQ(sysroot(), dir_.path() + "/root");

  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), "/etc/fru/a.conf"), PTREE_SUCCESS)
      << lastParseError();
  // The file next to the root is out of reach, however the path is spelt.
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), "/../outside.conf"), PTREE_EPARSE);
  EXPECT_EQ(lastParseError(), "/../outside.conf: path climbs above the system root");
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), "/etc/../../outside.conf"),
            PTREE_EPARSE);
  // Errors name the file as the caller gave it.
  EXPECT_EQ(vexad_pluginutil_parse_config_file(rootHandle(), "/etc/fru/none.conf"), PTREE_EPARSE);
  EXPECT_EQ(lastParseError().rfind("/etc/fru/none.conf: cannot open", 0), 0u) << lastParseError();
  EXPECT_EQ(renderTree(), "inside(c)");
  setSysroot("/");
}

}  // namespace
}  // namespace vexa
