/*
 * Turns configuration text into a staged tree in layers: a lexer cuts the text into tokens, a
 * recursive-descent parser builds nodes from them, and two entry points read the file and check
 * line lengths before parsing. Line numbers travel in the tokens and in ParseError, which is
 * thrown from whatever depth a rule is broken at and becomes a labelled message in
 * parseConfigText. Results are built in locals and moved to the caller at the end, so a failure
 * leaves the caller's output as it was.
 */
#include "config_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "UniqueFd.h"

namespace vexa {

namespace {

// ASCII ranges are compared by hand, so the answer does not depend on the locale. '/' is left out,
// which keeps names usable as path components.
bool isNameChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '.':
    case ',':
    case ':':
    case '@':
    case '+':
    case '-':
      return true;
    default:
      return false;
  }
}

std::string quoted(const std::string& s) {
  // Names in messages are shown quoted; bytes that would garble a terminal are escaped.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

enum class Tok { Word, String, LBrace, RBrace, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // the word, or the string's value with escapes resolved
  int line = 0;
};

// Failure of the parse; carries the line and reason up to parseConfigText.
struct ParseError {
  int line;
  std::string reason;
};

class Lexer {
 public:
  // Keeps a reference to the text, not a copy, so the text must outlive the lexer and the Parser
  // that holds it.
  explicit Lexer(const std::string& text) : text_(text) {}

  // Returns the token at the current position and moves past it. At the end of the text it returns
  // End, and does so again on each further call. No token spans a newline, so its line is both
  // where it starts and where it ends.
  Token next() {
    skipBlanksAndComments();
    Token t;
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    char c = text_[pos_];
    if (c == '{' || c == '}') {
      ++pos_;
      t.kind = c == '{' ? Tok::LBrace : Tok::RBrace;
      return t;
    }
    if (c == '"') return lexString(t);
    t.kind = Tok::Word;
    while (pos_ < text_.size()) {
      unsigned char d = static_cast<unsigned char>(text_[pos_]);
      // A word needs no blank after it: `eth0{` gives the word eth0 and then '{'. Bytes from 0x80
      // up are taken into the word here and refused later by the code that interprets it.
      if (isBlank(d) || d == '\n' || d == '{' || d == '}' || d == '"' || d == '#') break;
      checkControl(d);
      t.text += static_cast<char>(d);
      ++pos_;
    }
    return t;
  }

  int line() const { return line_; }

 private:
  // A carriage return counts as blank, so files with CRLF line ends parse like files with plain
  // newlines.
  static bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

  void checkControl(unsigned char c) const {
    if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      throw ParseError{line_,
                       std::string("unexpected control character 0x") + hex[c >> 4] + hex[c & 15]};
    }
  }

  void skipBlanksAndComments() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (isBlank(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        checkControl(c);
        return;
      }
    }
  }

  Token lexString(Token& t) {
    t.kind = Tok::String;
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n')
        throw ParseError{line_, "unterminated string"};
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return t;
      if (c == '\\') {
        if (pos_ >= text_.size() || text_[pos_] == '\n')
          throw ParseError{line_, "unterminated string"};
        // The escaped byte is consumed here, so an escaped quote never reaches the test that ends
        // the string.
        char e = text_[pos_++];
        if (e != '"' && e != '\\')
          throw ParseError{line_, std::string("unknown escape \\") + e +
                                      " in string (only \\\" and \\\\ are allowed)"};
        t.text += e;
        continue;
      }
      // A tab may stand in a string as it is; a carriage return may not, although it is a blank
      // between tokens.
      if (c != '\t') checkControl(c);
      t.text += static_cast<char>(c);
    }
  }

  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// Parses an integer token of the given width; throws ParseError when malformed or out of
