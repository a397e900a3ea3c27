// vhtool components, run as a user would: install links the system's codec libraries into a
// component folder, status shows them bound, and an empty folder is reported as such.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/VhtoolShell.h"

TEST(VhtoolComponents, InstallThenStatus) {
  LTempFolder folder("vhtool-components");
  LCommandResult before = Shell(folder, "$VHTOOL components status components");
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.output.find("ffmpeg17: not installed"), std::string::npos) << before.output;

  LCommandResult install = Shell(folder, "$VHTOOL components install components");
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(install.output, "ffmpeg17: installed\nmp3el.dylib: installed\ngsm610.dylib: installed\n");
  EXPECT_EQ(std::filesystem::read_symlink(folder / "components/ffmpeg17/libavcodec.55.dylib").filename(),
            "libavcodec.so.59");
  EXPECT_EQ(std::filesystem::read_symlink(folder / "components/mp3el.dylib").filename(), "libmp3lame.so.0");
  EXPECT_EQ(std::filesystem::read_symlink(folder / "components/gsm610.dylib").filename(), "libgsm.so.1");

  LCommandResult status = Shell(folder, "$VHTOOL components status components");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("ffmpeg17: bound, 48 of 48 functions"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("gsm610.dylib: bound, 5 functions"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("libavcodec.so.59"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("mp3el.dylib: bound, LAME 3.100"), std::string::npos) << status.output;

  // The default folder is found in the data folder, and installed there on demand by the programs.
  LCommandResult byDefault = Shell(folder, "XDG_DATA_HOME=$PWD/data $VHTOOL components status");
  EXPECT_NE(byDefault.output.find(folder / "data/videohelper/Quillfern Soft/Components"), std::string::npos)
      << byDefault.output;
  EXPECT_EQ(Shell(folder, "$VHTOOL components remove").status, 2);
}
