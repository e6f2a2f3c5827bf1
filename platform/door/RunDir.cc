#include "RunDir.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tmv::door {

namespace {

// The mask leaves at most four octal digits, which fit the buffer with their terminator; a sticky
// 01777 reads "1777", a plain 0755 reads "0755".
std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// "tmv (gid 998)", or the number alone when the group database has no name for it.
std::string groupText(gid_t gid) {
  group g;
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr)
    return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  return "gid " + std::to_string(gid);
}

bool writableByOthers(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0;
}

bool ownedByUsOrRoot(const struct stat& st) {
  return st.st_uid == geteuid() || st.st_uid == 0;
}

// The directories above `dir`, nearest first ("/a/b/c" gives "/a/b", "/a", "/"); a
// relative path's list ends with ".".
std::vector<std::string> ancestors(const std::string& dir) {
  std::vector<std::string> out;
  std::string p = dir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (;;) {
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      out.push_back(".");
      return out;
    }
    // A slash at index 0 must leave "/": an empty string would have no slash on the next round,
    // and an absolute path would end with "." as if it were relative.
    p = slash == 0 ? "/" : p.substr(0, slash);
    out.push_back(p);
    if (p == "/") return out;
  }
}

}  // namespace

std::string checkDoorPath(const std::string& path) {
  struct stat st;
  // lstat reports on a link itself; with stat, a link to a missing target would give ENOENT and
  // pass as an absent door.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return "door " + path + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode))
    return "door " + path +
           " is a symbolic link: refusing to serve through it (remove it if it is not "
           "another program's)";
  if (!S_ISSOCK(st.st_mode)) return "door " + path + " exists and is not a socket";
  if (!ownedByUsOrRoot(st))
    return "door " + path + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this user (uid " + std::to_string(geteuid()) + ") or root";
  return "";
}

std::string checkRunDir(const std::string& dir, const std::vector<std::string>& doors) {
  if (dir.empty()) return "run directory: empty path";
  // Above the run directory, symbolic links are followed (/var/run is one on most systems):
  // what matters is that nobody else can rename what lies below.
  for (const std::string& up : ancestors(dir)) {
    struct stat st;
    if (stat(up.c_str(), &st) != 0) continue;  // missing: created by the caller
    if (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0)
      return "run directory " + dir + ": the directory " + up +
             " above it is writable by others (mode " + modeText(st.st_mode) + ") and not sticky";
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return "run directory " + dir + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode))
    return "run directory " + dir + " is a symbolic link: give the directory itself";
  if (!S_ISDIR(st.st_mode)) return "run directory " + dir + ": not a directory";
  if (!ownedByUsOrRoot(st))
    return "run directory " + dir + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this user (uid " + std::to_string(geteuid()) + ") or root";
  // Anyone else who may write in it could create a door's name first (the sticky bit
  // does not stop that), so only its owner may write, whoever the owner is.
  if (writableByOthers(st))
    return "run directory " + dir + " is writable by others (mode " + modeText(st.st_mode) +
           "): make it writable by its owner only (chmod 0755) or choose another";
  if ((st.st_mode & S_IWGRP) != 0)
    return "run directory " + dir + " is writable by its group " + groupText(st.st_gid) +
           " (mode " + modeText(st.st_mode) +
           "): make it writable by its owner only (chmod 0755) or choose another";
  for (const std::string& door : doors)
    if (std::string err = checkDoorPath(door); !err.empty()) return err;
  return "";
}

}  // namespace tmv::door
