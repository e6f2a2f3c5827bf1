// Where the history database is, one rule for its writer (fruhistd) and its readers
// (fructl history):
//   --db PATH                                 always wins;
//   $STATE_DIRECTORY/history.db               the writer under systemd (StateDirectory=tmv);
//   <run dir>/history.db                      when a run directory is given (--run-dir or
//                                             TMV_RUN_DIR): unprivileged and dev runs keep
//                                             the history beside their doors; a reader
//                                             looks there when the file exists;
//   /var/lib/tmv/history.db                   otherwise: the installed service's file.
// Pure functions of their arguments and the environment; thread-safe.
#pragma once

#include <string>

namespace tmv::history {

inline constexpr const char* HISTORY_FILE_NAME = "history.db";
inline constexpr const char* SYSTEM_HISTORY_DIR = "/var/lib/tmv";

// `runDir` is the run directory given by option or environment, "" when none was.
std::string defaultWriterPath(const std::string& runDir);
std::string defaultReaderPath(const std::string& runDir);

}  // namespace tmv::history
