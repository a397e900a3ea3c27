#include "platform/files/LAtomicFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/LTestFolders.h"

namespace {

TEST(LAtomicFile, ReplacesContentsAndAppliesTheUmask) {
  LTempFolder folder("atomic");
  std::string file = (folder.path / "a.txt").string();
  ASSERT_TRUE(LReplaceFileContents(file, "first", 5, 0666));
  ASSERT_TRUE(LReplaceFileContents(file, "second!", 7, 0666));
  std::string text;
  ASSERT_TRUE(LReadFileContents(file, text));
  EXPECT_EQ(text, "second!");
  mode_t mask = umask(022);
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);  // no temporary left
  EXPECT_FALSE(LReplaceFileContents((folder.path / "missing/x").string(), "x", 1, 0666));
}

// A disk that fills up in the middle of a write must leave the old file as it was.
TEST(LAtomicFile, AFailedWriteKeepsTheOldFile) {
  LTempFolder folder("atomic");
  std::string file = (folder.path / "settings.xml").string();
  ASSERT_TRUE(LReplaceFileContents(file, "old contents", 12, 0666));
  EXPECT_TRUE(LRunInChildProcesses(1, [&](int) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4, 4};  // writes past 4 bytes fail as on a full disk
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string big(1000, 'x');
    return !LReplaceFileContents(file, big.data(), big.size(), 0666);
  })) << "the write should have been reported as failed";
  std::string text;
  ASSERT_TRUE(LReadFileContents(file, text));
  EXPECT_EQ(text, "old contents");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);
}

}  // namespace
