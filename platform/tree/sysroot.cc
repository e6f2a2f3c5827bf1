// The system root under which absolute configuration paths are resolved.
#include <cstdlib>
#include <string>
#include <vector>

#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

namespace {

// Guards the root; starts from VEXA_SYSROOT on first use unless setSysroot came first.
struct Sysroot {
  Mutex mu;
  bool set GUARDED_BY(mu) = false;
  std::string dir GUARDED_BY(mu);
};

Sysroot& state() {
  static Sysroot* s = new Sysroot;  // never destroyed: used until the process ends
  return *s;
}

std::string normalizeRoot(const std::string& dir) {
  if (dir.empty()) return "/";
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

}  // namespace

void setSysroot(const std::string& dir) {
  Sysroot& s = state();
  MutexLock lock(s.mu);
  s.dir = normalizeRoot(dir);
  s.set = true;
}

std::string sysroot() {
  Sysroot& s = state();
  MutexLock lock(s.mu);
  if (!s.set) {
    const char* env = std::getenv("VEXA_SYSROOT");
    s.dir = normalizeRoot(env ? env : "/");
    s.set = true;
  }
  return s.dir;
}

std::string resolveUnderSysroot(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  // Lexical resolution: "." is dropped, ".." removes the previous component, and a ".."
  // with nothing left to remove would leave the root, so the whole path is refused.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  std::string root = sysroot();
  std::string out = root == "/" ? "" : root;
  for (const std::string& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

}  // namespace vexa
