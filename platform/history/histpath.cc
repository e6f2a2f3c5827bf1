/*
 * Picks the history file's path by first match: the writer takes its choice without looking at the
 * disk, the reader probes the run directory first.
 */
#include "histpath.h"

#include <sys/stat.h>

#include <cstdlib>

#include "StateDir.h"

namespace tmv::history {

std::string defaultWriterPath(const std::string& runDir) {
  if (std::string dir = tmv::serviceStateDir(); !dir.empty()) return dir + "/" + HISTORY_FILE_NAME;
  if (!runDir.empty()) return runDir + "/" + HISTORY_FILE_NAME;
  return std::string(SYSTEM_HISTORY_DIR) + "/" + HISTORY_FILE_NAME;
}

std::string defaultReaderPath(const std::string& runDir) {
  if (!runDir.empty()) {
    const std::string p = runDir + "/" + HISTORY_FILE_NAME;
    struct stat sb = {};
    // Any stat() failure, not only a missing file, falls through to the system path.
    if (::stat(p.c_str(), &sb) == 0) return p;
  }
  return std::string(SYSTEM_HISTORY_DIR) + "/" + HISTORY_FILE_NAME;
}

}  // namespace tmv::history
