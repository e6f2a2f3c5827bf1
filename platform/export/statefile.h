// The exporter's state file: the stream cursor (vexad boot id, sequence number) of the
// last event the broker acknowledged, so that a restarted exporter resumes after it.
//
// The file is one JSON object, {"schema": 1, "machine": NAME, "boot": B, "seq": N}, and is
// replaced atomically (a temporary file beside it, fsync, rename, fsync of the folder):
// after a crash or a power loss it holds either the old cursor or the new one, never a
// mix. Functions, no state: thread-safe as far as the file system is.
#pragma once

#include <cstdint>
#include <string>

#include "streampos.h"

namespace fruexport {

// A position in vexad's event stream: the stream's own (streampos.h).
using Cursor = vexad::Cursor;

// A state file is a few dozen bytes; anything larger is not one of ours.
inline constexpr std::size_t MAX_STATE_FILE_BYTES = 4096;

struct SavedState {
  std::string machine;
  Cursor cursor;
};

// 0 with `out` filled; 1 when the file does not exist (`out` untouched); -1 with `error`
// naming the path and what is wrong (unreadable, too large, not JSON, wrong fields).
int loadState(const std::string& path, SavedState& out, std::string& error);

// Replaces the file atomically with `state`. 0, or -1 with `error` naming the path.
int saveState(const std::string& path, const SavedState& state, std::string& error);

}  // namespace fruexport
