// Stream elements as vexad delivers them, for the history's tests: tree events as they
// are today and unit records as the stream's contract describes them (their JSON
// shapes: docs/vexad.md). Each builder returns one element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace histtest {

using nlohmann::json;

// The tests of `rowOf` refuse a boot id that is short or has upper-case digits, so both ids here
// are 32 lower-case hex digits. They also differ in their first digit, 5 and 0, because the
// reader's filter test labels rows by that digit alone.
inline const std::string BOOT_A = "5f0c2a9e8d7b41c3a6e2f10b9c8d7e6a";
inline const std::string BOOT_B = "0123456789abcdef0123456789abcdef";

// "2026-12-31T10:00:SS.000000Z" plus `ms` milliseconds, for readable fixtures.
inline std::string at(int secondsAfter10, int ms = 0) {
  char buf[64];
  // Minutes and seconds come from one count, so at(200) is 10:03:20 and at(0, 100) is
  // 10:00:00.100000. Nothing carries into the hour or from `ms` into the seconds: keep the count
  // within 0..3599 and `ms` within 0..999, or the text is no valid time.
  std::snprintf(buf, sizeof buf, "2026-12-31T10:%02d:%02d.%03d000Z", secondsAfter10 / 60,
                secondsAfter10 % 60, ms);
  return buf;
}

