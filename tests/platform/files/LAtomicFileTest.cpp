#include "platform/files/LAtomicFile.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A rewrite keeps what the file is: a link and where it points (a dangling one gets its target
// made), the mode bits, set-group-ID among them; anything but a regular file is refused; a failed
// write leaves the file and no temporary file behind.
TEST(LAtomicFile, RewritesKeepModeLinksAndRefuseWhatIsNoFile) {
  LTempFolder folder("rewrite");
  std::string file = folder / "tool.sh";
  ASSERT_TRUE(LReplaceFileContents(file, "old", 3, 0666));
  ASSERT_EQ(chmod(file.c_str(), 02750), 0);
  ASSERT_TRUE(LRewriteFileContents(file, "new", 3, 0666));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02750u);

  std::filesystem::create_directories(folder.path / "elsewhere");
  std::filesystem::create_symlink("elsewhere/target.txt", folder.path / "dangling");
  ASSERT_TRUE(LRewriteFileContents(folder / "dangling", "made", 4, 0644));
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path / "dangling"));
  std::string text;
  ASSERT_TRUE(LReadFileContents(folder / "elsewhere/target.txt", text));
  EXPECT_EQ(text, "made");

  errno = 0;
  EXPECT_FALSE(LRewriteFileContents(folder / "elsewhere", "x", 1, 0644));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(LRunInChildProcesses(1, [&](int) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    return !LRewriteFileContents(file, "much longer", 11, 0666);
  }));
  ASSERT_TRUE(LReadFileContents(file, text));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"dangling", "elsewhere", "tool.sh"}));
}

// The lock is on the file itself and follows it through a replacement: a writer that waited on the
// old file locks the new one; a read of a missing file makes nothing.
TEST(LAtomicFile, LocksFollowTheFileThroughReplacements) {
  LTempFolder folder("replaced-lock");
  std::string file = folder / "data.dat";
  {
    LReplacedFileLock none(file, LOCK_SH, 100);
    EXPECT_FALSE(none.Locked());
    EXPECT_EQ(none.OpenError(), ENOENT);
  }
  EXPECT_TRUE(FilesIn(folder).empty());
  ASSERT_TRUE(LReplaceFileContents(file, "0", 1, 0666));
  // Children add one each under the lock, read-modify-replace; none is lost.
  ASSERT_TRUE(LRunInChildProcesses(4, [&](int) {
    for (int i = 0; i < 25; ++i) {
      LReplacedFileLock hold(file, LOCK_EX, 20000);
      std::string text;
      if (!hold.Locked() || !LReadFileContents(file, text)) return false;
      std::string next = std::to_string(std::stoi(text) + 1);
      if (!LRewriteFileContents(file, next.data(), next.size(), 0666)) return false;
    }
    return true;
  }));
  std::string text;
  ASSERT_TRUE(LReadFileContents(file, text));
  EXPECT_EQ(text, "100");
}

}  // namespace
