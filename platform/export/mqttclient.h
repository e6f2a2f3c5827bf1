// A small MQTT publisher over libmosquitto, driven by its owner's thread (no thread of
// its own): connect, publish at QoS 1, and learn which publications the broker has
// acknowledged (PUBACK). Not thread-safe: one thread calls everything; the callbacks
// run inside loop() on that thread.
//
// A lost connection is final for the object: its unacknowledged messages are dropped
// with it, and the owner republishes from its own cursor on a new one. So a message is
// never sent twice by this layer behind the owner's back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct mosquitto;

namespace fruexport {

// Where the broker listens: a TCP host and port, or a Unix-domain socket path.
struct BrokerAddress {
  std::string host;  // a host name or address; or the socket path when port is 0
  int port = 1883;
  bool unixSocket() const { return port == 0; }
  std::string text() const;  // "host:port" or the path
};

// "HOST[:PORT]" ("[V6ADDR]:PORT" for IPv6; PORT 1..65535, default 1883) or a path to a
// Unix socket (anything with a '/'). 0, or -1 with `error` naming the value.
int parseBrokerAddress(const std::string& text, BrokerAddress& out, std::string& error);

// Longest Unix socket path the kernel takes (its address field less the terminating NUL).
inline constexpr std::size_t MAX_UNIX_PATH_BYTES = 107;

// TLS to the broker: the broker's certificate is checked against `caFile` (or the
// certificates of `caPath`, the system's by default) and its host name; a client
// certificate is sent when `certFile` and `keyFile` are given.
struct BrokerTls {
  bool enabled = false;
  std::string caFile;
  std::string caPath;  // "" with no caFile: the system's certificates
  std::string certFile;
  std::string keyFile;
};

// The system's certificate folder, for a TLS broker named with no CA of its own.
inline constexpr const char* SYSTEM_CA_PATH = "/etc/ssl/certs";

// A broker password kept in a file: the first line, at most this long (a password file
// that is larger is not one).
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

// Reads the broker password from `path`: the first line, without its end. The file must
// be a regular file that neither its group nor others may read (the password is a
// secret). 0, or -1 with `error` naming the path and what is wrong.
int readPasswordFile(const std::string& path, std::string& password, std::string& error);

class MqttClient {
 public:
  struct Options {
    BrokerAddress broker;
    BrokerTls tls;
    std::string username;  // "" : none
    std::string password;  // with a username only; never logged
    std::string clientId;
    int keepaliveSeconds = 30;
    unsigned maxInflight = 64;  // sent without waiting; the owner's window should match
    // The will: published by the broker, retained, when the connection is lost uncleanly.
    std::string willTopic;
    std::string willPayload;
  };
  explicit MqttClient(Options options);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Opens the connection and sends CONNECT; connected() turns true once the broker has
  // accepted it (inside a later loop()). 0, or -1 with `error`.
  int connect(std::string& error);
  // Publishes at QoS 1. 0 with `mid` (the id that acked() will report), or -1 with `error`.
  // REQUIRES: connected().
  int publish(const std::string& topic, const std::string& payload, bool retain, int& mid,
              std::string& error);
  // Waits up to `timeoutMs` for traffic and handles it. 0, or -1 with `error` when the
  // connection is lost (broken() turns true).
  int loop(int timeoutMs, std::string& error);
  // A clean disconnect (the will is not published); then loop() until it is sent.
  void disconnect();

  bool connected() const { return connected_; }
  bool broken() const { return broken_; }
  // Message ids acknowledged since the last call, in the order the acks came.
  std::vector<int> takeAcked();
  // Why the broker refused the connection, or "" (set when broken()).
  const std::string& refusal() const { return refusal_; }

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onPublish(mosquitto*, void* self, int mid);
  // The refusal of a failed TLS handshake, whether mosquitto_connect() or a later loop()
  // meets it (which one depends on how fast the broker answers).
  std::string tlsRefusal() const;

  Options options_;
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  bool broken_ = false;
  std::string refusal_;
  std::vector<int> acked_;
};

}  // namespace fruexport