// An empty `fruPath` makes the event of a removal: the FRU node then has an empty path and
// `attached` false, while the parent node keeps its path. A test can therefore still find a
// removal by its location.
inline json treeEvent(const std::string& boot, std::uint64_t seq, const std::string& time,
                      const std::string& name, const std::string& location,
                      const std::string& fruPath) {
  // The node's name is what follows the last slash, so ".../SB0/cpu" gives "cpu". A removal has no
  // path to take it from and falls back to "cpu".
  const std::string fruName = fruPath.empty() ? "cpu" : fruPath.substr(fruPath.rfind('/') + 1);
  // The nested braces decide the JSON type: a list made up of pairs that start with a string
  // becomes an object, and `attrs`, a list of such objects, becomes an array. Dropping or adding a
  // brace level changes the shape without a compile error.
  return {{"seq", seq},
          {"boot", boot},
          {"time", time},
          {"name", name},
          {"attrs",
           {{{"name", "vexa-parent-handle"},
             {"type", "uint64"},
             {"value", 40},
             {"node",
              {{"name", location.substr(location.rfind('/') + 1)},
               {"path", location},
               {"class", "location"},
               {"attached", true}}}},
            {{"name", "vexa-fru-handle"},
             {"type", "uint64"},
             {"value", 42},
             {"node",
              {{"name", fruName},
               {"path", fruPath},
               {"class", fruName},
               {"attached", !fruPath.empty()}}}},
            {{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", 151322625}}}}};
}

inline json hotPlugCause(const std::string& method) {
  return {{"type", "hot-plug"}, {"method", method}};
}
inline json rebuildCause(const std::string& reason) {
  return {{"type", "rebuild"}, {"reason", reason}};
}

// `location` and `kind` are given apart because the path is built from them: ".../EXB5/exb/SB0"
// and "cpu" give ".../EXB5/exb/SB0/cpu". A "removed" record has an empty path but keeps its
// location. `events` lists the seqs of the tree events behind the change and is empty by default.
inline json unitRecord(const std::string& boot, std::uint64_t seq, const std::string& time,
                       const std::string& change, const std::string& unit,
                       const std::string& location, const std::string& kind, const json& cause,
                       int oldState, int newState, std::vector<std::uint64_t> events = {}) {
  return {{"seq", seq},
          {"boot", boot},
          {"time", time},
          {"record", "unit"},
          {"change", change},
          {"unit", unit},
          {"path", change == "removed" ? "" : location + "/" + kind},
          {"location", location},
          {"kind", kind},
          {"container_info", 151322625},
          {"old_state", oldState},
          {"new_state", newState},
          {"events", events},
          {"cause", cause}};
}

// The reason stands at the top level here, not inside a `cause` object as in a unit record.
inline json rebuildBegin(const std::string& boot, std::uint64_t seq, const std::string& time,
                         const std::string& reason) {
  return {{"seq", seq},
          {"boot", boot},
          {"time", time},
          {"record", "rebuild-begin"},
          {"reason", reason}};
}

inline json rebuildEnd(const std::string& boot, std::uint64_t seq, const std::string& time,
                       const std::string& reason, int units, int modules) {
  return {{"seq", seq},       {"boot", boot},   {"time", time},      {"record", "rebuild-end"},
          {"reason", reason}, {"units", units}, {"modules", modules}};
}

// `seq` is the last position lost, not the first one still held: with 2 stored last, a notice with
// seq 9 means that 3..9 are missing. There is no `time` and no `record` key.
inline json resync(const std::string& boot, std::uint64_t seq, const std::string& reason) {
  return {{"notice", "resync"}, {"boot", boot}, {"seq", seq}, {"reason", reason}};
}

// A day of one machine: a start-up rebuild, then EXB5's CPU board powered off and
// pulled, a replacement inserted and powered on, and a failed build on EXB1's board.
inline std::vector<json> aDay(const std::string& boot = BOOT_A) {
  const std::string sb0 = "/frutree/chassis/EXB5/exb/SB0";
  const std::string sb1 = "/frutree/chassis/EXB1/exb/SB1";
  // The seqs run from 1 to 14 without a hole, so the element at index i has seq i + 1, and tests
  // pick elements and count rows by that. Inserting an element means renumbering the later ones,
  // the `events` lists that name them, and the seqs the tests expect. The last record is on EXB10
  // so that a search for EXB1 has a near miss to leave out.
  return {
      rebuildBegin(boot, 1, at(0), "start-up"),
      treeEvent(boot, 2, at(0, 100), "vexa-fru-added", "/frutree/chassis/EXB5",
                "/frutree/chassis/EXB5/exb"),
      unitRecord(boot, 3, at(0, 100), "inserted", "EXB5", "/frutree/chassis/EXB5", "exb",
                 rebuildCause("start-up"), 0, 1, {2}),
      treeEvent(boot, 4, at(0, 200), "vexa-fru-added", sb0, sb0 + "/cpu"),
      unitRecord(boot, 5, at(0, 200), "inserted", "EXB5/SB0", sb0, "cpu", rebuildCause("start-up"),
                 0, 1, {4}),
      rebuildEnd(boot, 6, at(1, 500), "start-up", 2, 40),
      unitRecord(boot, 7, at(60), "powered-off", "EXB5/SB0", sb0, "cpu", hotPlugCause("poweroff"),
                 1, 0),
      treeEvent(boot, 8, at(70), "vexa-fru-removed", sb0, ""),
      unitRecord(boot, 9, at(70), "removed", "EXB5/SB0", sb0, "cpu", hotPlugCause("remove"), 1, 0,
                 {8}),
      treeEvent(boot, 10, at(80), "vexa-fru-added", sb0, sb0 + "/cpu"),
      unitRecord(boot, 11, at(80), "inserted", "EXB5/SB0", sb0, "cpu", hotPlugCause("insert"), 0, 1,
                 {10}),
      unitRecord(boot, 12, at(90), "powered-on", "EXB5/SB0", sb0, "cpu", hotPlugCause("poweron"), 0,
                 1),
      unitRecord(boot, 13, at(100), "build-failed", "EXB1/SB1", sb1, "hpci", hotPlugCause("insert"),
                 0, 1),
      unitRecord(boot, 14, at(110), "powered-off", "EXB10/SB0", "/frutree/chassis/EXB10/exb/SB0",
                 "cpu", {{"type", "reset"}}, 1, 0),
  };
}

}  // namespace histtest
