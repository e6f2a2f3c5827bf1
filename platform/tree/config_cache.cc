#include "config_cache.h"

#include <time.h>

#include <utility>

namespace vexa {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t realtimeNow() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = nanoseconds(st.st_mtim);
  s.ctimeNs = nanoseconds(st.st_ctim);
  return s;
}

std::shared_ptr<const StagedFile> ConfigCache::load(const std::string& path,
                                                    const std::string& label, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    const FileStamp now = FileStamp::of(st);
    MutexLock lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.stamp == now) {
      ++hits_;
      it->second.used = ++useClock_;
      return it->second.file;
    }
  }
  // Taken before the read: any change made after it carries a later time.
  const std::int64_t readAt = realtimeNow();
  std::string text;
  StagedFile parsed;
  struct stat info;
  bool ok = readConfigFile(path, label, text, error, &info) &&
            parseConfigText(text, label, parsed, error);

  MutexLock lock(mu_);
  ++reads_;
  auto old = entries_.find(path);
  if (!ok) {
    // A file that is gone or broken now must not be served from an earlier version.
    if (old != entries_.end()) {
      bytes_ -= old->second.bytes;
      entries_.erase(old);
    }
    return nullptr;
  }
  Entry entry;
  entry.stamp = FileStamp::of(info);
  entry.file = std::make_shared<const StagedFile>(std::move(parsed));
  entry.bytes = text.size();
  const std::int64_t settledBefore = readAt - settle_.count();
  if (entry.stamp.mtimeNs < settledBefore && entry.stamp.ctimeNs < settledBefore) {
    keepLocked(path, entry);
  } else if (old != entries_.end()) {
    bytes_ -= old->second.bytes;
    entries_.erase(old);
  }
  return entry.file;
}

void ConfigCache::keepLocked(const std::string& path, Entry entry) {
  if (entry.bytes > kMaxCachedConfigBytes) return;
  auto old = entries_.find(path);
  if (old != entries_.end()) {
    bytes_ -= old->second.bytes;
    entries_.erase(old);
  }
  // Least recently used first; a linear scan is fine at these sizes, and it runs only
  // when a new file is read.
  while (!entries_.empty() && (entries_.size() >= kMaxCachedConfigFiles ||
                               bytes_ + entry.bytes > kMaxCachedConfigBytes)) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.used < victim->second.used) victim = it;
    bytes_ -= victim->second.bytes;
    entries_.erase(victim);
  }
  entry.used = ++useClock_;
  bytes_ += entry.bytes;
  entries_.emplace(path, std::move(entry));
}

ConfigCacheStats ConfigCache::stats() {
  MutexLock lock(mu_);
  return ConfigCacheStats{hits_, reads_, entries_.size(), bytes_};
}

void ConfigCache::clear() {
  std::unordered_map<std::string, Entry> old;
  {
    MutexLock lock(mu_);
    old.swap(entries_);
    bytes_ = 0;
    hits_ = 0;
    reads_ = 0;
  }
  // `old` is freed here, outside the lock.
}

void ConfigCache::setSettleTime(std::chrono::nanoseconds t) {
  MutexLock lock(mu_);
  settle_ = t;
}

}  // namespace vexa
