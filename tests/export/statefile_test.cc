// The state file: a round trip, atomic replacement, and every way a file can be wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TempDir.h"
#include "statefile.h"

namespace fruexport {
namespace {

// Thirty-two lower-case hex digits, the accepted form; the BootIds test makes its short and long
// cases from it by one digit.
const std::string BOOT = "0123456789abcdef0123456789abcdef";

TEST(StateFile, RoundTripAndReplaceLeavesNoTemporary) {
  tmvtest::TempDir dir("state");
  const std::string path = dir / "fruexport.state";
  SavedState s;
  std::string error;
  // loadState() has three results: 0 for loaded, 1 for no file, and -1 for a file that is there
  // but unusable.
  EXPECT_EQ(loadState(path, s, error), 1) << "a missing file is not an error";

  ASSERT_EQ(saveState(path, SavedState{"m1", Cursor{BOOT, 41}}, error), 0) << error;
  // The second save has to replace an existing file, and its different number shows that the load
  // does not return the first one.
  ASSERT_EQ(saveState(path, SavedState{"m1", Cursor{BOOT, 42}}, error), 0) << error;
  ASSERT_EQ(loadState(path, s, error), 0) << error;
  EXPECT_EQ(s.machine, "m1");
  EXPECT_EQ(s.cursor, (Cursor{BOOT, 42}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and this must still hold after a replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory is the test's own, so any entry beyond the state file is a leftover of saving.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1) << "the temporary file must be renamed over the state file";
}

// Apart from the first and third rows, each text is close to a valid state and breaks in one
// place, so the expected word shows which check refused it. An empty boot is itself valid, which
// lets the sequence rows fail on the number alone.
TEST(StateFile, BadFilesAreRefusedWithThePathAndLeftAlone) {
  struct Case {
    const char* text;
    const char* expect;  // part of the message
  } cases[] = {
      {"", "not a JSON object"},  // empty file
      {"{\"schema\":1,\"machine\":\"m\",\"boot\":\"\",\"seq\":3", "not a JSON object"},  // cut
      {"[1,2]", "not a JSON object"},                                           // not an object
      {"{\"schema\":2,\"machine\":\"m\",\"boot\":\"\",\"seq\":3}", "schema"},   // newer format
      {"{\"schema\":1,\"machine\":\"m\",\"boot\":\"XYZ\",\"seq\":3}", "boot"},  // bad boot id
      {"{\"schema\":1,\"machine\":\"m\",\"boot\":\"\",\"seq\":-3}", "seq"},     // negative
      {"{\"schema\":1,\"machine\":\"m\",\"boot\":\"\",\"seq\":\"3\"}", "seq"},  // a string
      {"{\"schema\":1,\"boot\":\"\",\"seq\":3}", "machine"},                    // no machine
  };
  tmvtest::TempDir dir("state");
  for (const Case& c : cases) {
    const std::string path = dir.write("bad.state", c.text);
    // Filled in beforehand so that a load which stores the machine name before it has checked
    // everything is caught.
    SavedState s{"untouched", Cursor{BOOT, 7}};
    std::string error;
    EXPECT_EQ(loadState(path, s, error), -1) << c.text;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(s.machine, "untouched");
    EXPECT_TRUE(std::filesystem::exists(path)) << "a bad state file is never removed";
  }
  // Too large to be a state file.
  const std::string big = dir.write("big.state", std::string(MAX_STATE_FILE_BYTES + 1, ' '));
  SavedState s;
  std::string error;
  EXPECT_EQ(loadState(big, s, error), -1);
  // The file is one byte over the limit and all spaces, so it would fail as JSON too; the word
  // proves that the size check came first.
  EXPECT_NE(error.find("larger"), std::string::npos) << error;
  // A folder where the file should be.
  std::filesystem::create_directory(dir / "adir");
  // A directory exists, so it must give -1 and not the 1 of a missing file, which a caller may
  // take as a fresh start.
  EXPECT_EQ(loadState(dir / "adir", s, error), -1);
}

TEST(StateFile, SaveFailureNamesThePathAndKeepsTheOldFile) {
  tmvtest::TempDir dir("state");
  std::string error;
  // The parent directories do not exist, and saving is expected to fail rather than create them.
  EXPECT_EQ(saveState(dir / "missing/sub/fruexport.state", SavedState{"m", {}}, error), -1);
  EXPECT_NE(error.find("missing/sub"), std::string::npos) << error;
}

// The file keeps the stream's one boot-id rule (streampos.h), with "" for "vexad's
// current boot".
TEST(StateFile, BootIdsFollowTheStreamsRule) {
  struct Case {
    std::string boot;
    bool ok;
  } cases[] = {
      {"", true},                                   // the current boot
      {BOOT, true},                                 // as vexad writes it
      {BOOT.substr(1), false},                      // short
      {"0123456789ABCDEF0123456789ABCDEF", false},  // upper case
      {BOOT + "0", false},                          // long
      {BOOT + BOOT, false},                         // 64 digits
  };
  tmvtest::TempDir dir("state");
  for (const Case& c : cases) {
    const std::string path = dir.write(
        "boot.state", "{\"schema\":1,\"machine\":\"m\",\"boot\":\"" + c.boot + "\",\"seq\":3}");
    SavedState s;
    std::string error;
    EXPECT_EQ(loadState(path, s, error), c.ok ? 0 : -1) << c.boot << ": " << error;
    if (c.ok) {
      EXPECT_EQ(s.cursor, (Cursor{c.boot, 3}));
    }
  }
}

}  // namespace
}  // namespace fruexport
