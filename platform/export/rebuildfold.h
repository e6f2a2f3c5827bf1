// A rebuild folded into one message: vexad brackets a rebuild with "rebuild-begin" and
// "rebuild-end" records and writes one unit record per unit it removes and inserts in
// between (260 on the default machine). A fleet view wants one line for it: what caused
// it, how many units and modules it learned, how long it took, and which builds failed.
//
// The fold opens at a begin, takes every unit record caused by that rebuild (a hot-plug
// during a rebuild is not part of it and stays a record of its own), and closes at the
// end with the message. A fold whose begin was not seen (the exporter started inside a
// rebuild) takes nothing: its records go out one by one, and its end still makes the
// message, without the start. Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streamelement.h"

namespace fruexport {

// Failed builds a rebuild message names at most: the machine has 130 units, and a
// rebuild that fails more than that is named by its count alone.
inline constexpr std::size_t MAX_FAILED_NAMED = 256;

class RebuildFold {
 public:
  bool open() const { return open_; }
  const std::string& boot() const { return boot_; }

  // A "rebuild-begin": opens a fold (an open one is dropped: its end never came).
  void begin(const vexad::StreamElement& e);
  // True when `e` is a unit record of the open fold's rebuild: it is folded, and goes
  // into no message of its own.
  bool absorb(const vexad::StreamElement& e);
  // A "rebuild-end": the rebuild message for `machine`, and the fold closes.
  std::string end(const vexad::StreamElement& e, const std::string& machine);
  // Forgets the open fold (a resync, another boot, a lost broker connection: the records
  // it held are published again, or stood for by a summary).
  void discard() { *this = RebuildFold{}; }

 private:
  bool open_ = false;
  std::string boot_;
  std::uint64_t beginSeq_ = 0;
  std::string beginTime_;
  std::string reason_;
  std::uint64_t folded_ = 0;
  std::uint64_t failedCount_ = 0;
  std::vector<std::pair<std::string, std::string>> failed_;  // unit, kind
};

}  // namespace fruexport
