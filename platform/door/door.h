// The door framework: a local remote-procedure endpoint on a Unix-domain socket.
//
// A call carries a method id and typed parameters; the reply carries typed results.
// A client keeps its connections and sends call after call on them; the server serves
// every connection of its doors from one pool of worker threads, and a call that blocks
// holds one worker while the pool grows (up to MAX_CONCURRENT_CALLS) for the others.
// Who may call is the framework's to decide, per door and per method, from the peer's
// credentials on the socket: root and the server's own user may call every method; a
// member of the readers' or operators' group (setRoleGroup) may call the methods that the
// service's access table (DoorService::accessTable) gives that role; anyone else, or a
// method beyond the caller's role, gets DOOR_E_ACCESS with a message naming the role it
// lacks, and nothing is dispatched. The wire format is described in
// docs/door-wire-format.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ResultRanges.h"
#include "TMVComponent.h"

namespace tmv::door {

// Result codes of the framework (never 0; distinct from the daemons' own codes).
enum DoorResult : int {
  DOOR_OK = 0,
  DOOR_E_UNREACHABLE = 1001,  // no such door file, not a socket, or nobody serves it
  DOOR_E_TIMEOUT = 1002,      // no reply within the client's timeout
  DOOR_E_PROTOCOL = 1003,     // a malformed or oversized message, or a wrong version
  DOOR_E_ACCESS = 1004,       // the caller is not allowed to call this door
  DOOR_E_NO_REPLY = 1005,     // the dispatch returned without replying (or no method)
  DOOR_E_TYPE = 1006,         // a result or parameter of another type than expected
  DOOR_E_SHUTDOWN = 1007,     // the server is stopping
  DOOR_E_BUSY = 1008,         // the server is at one of its limits (calls, connections, bytes)
  DOOR_E_PERMISSION = 1009,   // the door file's permissions keep the caller out
  // Results of the server side (doorCreate, registerObj):
  DOOR_E_INVALID = 1010,  // no service registered, a null argument, or a path too long
  DOOR_E_IN_USE = 1011,   // a live server already serves that path
  DOOR_E_EXISTS = 1012,   // a file that is not a socket is at that path (left alone)
  DOOR_E_SYSTEM = 1013,   // the system refused (errno tells what); out of descriptors, ...
};

// The name of a DoorResult ("DOOR_E_TIMEOUT"), or nullptr for any other value.
const char* resultName(int result);
// What a DoorResult means in words ("permission denied"), or nullptr for any other value.
const char* resultText(int result);

// Limits on everything a peer controls.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;   // whole request or reply
inline constexpr std::size_t MAX_VALUES = 64;               // parameters or results per call
inline constexpr std::size_t MAX_BYTES_VALUE = 512 * 1024;  // one string/bytes value
// Calls one DoorServer serves at once (one worker thread each); a caller beyond it gets
// DOOR_E_BUSY at once instead of waiting in a queue until its timeout.
inline constexpr int MAX_CONCURRENT_CALLS = 256;
// Connections one DoorServer keeps open at once (each holds a descriptor and its buffered
// bytes); a connection beyond it is answered DOOR_E_BUSY and closed.
inline constexpr int MAX_CONNECTIONS = 1024;
// Bytes one door holds, summed over its connections, for requests that have not fully
// arrived (a request that arrives whole in one record is served without being held).
// Each request's buffer grows only with the bytes received, but without a bound on the
// sum, clients that each send half of a large request would make the server hold up to
// MAX_CONNECTIONS x MAX_MESSAGE_BYTES (1 GiB). Eight requests of the largest size may be
// on their way at once; a request whose bytes would take its door beyond the limit is
// answered DOOR_E_BUSY and its connection closed, which gives its bytes back at once.
inline constexpr std::size_t MAX_PENDING_REQUEST_BYTES = 8 * MAX_MESSAGE_BYTES;
// How long a server waits for a connected client's whole request, and keeps a connection
// that carries no call, before closing it: a client that connects and sends nothing (or
// half a request) holds a descriptor for that long at most. Clients reconnect unseen.
inline constexpr int REQUEST_READ_TIMEOUT_MS = 5000;
// How long a server waits for a client to take its reply.
inline constexpr int REPLY_WRITE_TIMEOUT_MS = 5000;
// Overrides REQUEST_READ_TIMEOUT_MS for this process (tests); <= 0 restores it.
void setRequestReadTimeoutMs(int ms);

using Value = std::variant<std::int32_t, std::uint32_t, TMVComponent, std::string>;

// What a caller may do at a door; each role includes those before it.
enum class Role : std::uint8_t {
  NONE = 0,      // no role: refused when it connects
  READER = 1,    // may look: the methods a door's table gives READER
  OPERATOR = 2,  // may also act: the methods given OPERATOR
  PLATFORM = 3,  // root and the server's own user: every method, listed or not
};

// One line of a door's access table: the least role that may call `method`, and the
// method's name for the refusal message ("insert").
struct MethodRole {
  unsigned method;
  Role role;
  const char* name;
};
// A door's access table, in static storage. A method it does not list is PLATFORM's
// alone, so a new method is closed to the roles until its line is added.
using AccessTable = std::span<const MethodRole>;
// True when no method has two lines (the first would win unseen); for static_assert.
constexpr bool eachMethodOnce(AccessTable table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j)
      if (table[i].method == table[j].method) return false;
  return true;
}

