// Whole-file replacement: the new text or the old file, never a mix, and no temporary
// file left behind whatever fails.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "AtomicFile.h"
#include "ReadFile.h"
#include "TempDir.h"

namespace {

using tmv::Durability;
using tmvtest::readFile;

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesTheWholeTextWithItsMode) {
  for (Durability d : {Durability::VOLATILE, Durability::DURABLE}) {
    tmvtest::TempDir dir("atomic");
    const std::string path = dir.path() + "/f";
    std::ofstream(path) << "an old text that is longer than the new one\n";
    ASSERT_EQ(tmv::replaceFile(path, "new\n", 0600, d), "");
    EXPECT_EQ(readFile(path), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file stays";
  }
}

TEST(AtomicFile, AFailureLeavesWhatWasThereAndNoTemporaryFile) {
  tmvtest::TempDir dir("atomic");
  // A folder where the file should be: the rename over it fails.
  const std::string folder = dir.path() + "/d";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::ofstream(folder + "/inside") << "kept\n";
  std::string why = tmv::replaceFile(folder, "text", 0644, Durability::DURABLE);
  EXPECT_NE(why.find("cannot replace " + folder), std::string::npos) << why;
  EXPECT_EQ(readFile(folder + "/inside"), "kept\n");
  EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file is removed";

  // A link planted at the temporary name is not followed.
  const std::string path = dir.path() + "/f";
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "not to be written\n";
  ASSERT_EQ(::symlink(target.c_str(), (path + ".tmp." + std::to_string(::getpid())).c_str()), 0);
  why = tmv::replaceFile(path, "text", 0644, Durability::VOLATILE);
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
  EXPECT_EQ(readFile(target), "not to be written\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  // A missing folder is named.
  why = tmv::replaceFile(dir.path() + "/no/such/f", "text", 0644, Durability::DURABLE);
  EXPECT_NE(why.find(dir.path() + "/no/such/f.tmp."), std::string::npos) << why;
}

}  // namespace
