/*
 * Parses the broker address, reads the broker password and drives one libmosquitto connection from
 * connect to disconnect. The owner calls connect(), then loop() until the broker's answer arrives,
 * then alternates publish(), loop() and takeAcked(). The library's callbacks only record what
 * happened in connected_, broken_, refusal_ and acked_, and the owner reads these between calls.
 * No code sets broken_ back to false, so after a failure the owner needs a new object.
 */
#include "mqttclient.h"
#include "ParseInt.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fruexport {
namespace {

void initLibrary() {
  // The library's global setup must happen once however many clients are made, also when two
  // threads construct their first client together. Cleanup waits for process exit because no
  // single client knows whether it is the last one.
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    std::atexit([] { mosquitto_lib_cleanup(); });
  });
}

// MOSQ_ERR_ERRNO means the cause is in errno, so this must run before another system call can
// overwrite it.
std::string mosqError(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
}

}  // namespace

std::string BrokerAddress::text() const {
  if (unixSocket()) return host;
  // An IPv6 host is stored without brackets, so they are put back to keep the port apart: host
  // "::1" and port 1883 give "[::1]:1883".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

int parseBrokerAddress(const std::string& text, BrokerAddress& out, std::string& error) {
  if (text.empty()) {
    error = "the broker address is empty";
    return -1;
  }
  // The slash test comes before the search for ':', so a path that contains a colon is not split
  // into host and port. Port 0 marks the result as a socket, which is what unixSocket() tests.
  if (text.find('/') != std::string::npos) {
    if (text.size() > MAX_UNIX_PATH_BYTES) {
      error = "the broker's socket path " + text + " is longer than " +
              std::to_string(MAX_UNIX_PATH_BYTES) + " bytes";
      return -1;
    }
    out = BrokerAddress{text, 0};
    return 0;
  }
  std::string host = text;
  std::string port;
  // A missing ']', an empty "[]" and text other than ':' after the bracket are refused. "[::1]"
  // alone is accepted and keeps the default port.
  if (text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close == 1 ||
        (close + 1 < text.size() && text[close + 1] != ':')) {
      error = "the broker address \"" + text + "\" is not [ADDRESS]:PORT";
      return -1;
    }
    // For "[::1]:8883" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port starts at index 6, "8883".
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
    if (close + 1 < text.size() && port.empty()) {
      error = "the broker address \"" + text + "\" has an empty port";
      return -1;
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
    // A second colon means a bare IPv6 address, where the last group could not be told from a
    // port.
    if (text.find(':', colon + 1) != std::string::npos) {
      error = "the broker address \"" + text + "\" has several ':' (write IPv6 as [ADDRESS]:PORT)";
      return -1;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) {
      error = "the broker address \"" + text + "\" has an empty port";
      return -1;
    }
  }
  if (host.empty()) {
    error = "the broker address \"" + text + "\" has no host";
    return -1;
  }
  int portNumber = 1883;
  if (!port.empty()) {
    // Only digits pass, so "+1883" fails here and parseInt is left to judge the range. Its lower
    // bound of 1 also keeps a TCP address from getting the port 0 that stands for a socket.
    if (port.find_first_not_of("0123456789") != std::string::npos) {
      error = "the broker port \"" + port + "\" is not a number";
      return -1;
    }
    if (!tmv::parseInt(port, portNumber, 1, 65535)) {
      error = "the broker port " + port + " is not in 1..65535";
      return -1;
    }
  }
  out = BrokerAddress{host, portNumber};
  return 0;
}

int readPasswordFile(const std::string& path, std::string& password, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use fstat on the open descriptor, so they describe the very file that is read, even if
  // the path is replaced meanwhile.
  tmv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = "cannot read the broker password file " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "the broker password file " + path + " is not a regular file";
    return -1;
  }
  // Any permission bit for group or others is enough to refuse, write and execute included: 0640 &
  // 077 leaves 040, and the error shows "0640".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "the broker password file " + path + " has mode " + mode +
            ": others than its owner may read it (chmod 600)";
    return -1;
  }
  if (static_cast<std::size_t>(st.st_size) > MAX_PASSWORD_BYTES) {
    error = "the broker password file " + path + " is larger than " +
            std::to_string(MAX_PASSWORD_BYTES) + " bytes";
    return -1;
  }
  std::string text(MAX_PASSWORD_BYTES, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) {
    error = "cannot read the broker password file " + path + ": " + std::strerror(errno);
    return -1;
  }
  text.resize(static_cast<std::size_t>(n));
  // Without a newline find() returns npos and the whole text is kept. With "secret\r\n" the cut
  // leaves "secret\r" and the next line drops the '\r'.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = "the broker password file " + path + " holds no password on its first line";
    return -1;
  }
  password = std::move(text);
  return 0;
}

MqttClient::MqttClient(Options options) : options_(std::move(options)) {
  initLibrary();
}

// Sends no DISCONNECT: an owner that wants a clean end calls disconnect() first, or the broker
// treats the loss as unclean and publishes the will.
MqttClient::~MqttClient() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

