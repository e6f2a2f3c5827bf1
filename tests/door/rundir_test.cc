// The run-directory and door-name rules (RunDir.h): one table of directories a daemon is
// started on, each made the way an unsafe deployment or a hostile user would make it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "DoorIo.h"
#include "RunDir.h"
#include "TempDir.h"

namespace {

// Builds a directory layout in a temporary directory, hands the run directory and a door name
// below it to checkRunDir, and judges the text that comes back. Empty text means accepted; a
// refusal must contain the row's fragment and the run directory's path. The layouts are lambdas in
// a table, so nothing touches the disk until the test loop calls them. A separate test holds the
// checks to being read-only: they may not remove, follow or create anything.
constexpr uid_t kOtherUid = 65534;  // nobody

// A socket file at `path`, as a server (live or dead) leaves it.
void makeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, tmv::door::io::SOCKET_TYPE, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr;
  socklen_t len;
  ASSERT_TRUE(tmv::door::io::makeAddress(path, addr, len)) << path;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << path;
  // Closing the descriptor does not unlink the path, so a socket file with no listener stays
  // behind.
  close(fd);
}

struct Case {
  const char* name;
  // Prepares tmp (mode 0700, the test's) and returns the run directory to check; doors
  // are "<run>/door".
  std::function<std::string(const tmvtest::TempDir& tmp)> make;
  // Must not be null: the loop reads its first character to tell acceptance from refusal.
  const char* refusal;  // "" when accepted, else a part of the message
  bool rootOnly = false;
};

const Case kCases[] = {
    {"a private directory",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       return t / "run";
     },
     ""},
    {"a directory not made yet, below a private one",
     [](const tmvtest::TempDir& t) { return t / "new/run"; }, ""},
    {"a symbolic link to a private directory",
     [](const tmvtest::TempDir& t) {
       // The target is a plain directory of this user, which leaves the link itself as the reason
       // to refuse.
       std::filesystem::create_directory(t / "real");
       std::filesystem::create_directory_symlink(t / "real", t / "run");
       return t / "run";
     },
     "is a symbolic link"},
    {"a regular file", [](const tmvtest::TempDir& t) { return t.write("run", "x"); },
     "not a directory"},
    {"a world-writable directory",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       // The mode given at creation is cut by the umask, while chmod sets it exactly; with umask
       // 022 the directory would otherwise end up 0755 and be accepted.
       chmod((t / "run").c_str(), 0777);
       return t / "run";
     },
     "is writable by others (mode 0777)"},
    // Sticky stops others removing a door, not creating its name before the daemon does.
    {"a sticky world-writable directory of this user",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       chmod((t / "run").c_str(), 01777);
       return t / "run";
     },
     "is writable by others (mode 1777)"},
    {"a sticky world-writable directory of root's, like /tmp",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       chmod((t / "run").c_str(), 01777);
       (void)chown((t / "run").c_str(), 0, 0);
       return t / "run";
     },
     "is writable by others (mode 1777)", /*rootOnly=*/true},
    {"a directory writable by another group",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       (void)chown((t / "run").c_str(), static_cast<uid_t>(-1), kOtherUid);
       // The chown passes -1 as the uid, which keeps the owner and changes the group alone. 0770
       // gives others nothing, so group write is what has to be caught.
       chmod((t / "run").c_str(), 0770);
       return t / "run";
     },
     "is writable by its group", /*rootOnly=*/true},
    {"a directory writable by its owner's own group",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       // 02775 is setgid plus group write; the expected text shows that the special bit is printed
       // along with the permissions.
       chmod((t / "run").c_str(), 02775);
       return t / "run";
     },
     "(mode 2775)"},
    {"a directory others may read and enter but not write (the units' 0755)",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       chmod((t / "run").c_str(), 0755);
       return t / "run";
     },
     ""},
    {"a private directory below a world-writable one",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directories(t / "open/run");
       // Write permission on the parent is enough to rename or replace run, whatever the mode of
       // run itself.
       chmod((t / "open").c_str(), 0777);
       return t / "open/run";
     },
     "above it is writable by others"},
    {"a symbolic link at a door name",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       // The link dangles, since elsewhere is never made. A check that followed it would find
       // nothing there and take the name for free.
       std::filesystem::create_symlink(t / "elsewhere", t / "run/door");
       return t / "run";
     },
     "door is a symbolic link: refusing"},
    {"a regular file at a door name",
     [](const tmvtest::TempDir& t) {
       t.write("run/door", "x");
       return t / "run";
     },
     "exists and is not a socket"},
    {"a stale socket of this user at the door name",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       // Accepted because a dead server's leftover must not block the next start; doorCreate
       // replaces such a file.
       makeSocket(t / "run/door");
       return t / "run";
     },
     ""},
    {"a directory of another user",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       (void)chown((t / "run").c_str(), kOtherUid, kOtherUid);
       return t / "run";
     },
     "belongs to uid 65534", /*rootOnly=*/true},
    {"a sticky world-writable directory of another user",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       // Mode 1777 alone would be refused too, but here the message has to name the owner.
       chmod((t / "run").c_str(), 01777);
       (void)chown((t / "run").c_str(), kOtherUid, kOtherUid);
       return t / "run";
     },
     "belongs to uid 65534", /*rootOnly=*/true},
    {"another user's socket at the door name",
     [](const tmvtest::TempDir& t) {
       std::filesystem::create_directory(t / "run");
       makeSocket(t / "run/door");
       (void)lchown((t / "run/door").c_str(), kOtherUid, kOtherUid);
       return t / "run";
     },
     "door belongs to uid 65534", /*rootOnly=*/true},
};

TEST(RunDirTest, UnsafeRunDirectoriesAndDoorNamesAreRefusedWithTheReason) {
  for (const Case& c : kCases) {
    // Skips just this row, so the others still run for an ordinary user.
    if (c.rootOnly && geteuid() != 0) continue;  // only root can give a file away
    // A new directory per row lets them all reuse the name run without meeting each other's files.
    tmvtest::TempDir tmp("rundir");
    const std::string dir = c.make(tmp);
    const std::string err = tmv::door::checkRunDir(dir, {dir + "/door"});
    if (*c.refusal == '\0') {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.refusal), std::string::npos) << c.name << ": \"" << err << "\"";
      // Also holds when the fault lies elsewhere: a message naming "<run>/door" contains the run
      // path, and one about a directory above must still mention run.
      EXPECT_NE(err.find(dir), std::string::npos) << c.name << ": the message names no path";
    }
  }
}

TEST(RunDirTest, TheCheckChangesNothing) {
  tmvtest::TempDir tmp("rundir");
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "run");
  std::filesystem::create_symlink(tmp / "target", tmp / "real/door");
  EXPECT_NE(tmv::door::checkRunDir(tmp / "run", {tmp / "run/door"}), "");
  // Reaches the door through the real directory, so the link at the door name is judged without
  // the link at run in the way.
  EXPECT_NE(tmv::door::checkDoorPath(tmp / "real/door"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "run"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "real/door")) << "a refused door was removed";
  EXPECT_FALSE(std::filesystem::exists(tmp / "target")) << "a refused door was followed";
  EXPECT_FALSE(std::filesystem::exists(tmp / "new")) << "a missing directory was made";
  // A missing directory is accepted, which is where a check might be tempted to create it; the
  // next line shows that not even its parent appeared.
  EXPECT_EQ(tmv::door::checkRunDir(tmp / "new/run"), "");
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
}

}  // namespace
