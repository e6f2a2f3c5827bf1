/*
 * Decides whether a log path may be written, and opens it. One set of rules, judged from the
 * status of the directory and of the file, serves both a check that explains a refusal in words
 * and an open that reports it through errno. The check examines the path by name, while the open
 * judges the descriptor it obtained, so it does not rely on an earlier check.
 */
#include "LogPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tmv::log {

namespace {

// "log" gives ".", "/log" gives "/" and "/var/log/x" gives "/var/log"; without the case for slash
// 0 the root would come out empty.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

enum class Verdict { Ok, SymbolicLink, NotPlain, UnsafeDirectory, ForeignOwner };

// What the rules say about a file of status `file` (null: absent) in the directory `dir`.
Verdict judge(const struct stat& dir, const struct stat* file) {
  const bool shared = (dir.st_mode & S_IWOTH) != 0;
  // Mode 0777 is refused here, while the sticky 1777 goes on to the owner test below.
  if (shared && (dir.st_mode & S_ISVTX) == 0) return Verdict::UnsafeDirectory;
  if (file == nullptr) return Verdict::Ok;
  if (S_ISLNK(file->st_mode)) return Verdict::SymbolicLink;
  if (!S_ISREG(file->st_mode) || file->st_nlink > 1) return Verdict::NotPlain;
  if (shared && file->st_uid != geteuid()) return Verdict::ForeignOwner;
  return Verdict::Ok;
}

}  // namespace

std::string checkLogFile(const std::string& path) {
  const std::string dirPath = directoryOf(path);
  struct stat dir, file;
  if (path.empty() || stat(dirPath.c_str(), &dir) != 0) return "";
  // lstat reports on a link itself, where stat would describe its target and hide the link from
  // judge. Any failure counts as an absent file.
  const bool exists = lstat(path.c_str(), &file) == 0;
  const std::string what = "message log " + path;
  switch (judge(dir, exists ? &file : nullptr)) {
    case Verdict::Ok:
      return "";
    case Verdict::SymbolicLink:
      return what + " is a symbolic link: give the file itself";
    case Verdict::NotPlain:
      return what + " is not a regular file with a single link";
    case Verdict::UnsafeDirectory:
      return what + ": its directory " + dirPath +
             " is writable by others and not sticky: choose a directory only its owner can "
             "write";
    case Verdict::ForeignOwner:
      return what + " belongs to uid " + std::to_string(file.st_uid) + " in the shared directory " +
             dirPath + ": give a file of this user (uid " + std::to_string(geteuid()) + ")";
  }
  return "";
}

int openLogFile(const std::string& path) {
  struct stat dir, file;
  if (stat(directoryOf(path).c_str(), &dir) != 0) return -1;
  if (judge(dir, nullptr) != Verdict::Ok) {  // before anything is created there
    errno = EPERM;
    return -1;
  }
  // O_NONBLOCK: opening a FIFO must not hang the daemon; it is refused just below.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd < 0) return -1;
  int err = 0;
  if (fstat(fd, &file) != 0) {
    err = errno;
  } else {
    switch (judge(dir, &file)) {
      case Verdict::Ok:
        break;
      case Verdict::SymbolicLink:
        err = ELOOP;
        break;
      case Verdict::NotPlain:
        err = EINVAL;
        break;
      case Verdict::UnsafeDirectory:
      case Verdict::ForeignOwner:
        err = EPERM;
        break;
    }
  }
  // F_SETFL replaces the status flags, so this drops O_NONBLOCK, wanted only for the open, and
  // keeps O_APPEND.
  if (err == 0 && fcntl(fd, F_SETFL, O_APPEND) != 0) err = errno;
  // close may change errno, so the reason waits in err and is put back afterwards.
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace tmv::log