// range. Decimal, or hexadecimal after "0x"; only int32 takes a leading '-'.
std::int64_t parseInteger(const Token& t, bool isSigned) {
  const char* type = isSigned ? "int32" : "uint32";
  const std::string& s = t.text;
  std::size_t i = 0;
  bool negative = false;
  // A sign in a uint32 is left in place and fails as a non-digit below, so even "-0" is refused.
  if (isSigned && i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  unsigned base = 10;
  // At least one digit must follow the prefix. A bare "0x" stays decimal and is refused at the
  // 'x'; "-0x10" gives -16.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size())
    throw ParseError{t.line, std::string("invalid ") + type + " value " + quoted(s)};
  std::uint64_t v = 0;
  bool tooBig = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw ParseError{t.line, std::string("invalid ") + type + " value " + quoted(s)};
    }
    // Once the value is too big, v is frozen but the loop goes on, so a bad digit further along is
    // still reported as malformed, not as out of range.
    if (!tooBig) {
      v = v * base + d;
      if (v > 0xFFFFFFFFull + 1) tooBig = true;  // stays far from uint64 overflow
    }
  }
  // The range test is done in 64 bits, where -2147483648 can be formed from v = 2147483648 before
  // narrowing. 4294967296 passes the tooBig test, which starts one higher, and is refused here by
  // hi.
  std::int64_t lo = isSigned ? INT32_MIN : 0;
  std::int64_t hi = isSigned ? INT32_MAX : static_cast<std::int64_t>(UINT32_MAX);
  std::int64_t value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  if (tooBig || value < lo || value > hi)
    throw ParseError{t.line, "value " + s + " does not fit " + type};
  return value;
}

// cur_ is the single token of lookahead. Each parse method starts with cur_ on the first token it
// handles and leaves it on the first token after what it consumed.
class Parser {
 public:
  // Loads the first token, so a lexical error at the very start throws from the constructor; the
  // parser must therefore be built inside the try block.
  explicit Parser(const std::string& text) : lex_(text) { advance(); }

  StagedFile parseFile() {
    StagedFile file;
    std::unordered_set<std::string> names;
    while (cur_.kind != Tok::End) {
      if (cur_.kind == Tok::Word && cur_.text == "node") {
        StagedNode n = parseNode(1, file.nodeCount);
        if (!names.insert(n.name).second)
          throw ParseError{n.line, "duplicate node name " + quoted(n.name)};
        file.nodes.push_back(std::move(n));
      } else if (cur_.kind == Tok::Word && cur_.text == "prop") {
        throw ParseError{cur_.line, "property outside a node block"};
      } else {
        throw unexpected("'node'");
      }
    }
    return file;
  }

 private:
  void advance() { cur_ = lex_.next(); }

  ParseError unexpected(const std::string& wanted) const {
    switch (cur_.kind) {
      case Tok::End:
        return ParseError{cur_.line, "unexpected end of file, expected " + wanted};
      case Tok::LBrace:
        return ParseError{cur_.line, "unexpected '{', expected " + wanted};
      case Tok::RBrace:
        return ParseError{cur_.line, "unexpected '}', expected " + wanted};
      case Tok::String:
        return ParseError{cur_.line, "unexpected string, expected " + wanted};
      case Tok::Word:
        break;
    }
    return ParseError{cur_.line, "unexpected " + quoted(cur_.text) + ", expected " + wanted};
  }

  std::string expectName(const char* what) {
    // Keywords are not reserved: any Word is taken, so `node node prop { }` declares a node named
    // node of class prop.
    if (cur_.kind != Tok::Word) throw unexpected(what);
    std::string s = cur_.text;
    if (s.size() > kMaxNameLength)
      throw ParseError{cur_.line, std::string(what) + " longer than " +
                                      std::to_string(kMaxNameLength) + " characters"};
    if (!isValidName(s))
      throw ParseError{cur_.line, std::string("invalid ") + what + " " + quoted(s)};
    advance();
    return s;
  }

  // At the "node" keyword.
  StagedNode parseNode(int depth, std::size_t& count) {
    StagedNode n;
    n.line = cur_.line;
    // Checked on entry, before any recursion, so the limit also bounds stack use: 32 nested blocks
    // pass and the 33rd throws.
    if (depth > kMaxConfigDepth)
      throw ParseError{cur_.line,
                       "node blocks nested deeper than " + std::to_string(kMaxConfigDepth)};
    if (++count > kMaxConfigNodes)
      throw ParseError{cur_.line, "more than " + std::to_string(kMaxConfigNodes) + " nodes"};
    advance();
    n.name = expectName("node name");
    n.cls = expectName("class name");
    if (cur_.kind != Tok::LBrace) throw unexpected("'{'");
    advance();
    // Two sets, so a child node and a property of the same node may share a name.
    std::unordered_set<std::string> childNames;
    std::unordered_set<std::string> propNames;
    while (true) {
      if (cur_.kind == Tok::RBrace) {
        advance();
        return n;
      }
      if (cur_.kind == Tok::End)
        throw ParseError{cur_.line, "unexpected end of file, missing '}' of node " +
                                        quoted(n.name) + " opened at line " +
                                        std::to_string(n.line)};
      if (cur_.kind == Tok::Word && cur_.text == "node") {
        StagedNode child = parseNode(depth + 1, count);
        if (!childNames.insert(child.name).second)
          throw ParseError{child.line, "duplicate node name " + quoted(child.name)};
        n.children.push_back(std::move(child));
      } else if (cur_.kind == Tok::Word && cur_.text == "prop") {
        int line = cur_.line;
        advance();
        PropView p = parseProp();
        if (!propNames.insert(p.name).second)
          throw ParseError{
              line, "duplicate property name " + quoted(p.name) + " in node " + quoted(n.name)};
        // Tested before the append: 256 properties are accepted and the 257th throws.
        if (n.props.size() >= kMaxNodeProps)
          throw ParseError{line, "more than " + std::to_string(kMaxNodeProps) +
                                     " properties in node " + quoted(n.name)};
        n.props.push_back(std::move(p));
      } else {
        throw unexpected("'node', 'prop' or '}'");
      }
    }
  }