int MqttClient::connect(std::string& error) {
  // mosq_ stays set after a later step fails, so calling connect() again on the same object ends
  // here instead of retrying.
  if (mosq_ != nullptr) {
    error = "already connected";
    return -1;
  }
  // A clean session: the broker keeps nothing for us; what was not acknowledged is
  // published again from the owner's cursor.
  mosq_ = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(),
                        /* clean_session = */ true, this);
  if (mosq_ == nullptr) {
    error = "cannot create an MQTT client: " + std::string(std::strerror(errno));
    broken_ = true;
    return -1;
  }
  // Everything from here to mosquitto_connect() has to be set before it, because the will and the
  // credentials travel in the CONNECT packet and the TLS options shape the handshake.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(mosq_, options_.maxInflight);
  mosquitto_connect_callback_set(mosq_, &MqttClient::onConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::onDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::onPublish);
  if (!options_.willTopic.empty()) {
    int rc = mosquitto_will_set(mosq_, options_.willTopic.c_str(),
                                static_cast<int>(options_.willPayload.size()),
                                options_.willPayload.data(), 1, /* retain = */ true);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot set the will on " + options_.willTopic + ": " + mosqError(rc);
      broken_ = true;
      return -1;
    }
  }
  if (options_.tls.enabled) {
    const BrokerTls& t = options_.tls;
    // The library takes null as "not given", while an empty string would be used as a file name.
    // The pointer refers into options_, which outlives the call.
    auto orNull = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
    // The system folder is used only when neither CA setting is given. With a caFile alone this is
    // null, so the system's certificates do not widen what that file accepts.
    const char* caPath = t.caFile.empty() && t.caPath.empty() ? SYSTEM_CA_PATH : orNull(t.caPath);
    int rc = mosquitto_tls_set(mosq_, orNull(t.caFile), caPath, orNull(t.certFile),
                               orNull(t.keyFile), nullptr);
    // Peer verification on (1), the library's default protocol versions and ciphers.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    // False keeps the check that the certificate names the host; the peer verification set above
    // covers only who signed it.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot set up TLS to the broker at " + options_.broker.text() + ": " + mosqError(rc);
      broken_ = true;
      return -1;
    }
  }
  if (!options_.username.empty()) {
    int rc =
        mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot set the broker user name: " + mosqError(rc);
      broken_ = true;
      return -1;
    }
  }
  // Success means only that the connection was opened and CONNECT handed over. The broker's
  // verdict comes to onConnect() during a later loop().
  int rc = mosquitto_connect(mosq_, options_.broker.host.c_str(), options_.broker.port,
                             options_.keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_TLS) refusal_ = tlsRefusal();
    error = rc == MOSQ_ERR_TLS ? refusal_
                               : "cannot connect to the broker at " + options_.broker.text() +
                                     ": " + mosqError(rc);
    broken_ = true;
    return -1;
  }
  return 0;
}

std::string MqttClient::tlsRefusal() const {
  return "the TLS handshake with the broker at " + options_.broker.text() +
         " failed (its certificate is not signed by the CA given, or does not name the host; "
         "or it does not speak TLS)";
}

int MqttClient::publish(const std::string& topic, const std::string& payload, bool retain, int& mid,
                        std::string& error) {
  if (mosq_ == nullptr || broken_) {
    error = "not connected to the broker";
    return -1;
  }
  int id = 0;
  // The return code says that the library took the message, not that the broker has it. That is
  // known once takeAcked() returns the same id.
  int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot publish on " + topic + ": " + mosqError(rc);
    // These codes mean that the connection itself is gone. Another error, such as a payload that
    // is too large, concerns this message alone and leaves the client usable.
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
      broken_ = true;
      connected_ = false;
    }
    return -1;
  }
  mid = id;
  return 0;
}

int MqttClient::loop(int timeoutMs, std::string& error) {
  if (mosq_ == nullptr || broken_) {
    error = "not connected to the broker";
    return -1;
  }
  int rc = mosquitto_loop(mosq_, timeoutMs, 1);
  // broken_ is tested again because onConnect() or onDisconnect() may have set it during the call,
  // even when the call itself reports success.
  if (rc != MOSQ_ERR_SUCCESS || broken_) {
    broken_ = true;
    connected_ = false;
    // A refusal already stored by onConnect() is kept, since it holds the broker's own reason.
    if (rc == MOSQ_ERR_TLS && refusal_.empty()) refusal_ = tlsRefusal();
    error = !refusal_.empty() ? refusal_
                              : "lost the connection to the broker at " + options_.broker.text() +
                                    ": " + mosqError(rc);
    return -1;
  }
  return 0;
}

void MqttClient::disconnect() {
  if (mosq_ == nullptr || broken_) return;
  // The rounds below wait at most about 100 ms (10 times 10 ms), so a silent broker cannot hold up
  // the owner. Acknowledgements that arrive in them still reach acked_ and can be taken
  // afterwards, whereas publish() and loop() then return -1.
  mosquitto_disconnect(mosq_);
  // Sends the DISCONNECT; the loop reports "no connection" once it is out.
  for (int i = 0; i < 10 && mosquitto_loop(mosq_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
  }
  connected_ = false;
  broken_ = true;
}

std::vector<int> MqttClient::takeAcked() {
  std::vector<int> out;
  // The swap empties acked_, so each recorded acknowledgement is handed out once.
  out.swap(acked_);
  return out;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc == 0) {
    c->connected_ = true;
  } else {
    // The callback cannot return an error, so it leaves the reason here and loop() reports it when
    // the library call returns.
    c->refusal_ = "the broker at " + c->options_.broker.text() +
                  " refused the connection: " + mosquitto_connack_string(rc);
    c->broken_ = true;
  }
}

void MqttClient::onDisconnect(mosquitto*, void* self, int) {
  auto* c = static_cast<MqttClient*>(self);
  c->connected_ = false;
  c->broken_ = true;
}

// Only notes the id, so the owner handles acknowledgements outside the library's callback. At QoS
// 1 the library calls this when the PUBACK arrives.
void MqttClient::onPublish(mosquitto*, void* self, int mid) {
  static_cast<MqttClient*>(self)->acked_.push_back(mid);
}

}  // namespace fruexport
