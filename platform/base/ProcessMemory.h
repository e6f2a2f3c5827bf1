// Memory settings for a daemon with many short-lived threads, applied once at the start
// of main(), before any thread exists. Header-only; not thread-safe (call it first).
#pragma once

#include <malloc.h>

namespace tmv {

// glibc gives a thread that allocates while others hold the arenas an arena of its own,
// up to eight per CPU: the start-up rebuild's nineteen threads left vexad with some two
// dozen arenas, each keeping about 90 KiB of its first heap resident after its thread
// ended (with two: about 0.5 MiB less in all). Two arenas keep contention low for the
// few threads that stay.
//
// Thread stacks stay at glibc's default on purpose: only their touched pages are
// resident, and glibc keeps the stacks of ended threads for reuse up to 40 MiB in all,
// so smaller stacks mean more of them kept (256 KiB stacks cost vexad 0.2 MiB more).
inline constexpr int kMallocArenas = 2;

// 0, or -1 when the setting was refused.
inline int tuneDaemonMemory() {
  return mallopt(M_ARENA_MAX, kMallocArenas) == 1 ? 0 : -1;
}

}  // namespace tmv
