// Replacing a whole file so that a reader, or the file system after a crash, sees either
// the old contents or the new, never a mix or a truncated file: the text goes into a
// temporary file beside it (same folder, so the rename stays on one file system), which is
// then renamed over it. Durable replacement also makes the data and the rename reach the
// disk before it returns (fsync of the file, then of its folder), so that a power loss
// cannot bring the old file back once the caller has been told it is written.
//
// Functions without state: thread-safe as far as the file system is (two writers of one
// path in one process would share the temporary name).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "UniqueFd.h"

namespace tmv {

enum class Durability {
  VOLATILE,  // atomic for readers; a power loss may bring the old file back
  DURABLE,   // on the disk, rename included, when replaceFile returns ""
};

// Replaces `path` with `text`, created with `mode` (less the umask). "" on success, else the
// message naming the path at fault; on failure `path` is as it was and the temporary file
// is gone. Follows no link at the temporary name.
inline std::string replaceFile(const std::string& path, const std::string& text, mode_t mode,
                               Durability durability) {
  auto failure = [](const char* what, const std::string& p) {
    return std::string(what) + " " + p + ": " + std::strerror(errno);
  };
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return failure("cannot create", tmp);
  auto abandon = [&](const char* what) {
    std::string message = failure(what, tmp);
    fd.reset();
    ::unlink(tmp.c_str());
    return message;
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return abandon("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (durability == Durability::DURABLE && ::fsync(fd.get()) != 0) return abandon("cannot write");
  // A close can report a write error the writes did not (NFS, a full quota).
  if (::close(fd.release()) != 0) {
    std::string message = failure("cannot write", tmp);
    ::unlink(tmp.c_str());
    return message;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string message = failure("cannot replace", path);
    ::unlink(tmp.c_str());
    return message;
  }
  if (durability == Durability::DURABLE) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd || ::fsync(dfd.get()) != 0) return failure("cannot make the rename durable in", dir);
  }
  return "";
}

}  // namespace tmv
