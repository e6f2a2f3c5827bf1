// Who may see fruweb's view: the web configuration file (TLS certificate and key, users
// with bcrypt password hashes, in the format Prometheus and its exporters read), the
// password check, and the secret token fruweb prints in its URL at start.
//
// The web configuration file is YAML:
//   tls_server_config:
//     cert_file: server.crt    # PEM; relative names are read beside the file
//     key_file: server.key     # PEM, unencrypted
//   basic_auth_users:
//     alice: $2y$10$...        # bcrypt ($2y$, $2b$ or $2a$)
// Any other key is refused by name, so that a setting fruweb does not apply (client
// certificates, cipher suites) is never silently ignored.
//
// Thread-safe: a loaded WebConfig is read-only; the functions keep no state.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace fruweb {

struct WebConfig {
  std::string certPem;  // both empty: no TLS
  std::string keyPem;
  std::map<std::string, std::string> users;  // name -> bcrypt hash
  bool tls() const { return !certPem.empty(); }
};

// Parses `path` into `out`. False with `error` naming the file, the key and what is wrong.
bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error);
// The same from text already read; relative file names are taken from `baseDir`.
bool parseWebConfig(const std::string& text, const std::string& baseDir, WebConfig& out,
                    std::string& error);

// True when `password` hashes to `hash` (a bcrypt hash), compared in constant time.
bool checkPassword(const std::string& password, const std::string& hash);
// A user's log-in: true when `user` is configured and the password is its own. An unknown
// user costs one hash as well, so the time taken does not tell which names exist.
bool checkLogin(const WebConfig& config, const std::string& user, const std::string& password);
// A bcrypt ($2y$) hash of `password` with a fresh salt, for the configuration file;
// empty when the system cannot make one.
std::string hashPassword(const std::string& password, unsigned long cost = 10);

// Equal length and bytes, taking the same time whichever byte differs.
bool equalConstantTime(std::string_view a, std::string_view b);
// 32 random bytes as 64 lowercase hex digits (getrandom); empty when none are available.
std::string newToken();

// Writes `token` to `path` (replacing it atomically), mode 0640 and, when `gid` is not
// -1, that group. False with `error` when it cannot.
bool writeTokenFile(const std::string& path, const std::string& token, long gid,
                    std::string& error);

}  // namespace fruweb
