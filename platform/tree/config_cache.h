// Parsed configuration files kept for reuse, so that building a unit's sub-tree costs a
// copy of the parsed form rather than a read and a parse. Internal to vexatree.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "config_parser.h"
#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

// A file whose contents or status changed less than this long before it was read may
// change again without its stamp (below) changing: file times are taken from a clock
// that advances in ticks, and some file systems keep them to 1 or 2 s. Such a file is
// parsed afresh on every use until it has been left alone this long.
inline constexpr std::chrono::nanoseconds kConfigSettleTime = std::chrono::seconds(2);
// Bounds on what is kept: files, and bytes of their text (the parsed form is a small
// multiple of it). The product's own files hold about 30 KB; beyond the bounds the
// least recently used files are dropped and parsed again when next asked for.
inline constexpr std::size_t kMaxCachedConfigFiles = 256;
inline constexpr std::size_t kMaxCachedConfigBytes = 1024 * 1024;

// What tells one version of a file from another: the device and inode (a file replaced
// by rename has a new inode), the size, and the modification and status-change times to
// the nanosecond (a rewrite in place, or times set back by hand, change the latter).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

// Thread-safe: mu_ guards the entries; files are read and parsed outside it, so threads
// loading different files never wait for each other (two threads asking for the same
// new file at once may both parse it; either result is kept).
class ConfigCache {
 public:
  // The parsed form of the file at `path` (a resolved path), read afresh unless the
  // file's stamp equals that of the version kept. Null on failure, with `error` set as
  // readConfigFile or parseConfigText set it, naming `label`. Failures are not kept.
  std::shared_ptr<const StagedFile> load(const std::string& path, const std::string& label,
                                         std::string& error) EXCLUDES(mu_);

  ConfigCacheStats stats() EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);
  void setSettleTime(std::chrono::nanoseconds t) EXCLUDES(mu_);

 private:
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const StagedFile> file;
    std::size_t bytes = 0;   // length of the text it was parsed from
    std::uint64_t used = 0;  // value of useClock_ at its latest use
  };

  void keepLocked(const std::string& path, Entry entry) REQUIRES(mu_);

  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t useClock_ GUARDED_BY(mu_) = 0;
  std::uint64_t hits_ GUARDED_BY(mu_) = 0;
  std::uint64_t reads_ GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds settle_ GUARDED_BY(mu_) = kConfigSettleTime;
};

}  // namespace vexa
