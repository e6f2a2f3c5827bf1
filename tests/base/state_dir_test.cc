// The daemons' state folder: which one the environment names, and the folders made on the
// way to a state file (private, the ones that exist left alone, a failure named).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "StateDir.h"
#include "TempDir.h"

namespace tmv {
namespace {

// Sets (or, for nullopt, unsets) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left as an empty string, which is a
  // different input.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the test passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StateDir, TheFolderTheEnvironmentNames) {
  struct Case {
    const char* edge;
    std::optional<std::string> stateDirectory, xdg, home;
    uid_t euid;
    std::string want;
  };
  const std::nullopt_t none = std::nullopt;
  // With "rel/dir" as the service folder and HOME "/h", uid 1000 falls through to
  // "/h/.local/state/tmv". An empty want means that no folder was found.
  const Case cases[] = {
      {"the service manager's folder first", "/var/lib/svc", "/x", "/h", 1000, "/var/lib/svc"},
      {"of several service folders, the first", "/s1:/s2", none, none, 0, "/s1"},
      {"the service's folder for root too", "/s1", none, none, 0, "/s1"},
      {"a relative service folder is not used", "rel/dir", none, "/h", 1000, "/h/.local/state/tmv"},
      {"an empty service folder is not used", "", none, none, 0, "/var/lib/tmv"},
      {"root without a service folder", none, "/x", "/h", 0, "/var/lib/tmv"},
      {"a user's XDG state folder", none, "/x", "/h", 1000, "/x/tmv"},
      {"a relative XDG folder is not used", none, "x", "/h", 1000, "/h/.local/state/tmv"},
      {"a user's home", none, none, "/h", 1000, "/h/.local/state/tmv"},
      {"a relative home is not used", none, none, "h", 1000, ""},
      {"nothing to go by", none, none, none, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    // The guards last until the end of the iteration, so each row starts from the environment the
    // test was run with.
    EnvVar s("STATE_DIRECTORY", c.stateDirectory), x("XDG_STATE_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(defaultStateDir(c.euid), c.want);
  }
}

// Masking with 07777 drops the file type bits, so a folder's 040700 becomes 0700. A failed stat
// gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StateDir, MakesTheMissingFoldersPrivateAndLeavesTheOthers) {
  tmvtest::TempDir dir("statedir");
  const std::string base = dir.path();
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // With mask 022 a plain 0777 mkdir would give 0755, so the 0700 checks need makeDirs to ask for
  // private folders itself. The mask is process-wide and is put back at the end.
  const mode_t oldMask = ::umask(022);
  EXPECT_EQ(makeDirs(base + "/a/b/c"), "");
  EXPECT_EQ(modeOf(base + "/a"), 0700u);
  EXPECT_EQ(modeOf(base + "/a/b/c"), 0700u);
  EXPECT_EQ(modeOf(base), 0755u) << "a folder that existed keeps its mode";
  EXPECT_EQ(makeDirs(base + "/a/b/c"), "") << "all there already";
  EXPECT_EQ(makeDirs(base + "/a/b/d/"), "") << "a trailing slash";
  EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/d"));

  EXPECT_EQ(makeParentDirs(base + "/p/q/state.db"), "");
  EXPECT_TRUE(std::filesystem::is_directory(base + "/p/q"));
  EXPECT_FALSE(std::filesystem::exists(base + "/p/q/state.db")) << "the file is not made";
  EXPECT_EQ(makeParentDirs("state.db"), "") << "no folder to make";

  // A file in the way: the folder below it cannot be made, and is named.
  std::ofstream(base + "/file") << "x";
  // rfind at position 0 tests for a prefix, leaving the reason after the colon unchecked.
  EXPECT_EQ(makeDirs(base + "/file/sub").rfind("cannot create " + base + "/file/sub: ", 0), 0u)
      << makeDirs(base + "/file/sub");
  ::umask(oldMask);
}

}  // namespace
}  // namespace tmv
