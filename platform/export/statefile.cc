/*
 * Loads and saves the exporter's position in the event stream as a small JSON file. Loading checks
 * the size, the JSON form and each field in turn before it hands anything over, and saving
 * replaces the whole file in one step. The two share the field names and STATE_SCHEMA, so a change
 * to the format must be made in both.
 */
#include "statefile.h"

#include "AtomicFile.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace fruexport {
namespace {

constexpr int STATE_SCHEMA = 1;

std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

int loadState(const std::string& path, SavedState& out, std::string& error) {
  tmv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return 1;
    error = sysError("cannot open the state file", path);
    return -1;
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = sysError("cannot read the state file", path);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so an oversized file is abandoned after at most one chunk beyond
    // the limit. A file of exactly 4096 bytes passes.
    if (text.size() > MAX_STATE_FILE_BYTES) {
      error = "the state file " + path + " is larger than " + std::to_string(MAX_STATE_FILE_BYTES) +
              " bytes: not a state file";
      return -1;
    }
  }
  const std::string bad = "the state file " + path + " is not valid: ";
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /* allow_exceptions = */ false);
  if (j.is_discarded() || !j.is_object()) {
    error = bad + "not a JSON object";
    return -1;
  }
  if (!j.contains("schema") || !j["schema"].is_number_integer() || j["schema"] != STATE_SCHEMA) {
    error = bad + "\"schema\" is not " + std::to_string(STATE_SCHEMA);
    return -1;
  }
  // An empty boot is valid too, so a state saved without a boot id can be loaded again.
  if (!j.contains("boot") || !j["boot"].is_string() ||
      !(j["boot"].get<std::string>().empty() || vexad::isBootId(j["boot"].get<std::string>()))) {
    error = bad + "\"boot\" is not a boot id (" + std::to_string(vexad::BOOT_ID_DIGITS) +
            " hex digits)";
    return -1;
  }
  // The parser stores non-negative integers as unsigned, so -1 and 1.5 are both refused here.
  if (!j.contains("seq") || !j["seq"].is_number_unsigned()) {
    error = bad + "\"seq\" is not a sequence number";
    return -1;
  }
  if (!j.contains("machine") || !j["machine"].is_string()) {
    error = bad + "\"machine\" is not a string";
    return -1;
  }
  SavedState s;
  s.machine = j["machine"].get<std::string>();
  s.cursor.boot = j["boot"].get<std::string>();
  s.cursor.seq = j["seq"].get<std::uint64_t>();
  // Assigned only after every check, so a failed load leaves the caller's state as it was.
  out = std::move(s);
  return 0;
}

int saveState(const std::string& path, const SavedState& state, std::string& error) {
  const nlohmann::json j = {{"schema", STATE_SCHEMA},
                            {"machine", state.machine},
                            {"boot", state.cursor.boot},
                            {"seq", state.cursor.seq}};
  const std::string text = j.dump() + "\n";
  // replaceFile() returns the reason for a failure, or an empty string on success. Mode 0600
  // limits the file to its owner.
  if (std::string why = tmv::replaceFile(path, text, 0600, tmv::Durability::DURABLE);
      !why.empty()) {
    error = "cannot save the state file: " + why;
    return -1;
  }
  return 0;
}

}  // namespace fruexport
