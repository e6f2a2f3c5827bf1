/*
 * Loads the web configuration, checks log-ins against it, and makes and stores the URL's token.
 * loadWebConfig reads the text and passes it with its directory to parseWebConfig, which pulls in
 * the PEM files and tries out each password hash, so that a bad setting fails at load and not at a
 * log-in. checkLogin then finds the user's hash and leaves the comparison to checkPassword, which
 * hashes again through crypt. Failures come back as false with an error text, or as an empty
 * string from the functions that return one.
 */
#include "access.h"

#include <crypt.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "AtomicFile.h"

namespace fruweb {

namespace {

// A certificate chain or a key is a few KiB; anything far larger is not one.
constexpr std::size_t kMaxPemBytes = 1 << 20;
// The configuration file itself: a few users and two file names.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The size is checked after each chunk, so a huge file costs at most one chunk of memory beyond
// `max`; a file of exactly `max` bytes passes. `out` is set only on success.
bool readFile(const std::string& path, std::size_t max, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  // The last, short read sets the stream's fail bit but still has bytes in gcount; without the
  // second test the tail of the file would be lost. The read after it gets 0 bytes and ends the
  // loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > max) {
      error = path + " is larger than " + std::to_string(max) + " bytes";
      return false;
    }
  }
  out = std::move(text);
  return true;
}

// Looks at the prefix alone; whether crypt accepts the salt and cost behind it shows only in a
// trial hash, as parseWebConfig makes.
bool isBcrypt(const std::string& hash) {
  for (const char* prefix : {"$2y$", "$2b$", "$2a$"})
    if (hash.rfind(prefix, 0) == 0) return true;
  return false;
}

// crypt_ra with the buffer it allocates released on every path.
std::string cryptOnce(const std::string& phrase, const std::string& setting) {
  void* data = nullptr;
  int size = 0;
  const char* out = crypt_ra(phrase.c_str(), setting.c_str(), &data, &size);
  // crypt reports failure as null or as a string that starts with '*', which no bcrypt hash does;
  // both become the empty string.
  std::string result = (out != nullptr && out[0] != '*') ? std::string(out) : std::string();
  std::free(data);
  return result;
}

}  // namespace

bool equalConstantTime(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // A difference in length is recorded up front: the loop reads 0 past the shorter end, so "a" and
  // "a" followed by a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool checkPassword(const std::string& password, const std::string& hash) {
  if (!isBcrypt(hash)) return false;
  // The stored hash serves as the setting: crypt takes prefix, cost and salt from its front and
  // returns the whole string again, equal to `hash` when the password is right.
  const std::string out = cryptOnce(password, hash);
  return !out.empty() && equalConstantTime(out, hash);
}

bool checkLogin(const WebConfig& config, const std::string& user, const std::string& password) {
  auto it = config.users.find(user);
  if (it == config.users.end()) {
    // Hashed when a name is unknown, so that it takes as long as a known one.
    static const std::string dummy = hashPassword("unknown user");
    // The result is dropped: even someone who types the dummy's own password gets false.
    checkPassword(password, dummy);
    return false;
  }
  return checkPassword(password, it->second);
}

// `cost` is the base-2 logarithm of bcrypt's rounds: the default 10 means 1024, and each step up
// doubles the time of every later check.
std::string hashPassword(const std::string& password, unsigned long cost) {
  void* data = nullptr;
  int size = 0;
  // With no random bytes passed in, the library draws the salt from the system itself. The string
  // it returns is allocated, hence the copy and the free below.
  const char* salt = crypt_gensalt_ra("$2y$", cost, nullptr, 0);
  if (salt == nullptr) return "";
  std::string setting(salt);
  std::free(const_cast<char*>(salt));
  const char* out = crypt_ra(password.c_str(), setting.c_str(), &data, &size);
  std::string result = (out != nullptr && out[0] != '*') ? std::string(out) : std::string();
  std::free(data);
  return result;
}

std::string newToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop goes on
    // from `got` until all 32 are there.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Everything is gathered in a local `config`, so a failure at any key leaves `out` as it was.
