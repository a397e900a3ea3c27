#include "storage/LXMLSettings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/LAtomicFile.h"
#include "tests/support/LTestFolders.h"

namespace {

struct TempData {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vh-xmlset-" + std::to_string(getpid()));
  TempData() {
    std::filesystem::remove_all(folder);
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~TempData() { std::filesystem::remove_all(folder); }
};

std::string Shared(const char* section, const char* name) {
  char out[kLStringShortSize];
  _LSharedSettingGetString(section, name, "<none>", out);
  return out;
}

TEST(LXMLSettings, SharedFileLayoutAndDeletes) {
  TempData t;
  EXPECT_EQ(LSharedSettingsPath(), (t.folder / "videohelper/Shared/SharedSettings.xml").string());
  EXPECT_EQ(LUserHiddenSettingsPath(), (t.folder / "videohelper/.quillfern/videohelper.xml").string());
  EXPECT_EQ(Shared("Paths", "Media"), "<none>");  // no file yet
  LSharedSettingSetString("Paths", "Media", "/srv/a & \"b\" <c>");
  LSharedSettingSetString("Paths", "Cache", "/tmp");
  LSharedSettingSetString("Upload", "User", "me");
  LSharedSettingSetPassword("Upload", "User", "hunter22");
  std::string text;
  ASSERT_TRUE(LReadFileContents(LSharedSettingsPath(), text));
  const std::string expected = "<Paths>\n"
                               "\t<Media value=\"/srv/a &amp; &quot;b&quot; &lt;c&gt;\"/>\n"
                               "\t<Cache value=\"/tmp\"/>\n"
                               "</Paths>\n"
                               "<Upload>\n"
                               "\t<User value=\"me\"/>\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(Shared("Paths", "Media"), "/srv/a & \"b\" <c>");
  char password[kLStringShortSize];
  LSharedSettingGetPassword("Upload", "User", "", password);
  EXPECT_STREQ(password, "hunter22");

  LSharedSettingDeleteItem("Upload", "User");
  EXPECT_EQ(Shared("Upload", "User"), "<none>");
  EXPECT_EQ(Shared("Upload", "__User"), "<none>");
  LSharedSettingDeleteSection("Paths");
  EXPECT_EQ(Shared("Paths", "Cache"), "<none>");

  LUserHiddenSettingSetString("Window", "Left", "10");
  char out[kLStringShortSize];
  EXPECT_TRUE(_LUserHiddenSettingGetString("Window", "Left", "", out));
  EXPECT_STREQ(out, "10");
}

// Several processes adding to the same file at once: every value is there at the end.
TEST(LXMLSettings, ConcurrentWritersLoseNoUpdate) {
  TempData t;
  constexpr int kProcesses = 3, kValues = 15;
  EXPECT_TRUE(LRunInChildProcesses(kProcesses, [&](int p) {
    for (int v = 0; v < kValues; ++v)
      LSharedSettingSetString(("P" + std::to_string(p)).c_str(), ("V" + std::to_string(v)).c_str(), "x");
    return true;
  }));
  for (int p = 0; p < kProcesses; ++p)
    for (int v = 0; v < kValues; ++v)
      EXPECT_EQ(Shared(("P" + std::to_string(p)).c_str(), ("V" + std::to_string(v)).c_str()), "x") << p << "/" << v;
}

}  // namespace
