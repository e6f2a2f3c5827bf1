// A position in vexad's event stream, and the rule of its boot ids: the one definition
// that vexad, its client and fructl read and write. Header only; no state; thread-safe.
//
// Every element of the stream (tree event or unit record) has a sequence number, gap-free
// from 1 within one run of vexad, and the run's boot id: 32 lowercase hexadecimal digits,
// new at every start. A watcher resumes after the element `seq` of run `boot`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexad {

// Where a watcher resumes: after element `seq` of run `boot` ("" : the current run;
// seq 0: from the run's first element).
struct Cursor {
  std::string boot;
  std::uint64_t seq = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// A boot id's length: 128 random bits as hexadecimal digits.
inline constexpr std::size_t BOOT_ID_DIGITS = 32;

// True exactly for a boot id as vexad writes it: BOOT_ID_DIGITS of [0-9a-f].
inline bool isBootId(std::string_view text) {
  if (text.size() != BOOT_ID_DIGITS) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vexad