  // After the "prop" keyword.
  PropView parseProp() {
    PropView p;
    p.name = expectName("property name");
    if (cur_.kind != Tok::Word) throw unexpected("a property type");
    std::string type = cur_.text;
    int typeLine = cur_.line;
    advance();
    // The value's token kind must fit the type: `int32 "5"` and `string abc` are both refused,
    // with no conversion.
    if (type == "int32" || type == "uint32") {
      bool isSigned = type == "int32";
      if (cur_.kind != Tok::Word) throw unexpected(type + " value of property " + quoted(p.name));
      std::int64_t v = parseInteger(cur_, isSigned);
      p.type = isSigned ? PropType::Int32 : PropType::UInt32;
      if (isSigned)
        p.value = static_cast<std::int32_t>(v);
      else
        p.value = static_cast<std::uint32_t>(v);
    } else if (type == "string") {
      if (cur_.kind != Tok::String)
        throw unexpected("a quoted string value of property " + quoted(p.name));
      p.type = PropType::String;
      p.value = cur_.text;
    } else {
      throw ParseError{typeLine, "unknown type " + quoted(type) + " of property " + quoted(p.name) +
                                     " (int32, uint32 or string)"};
    }
    advance();
    return p;
  }

  Lexer lex_;
  Token cur_;
};

}  // namespace

bool isValidName(const std::string& s) {
  if (s.empty() || s.size() > kMaxNameLength) return false;
  for (unsigned char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

bool parseConfigText(const std::string& text, const std::string& label, StagedFile& out,
                     std::string& error) {
  // Line lengths first: a line over the limit is refused whatever it holds.
  std::size_t start = 0;
  int line = 1;
  // The <= lets a text that is empty or ends in a newline run once more with length 0; find then
  // returns npos and the loop ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t len = (nl == std::string::npos ? text.size() : nl) - start;
    if (len > kMaxConfigLineBytes) {
      error = label + ":" + std::to_string(line) + ": line longer than " +
              std::to_string(kMaxConfigLineBytes) + " bytes";
      return false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
    ++line;
  }
  try {
    Parser parser(text);
    StagedFile file = parser.parseFile();
    out = std::move(file);
    return true;
  } catch (const ParseError& e) {
    error = label + ":" + std::to_string(e.line) + ": " + e.reason;
    return false;
  }
}

bool readConfigFile(const std::string& path, const std::string& label, std::string& text,
                    std::string& error, struct stat* info) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; the S_ISREG test then refuses both.
  tmv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    error = label + ": cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asked of the open descriptor, not of the path, so what is checked is what is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = label + ": " + path + " is not a regular file";
    return false;
  }
  // Sized from fstat, plus one byte: a file that grew after fstat is read on in steps
  // (never beyond the limit plus one byte, so an oversized file is still caught), and
  // only what the file holds is ever allocated and cleared.
  std::string buf;
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // With a 100-byte file the buffer is 101 bytes: once 100 are read, the next read still has a
  // byte of room and returns 0, which ends the loop without growing the buffer.
  buf.resize(std::min(want, kMaxConfigFileBytes) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == buf.size()) {
      if (buf.size() > kMaxConfigFileBytes) break;
      buf.resize(std::min(2 * buf.size(), kMaxConfigFileBytes + 1));
    }
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = label + ": cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigFileBytes) {
    error = label + ": file larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
    return false;
  }
  // Cuts off the unused tail, whose zero bytes would otherwise reach the lexer and be refused as
  // control characters.
  buf.resize(got);
  text = std::move(buf);
  if (info) *info = st;
  return true;
}

}  // namespace vexa
