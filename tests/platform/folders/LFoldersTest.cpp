#include "platform/folders/LFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(LFolders, UserDataFolderFollowsXdgDataHomeAndIsPrivate) {
  std::filesystem::path base = std::filesystem::temp_directory_path() / ("vh-folders-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  setenv("XDG_DATA_HOME", (base / "deep/data").c_str(), 1);
  std::string folder = LGetUserDataFolder();
  EXPECT_EQ(folder, (base / "deep/data/videohelper").string());
  struct stat info;
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", base.c_str(), 1);
  EXPECT_EQ(LGetUserDataFolder(), (base / ".local/share/videohelper").string());
  std::filesystem::remove_all(base);
}

}  // namespace
