#pragma once
// A data folder of the test's own (XDG_DATA_HOME) with the codec components installed into it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/components/LComponents.h"
#include "tests/support/LTestFolders.h"

// A data folder of the test's own, with the components installed into it.
struct ComponentHome {
  LTempFolder folder{"components"};
  std::string ffmpeg, lame;
  ComponentHome() {
    ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
    std::string problem;
    EXPECT_TRUE(LComponentInstall("ffmpeg17", problem)) << problem;
    EXPECT_TRUE(LComponentInstall("mp3el.dylib", problem)) << problem;
    std::string path;
    EXPECT_TRUE(LComponentGetPath("ffmpeg17", path));
    ffmpeg = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(LComponentGetPath("mp3el.dylib", lame));
  }
  ~ComponentHome() { ::unsetenv("XDG_DATA_HOME"); }
};