// The groups the programs give the two roles unless told otherwise (vexad and platsim
// --reader-group, --operator-group); units/tmv.sysusers.conf creates them.
inline constexpr const char* DEFAULT_READER_GROUP = "tmv-readers";
inline constexpr const char* DEFAULT_OPERATOR_GROUP = "tmv-operators";

// Default client timeout; environment TMV_DOOR_TIMEOUT_MS overrides it.
int defaultTimeoutMs();

class Channel;

// One door client. Its connections are kept for later calls: every DoorClient of this
// process for the same path shares them (constructing a client is a cache look-up, not a
// connection), a call takes a free one or makes a new one, so calls from several threads
// run side by side and never wait behind a blocked one. A connection the server closed
// (it restarted, or dropped an idle connection) is replaced unseen: the call is sent
// again on a new connection only when the server cannot have read it; a request is never
// run twice. A child process after fork() never uses its parent's connections.
// Thread-safe.
class DoorClient {
 public:
  explicit DoorClient(std::string path, int timeoutMs = defaultTimeoutMs());
  ~DoorClient();
  DoorClient(const DoorClient&);
  DoorClient& operator=(const DoorClient&);
  // 0 and the results, or a DoorResult (results untouched). A server that is not
  // running gives DOOR_E_UNREACHABLE at once; a door file the caller may not open gives
  // DOOR_E_PERMISSION; no whole reply within the timeout gives DOOR_E_TIMEOUT.
  int call(unsigned method, const std::vector<Value>& params, std::vector<Value>& results) const;
  const std::string& path() const { return path_; }
  // What the server said with the last call of this thread that it refused with
  // DOOR_E_ACCESS (which role the caller lacked), or "" (set by every call).
  static const std::string& lastRefusal();

 private:
  // call() itself; also says the bytes sent and received, for the call trace (DoorTrace.h).
  int callTraced(unsigned method, const std::vector<Value>& params, std::vector<Value>& results,
                 std::size_t& requestBytes, std::size_t& replyBytes) const;

  std::string path_;
  int timeoutMs_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace tmv::door

// The service side. methodDispatch() is called once per door call, on the worker thread
// serving it; getMethodID/getParam/setReturn/doorReturn act on the call of the calling
// thread, so one service object serves many calls at once. Destroying a service waits for
// its dispatches running on other threads, and refuses (DOOR_E_SHUTDOWN) calls that arrive
// meanwhile; a dispatch may destroy its own service.
class DoorService {
 public:
  explicit DoorService(bool multiThreaded);
  virtual ~DoorService();
  DoorService(const DoorService&) = delete;
  DoorService& operator=(const DoorService&) = delete;

  virtual void methodDispatch() = 0;
  // Which role each method needs. The default lists none: only root and the server's own
  // user may call. Read once, when a door is created for the service.
  virtual tmv::door::AccessTable accessTable() const { return {}; }
  // The words of the door's metrics, read once when a door is created for the service
  // and copied (the door's counters outlive the service): its methods' names ("get"; the
  // default: the access table's names; a method left out is counted by its number) and
  // the tables naming the status codes its replies carry (the door framework's own codes
  // are named without them).
  struct MethodName {
    unsigned method;
    const char* name;
  };
  virtual std::vector<MethodName> methodNames() const;
  virtual std::vector<std::span<const tmv::results::ResultWords>> resultTables() const {
    return {};
  }

