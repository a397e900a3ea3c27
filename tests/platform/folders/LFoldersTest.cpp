#include "platform/folders/LFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/LTestFolders.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kSomeoneElse = 65534;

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

// HOME counts only as an absolute path to a folder of the user; otherwise the password database's
// home is used, and a relative path never is.
TEST(LHomeFolder, OnlyAnAbsoluteFolderOfTheUser) {
  LTempFolder base("home");
  fs::create_directory(base / "mine");
  WriteWholeFile(base / "file", std::vector<char>{'x'});
  bool root = ::getuid() == 0;
  if (root) {
    fs::create_directory(base / "theirs");
    ASSERT_EQ(::chown((base / "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
  }
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  struct Case {
    std::string home;
    const char* note;  // "" when HOME is used
  } cases[] = {{base / "mine", ""},
               {"relative/home", "is not an absolute path"},
               {"", "is not set"},
               {base / "missing", "does not exist"},
               {base / "file", "is not a folder"},
               {root ? base / "theirs" : "", root ? "belongs to uid 65534, not to you" : "is not set"}};
  for (const Case& c : cases) {
    if (c.home.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", c.home.c_str(), 1);
    }
    LHomeFolder home = LGetHomeFolder();
    if (!*c.note) {
      EXPECT_EQ(home.path, c.home);
      EXPECT_EQ(home.note, "");
      continue;
    }
    EXPECT_NE(home.note.find(c.note), std::string::npos) << c.home << ": " << home.note;
    EXPECT_NE(home.path, c.home);
    EXPECT_TRUE(home.path.empty() || home.path[0] == '/') << home.path;
    // Neither the settings nor the components are looked for under HOME then.
    for (const std::string& folder : {LGetXdgFolder("XDG_CONFIG_HOME", ".config"), LUserDataFolderPath()})
      EXPECT_TRUE(folder.empty() || folder.rfind(home.path + "/", 0) == 0) << folder;
  }
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