bool parseWebConfig(const std::string& text, const std::string& baseDir, WebConfig& out,
                    std::string& error) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    error = std::string("not YAML: ") + e.what();
    return false;
  }
  WebConfig config;
  // An empty file is valid and means neither TLS nor users.
  if (root.IsNull()) {
    out = config;
    return true;
  }
  if (!root.IsMap()) {
    error = "the top level must be a mapping (tls_server_config, basic_auth_users)";
    return false;
  }
  // With baseDir "/etc/web", "server.crt" becomes "/etc/web/server.crt", while "/srv/server.crt"
  // stays as it is.
  const auto resolve = [&baseDir](const std::string& name) {
    return name.empty() || name[0] == '/' || baseDir.empty() ? name : baseDir + "/" + name;
  };
  // as<std::string>() throws when a node is not a scalar; the catch below turns that into an error
  // text.
  try {
    for (const auto& entry : root) {
      const std::string key = entry.first.as<std::string>();
      const YAML::Node& value = entry.second;
      if (key == "tls_server_config") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) {
          error = "tls_server_config must be a mapping";
          return false;
        }
        std::string cert, keyFile;
        for (const auto& t : value) {
          const std::string k = t.first.as<std::string>();
          if (k == "cert_file") {
            cert = t.second.as<std::string>();
          } else if (k == "key_file") {
            keyFile = t.second.as<std::string>();
          } else {
            error = "tls_server_config: " + k + " is not supported by fruweb";
            return false;
          }
        }
        // The first test catches one name without the other, the second a section that gives
        // neither.
        if (cert.empty() != keyFile.empty() || cert.empty()) {
          error = "tls_server_config needs both cert_file and key_file";
          return false;
        }
        if (!readFile(resolve(cert), kMaxPemBytes, config.certPem, error) ||
            !readFile(resolve(keyFile), kMaxPemBytes, config.keyPem, error)) {
          error = "tls_server_config: " + error;
          return false;
        }
      } else if (key == "basic_auth_users") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) {
          error = "basic_auth_users must map user names to bcrypt hashes";
          return false;
        }
        for (const auto& u : value) {
          const std::string name = u.first.as<std::string>();
          if (!u.second.IsScalar()) {
            error = "basic_auth_users: " + name + ": the hash must be a string";
            return false;
          }
          const std::string hash = u.second.as<std::string>();
          // HTTP basic authentication sends "user:password" split at the first colon, so a name
          // with a colon could never log in.
          if (name.empty() || name.find(':') != std::string::npos) {
            error = "basic_auth_users: \"" + name + "\" is not a user name (empty, or with ':')";
            return false;
          }
          // Hashing an empty password makes crypt parse the salt and cost, which the prefix test
          // does not; it takes one full hash per user at load.
          if (!isBcrypt(hash) || cryptOnce("", hash).empty()) {
            error = "basic_auth_users: " + name + ": not a bcrypt hash ($2y$, $2b$ or $2a$)";
            return false;
          }
          config.users[name] = hash;
        }
      } else {
        error = key + " is not supported by fruweb (only tls_server_config and basic_auth_users)";
        return false;
      }
    }
  } catch (const YAML::Exception& e) {
    error = std::string("unexpected value: ") + e.what();
    return false;
  }
  out = std::move(config);
  return true;
}

bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error) {
  std::string text;
  if (!readFile(path, kMaxConfigBytes, text, error)) return false;
  const std::size_t slash = path.rfind('/');
  // "web.yml" gives ".", "/etc/web.yml" gives "/etc", and "/web.yml" gives an empty string, which
  // the call below turns into "/"; left empty, it would make relative names depend on the working
  // directory.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!parseWebConfig(text, dir.empty() ? "/" : dir, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool writeTokenFile(const std::string& path, const std::string& token, long gid,
                    std::string& error) {
  // Replaced whole (a reader sees the old token or the new), then given its mode and
  // group: until then only fruweb's user may read it, and the URL is printed after.
  error = tmv::replaceFile(path, token + "\n", 0600, tmv::Durability::VOLATILE);
  if (!error.empty()) return false;
  // A uid of -1 leaves the owner alone. The group is changed before the mode opens the file to it,
  // so the group the file was created with never gets to read the token.
  if (gid != -1 && ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
    error =
        "cannot give " + path + " to group " + std::to_string(gid) + ": " + std::strerror(errno);
    return false;
  }
  if (::chmod(path.c_str(), 0640) != 0) {
    error = "cannot open " + path + " to its group: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace fruweb