 protected:
  unsigned getMethodID();
  // Reads the next parameter in order. 0, or DOOR_E_TYPE (a parameter of another type) /
  // DOOR_E_PROTOCOL (no parameter left); the value is untouched then and the read
  // position does not move.
  int getParam(TMVComponent& value);
  int getParam(int& value);
  int getParam(unsigned& value);
  int getParam(std::string& value);
  // Appends a result.
  void setReturn(int value);
  void setReturn(unsigned value);
  void setReturn(const std::string& value);
  // Sends the reply with the results set so far. Later calls in the same dispatch do nothing.
  void doorReturn();
};

// Creates and serves doors. Destroying it stops accepting, lets calls in progress finish,
// and removes its socket files. Thread-safe.
class DoorServer {
 public:
  explicit DoorServer(int flags);
  virtual ~DoorServer();
  DoorServer(const DoorServer&) = delete;
  DoorServer& operator=(const DoorServer&) = delete;

  // Registers the service that the next doorCreate serves. 0 or DOOR_E_INVALID (null).
  int registerObj(DoorService* service, int flags);
  // Creates the door file at `path` and serves it: a socket of mode 0600, or 0666 when the
  // service's access table gives a role something and a role group is set (the server
  // then decides per call; a stale socket file is replaced, a live one refused). 0, or
  // DOOR_E_INVALID (no service registered, null or too long a path), DOOR_E_IN_USE (a live server
  // has it), DOOR_E_EXISTS (not a socket: left alone), DOOR_E_PERMISSION (the directory or the
  // group cannot be used), DOOR_E_SHUTDOWN, or DOOR_E_SYSTEM with errno saying why.
  int doorCreate(const char* path, int flags);
  // Stops accepting and waits for the calls in progress; idempotent.
  void shutdown();
  // Calls being served right now (tests).
  int callsInProgress() const;
  // Worker threads running right now (tests): a server at rest keeps one.
  int workers() const;
  // Bytes held for requests that have not fully arrived, on every connection (tests):
  // the memory of their buffers, at most MAX_PENDING_REQUEST_BYTES per door.
  std::size_t bytesBuffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Host pieces for "is this door served" -------------------------------------------
// On this host a door file is a socket.
inline constexpr unsigned S_IFDOOR_MODE = 0xC000;  // == S_IFSOCK
// Flags with which a door file is opened for door_info (sockets need O_PATH on Linux).
int doorOpenFlags();
struct door_info_t {
  pid_t di_target;  // process id of the door's server, or -1
};
// Fills `info` from the peer credentials of a connection to the door open as `fd`.
// 0 on success; -1 with errno set when nobody serves it (a stale socket file).
int door_info(int fd, door_info_t* info);

// The older name of setRoleGroup(Role::OPERATOR, gid): its members may read and act
// (environment TMV_DOOR_GROUP, a group name or number, read at first use). -1: none.
void setAllowedGroup(gid_t gid);

namespace tmv::door {
// The door call the calling thread is serving right now (the innermost): the door file it
// came in on and its method number. False, with both untouched, on a thread that serves
// no door call. For code below a service that records on whose behalf it runs.
bool servingCall(std::string& door, unsigned& method);
// The group a --allowed-group style setting names: a group name first, else a decimal
// group number (like chown). False when it names no group (gid untouched then).
bool parseGroup(const std::string& text, gid_t& gid);
// The operators' group now, or -1 (gid_t) when none (the older name).
gid_t allowedGroup();
// The group whose members hold `role` (READER or OPERATOR; others are ignored), or -1
// (gid_t) for none. Set before the doors are created: a door's file is opened to other
// users only when some role group is set at its creation. Thread-safe.
void setRoleGroup(Role role, gid_t gid);
gid_t roleGroup(Role role);
// Sets the group of `role` from a setting: "" sets none; else a group name or number
// (parseGroup). `given` says the operator named it: a group that does not exist is then
// an error; a default name that names no group sets none, as no such group has members.
// "" on success, else the message naming the option's group ("reader group x: no such
// group").
std::string configureRoleGroup(Role role, const std::string& setting, bool given);
// "reader", "operator", "platform".
const char* roleName(Role role);
// Makes the directory that holds door files, with each missing parent: every directory it
// creates is 0700, or 0755 when a role group is set (so that readers and operators reach
// the door files; only the owner may write in it either way); an existing one is left as
// it is. "" on success, else a message naming the path at fault.
std::string makeDoorDirectory(const std::string& dir);
// With a role group set: "" when others may reach door files in `dir`, else a sentence
// saying that its mode keeps readers and operators out (for the daemon to report).
// Without one: "".
std::string rolesReachNote(const std::string& dir);
// Why doorCreate(path) failed with `rc` (errno `err` as it stood then), in words: "another
// server answers on it" only for DOOR_E_IN_USE.
std::string doorCreateError(const std::string& path, int rc, int err);
}  // namespace tmv::door
