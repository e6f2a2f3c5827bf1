// The platform message logger.
//
// Calling convention (one report): check logThisLevel(level); lock msgPartsMutex; fill
// msgParts (time, source file, line, level); set msgAction to 0; call logMsg(id, args...),
// which formats the catalogue's text for id with the arguments and releases
// msgPartsMutex. TMV_REPORT does all of it; no caller repeats the steps by hand.
//
// Message identifiers are typed: MsgId<Args...> carries its numeric value, its text and
// the argument types its text expects, so logMsg(id, ...) with the wrong count or types
// does not compile. Identifier 0 takes a printf format and its arguments instead, checked
// by the compiler's format attribute.
//
// Thread safety: every function here may be called from any thread. The sinks are
// guarded by the logger's own lock, taken inside logMsg after the record is complete.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

// High-resolution time in nanoseconds. The type is the one the host's own headers give
// hrtime_t where they have one, so both may be seen by one file.
typedef long long hrtime_t;
namespace tmv {
// Nanoseconds from an arbitrary fixed point, never going backwards. In the platform's
// namespace: some hosts' headers define a gethrtime() of their own (inline), and code
// that includes those and this header must still compile.
hrtime_t gethrtime();
}  // namespace tmv

// The shared record of the report being made; guarded by msgPartsMutex.
struct MsgParts {
  hrtime_t time;
  char file[128];  // source file name: at most 127 characters, always terminated
  int line;
  int level;
};
extern MsgParts msgParts;
extern pthread_mutex_t msgPartsMutex;
extern int msgAction;

// True when reports of `level` are written anywhere (level <= threshold). Levels run from
// 0 (most severe) upwards; the default threshold is 4.
bool logThisLevel(int level);

namespace tmv::log {

// One formatted argument as the recording sink keeps it: integers widened to 64 bits,
// strings copied.
using Arg = std::variant<std::int64_t, std::string>;
using Args = std::vector<Arg>;

template <class... Ts>
struct MsgId {
  int value;
  const char* name;  // the identifier's own name, e.g. "GET_NODE_BY_PATH_FAILED"
  const char* text;  // printf format whose conversions match Ts...
  constexpr operator int() const { return value; }
};

// What a sink receives for one report.
struct Record {
  int id;              // 0 for a free-format report
  std::string idName;  // "" for id 0
  int level;
  std::string file;
  int line;
  hrtime_t time;
  std::string text;  // the formatted message
  Args args;         // the arguments, in order
};

// Fills msgParts; REQUIRES: msgPartsMutex held by the caller.
void fillMsgParts(const char* file, int line, int level);

// Threshold, message-log file and foreground (standard error) settings. Defaults come
// from the environment: TMV_LOG_LEVEL, TMV_LOG_FILE; foreground is off until set.
void setLevel(int threshold);
int level();
// Opens (appending) the message-log file under the rules of LogPath.h (no symbolic link,
// no directory others may write); "" closes it. Returns 0 or errno (checkLogFile says why).
int setLogFile(const std::string& path);
void setForeground(bool toStderr);

// Recording sink for tests: every record is kept until stopRecording(). Returns the
// records so far (a copy). Recording does not depend on the threshold's other sinks.
void startRecording();
std::vector<Record> recorded();
void stopRecording();

// Internal: copies msgParts and releases msgPartsMutex (REQUIRES: held by the caller).
// Nothing that allocates, and so nothing that may throw, runs with msgPartsMutex held:
// a failed allocation in a report must not leave every other reporter blocked.
MsgParts takeMsgParts();
// Internal: sends one formatted report to the sinks.
void emit(const MsgParts& parts, int id, const char* idName, std::string text, Args args);
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <class T>
Arg toArg(const T& v) {
  if constexpr (std::is_convertible_v<T, std::string_view> && !std::is_integral_v<T>)
    return std::string(std::string_view(v));
  else
    return static_cast<std::int64_t>(v);
}

template <class Want, class Have>
inline constexpr bool argFits = std::is_convertible_v<const Have&, Want> ||
                                (std::is_same_v<Want, const char*> &&
                                 std::is_same_v<std::decay_t<Have>, std::string>);

// Converts an argument to the type its format conversion expects; std::string values
// pass their c_str().
template <class Want, class Have>
auto toFormatArg(const Have& v) {
  if constexpr (std::is_same_v<Want, const char*>) {
    if constexpr (std::is_same_v<std::decay_t<Have>, std::string>)
      return v.c_str();
    else
      return static_cast<const char*>(v);
  } else {
    return static_cast<Want>(v);
  }
}

}  // namespace tmv::log

// Releases msgPartsMutex, then formats the catalogue entry `id` with `args` (types
// checked at compile time) from the record as it was. REQUIRES: msgPartsMutex held and
// msgParts filled.
template <class... Ts, class... As>
void logMsg(const tmv::log::MsgId<Ts...>& id, const As&... args) {
  static_assert(sizeof...(Ts) == sizeof...(As), "wrong number of arguments for this message");
  static_assert((tmv::log::argFits<Ts, As> && ...),
                "argument type does not match this message's format");
  const MsgParts parts = tmv::log::takeMsgParts();
  std::string text = tmv::log::format(id.text, tmv::log::toFormatArg<Ts>(args)...);
  tmv::log::emit(parts, id.value, id.name, std::move(text), {tmv::log::toArg(args)...});
}
// Free-format report (identifier 0). REQUIRES: as above.
void logMsg(int zero, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One whole report by the convention above.
#define TMV_REPORT(lvl, id, ...)                         \
  do {                                                   \
    if (logThisLevel(lvl)) {                             \
      pthread_mutex_lock(&msgPartsMutex);                \
      tmv::log::fillMsgParts(__FILE__, __LINE__, (lvl)); \
      msgAction = 0;                                     \
      logMsg(id, __VA_ARGS__);                           \
    }                                                    \
  } while (0)

#include "msgcat.h"
