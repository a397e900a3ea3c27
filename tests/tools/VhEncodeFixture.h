#pragma once
// vh-encode run as a person runs it, in a folder of the test's own: a private runtime folder for
// the channel, so that vh-encode starts a helper of its own, which is ended at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/xpc/LXpcService.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

// A private runtime folder for the channel, so that vh-encode starts a helper of its own, and
// private settings for vh-encode, its helper and vhtool; a helper left running is ended at the end.
class VhEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.path / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
    unsetenv("VIDEOHELPER_SYSTEM_VERSION");
  }
  void TearDown() override {
    pid_t helper = 0;
    int probe = LXpcConnectToService("videohelper", &helper);
    if (probe >= 0) close(probe);
    if (helper > 0) kill(helper, SIGKILL);
  }
  // A command line run by bash in the folder, with $VHENCODE naming vh-encode.
  LCommandResult Run(const std::string& commandLine) {
    return RunCommand("cd '" + folder.path.string() + "' && VHENCODE=" VH_VHENCODE " bash -c '" + commandLine + "' 2>&1");
  }
  LCommandResult Encode(const std::string& arguments) {
    return RunCommand("cd '" + folder.path.string() + "' && " VH_VHENCODE " " + arguments + " 2>&1");
  }
  LCommandResult Vhtool(const std::string& arguments) { return RunCommand(VH_VHTOOL " " + arguments + " 2>&1"); }
  // What is left in the folder besides the channel's folder and the settings.
  std::vector<std::string> Left() {
    std::vector<std::string> names = FilesIn(folder);
    std::erase_if(names, [](const std::string& name) { return name == "videohelper" || name == "config" || name == "data"; });
    return names;
  }
  std::string Probe(const std::string& file, const std::string& what) {
    return CommandOutput("ffprobe -v error " + what + " -of csv=p=0 '" + (folder / file.c_str()) + "'");
  }
  // The first line of what ffprobe says of the file's video stream (a transport stream lists its
  // streams twice, in the program and on their own).
  std::string ProbeVideo(const std::string& file, const std::string& entries) {
    std::string all = Probe(file, "-select_streams v -show_entries " + entries);
    return all.substr(0, all.find('\n') + 1);
  }
  // The indices of the key frames, as ffprobe finds them.
  std::vector<int> KeyFrames(const std::string& file) {
    std::string flags = Probe(file, "-select_streams v -show_entries frame=key_frame");
    std::vector<int> keys;
    int index = 0;
    for (char flag : flags)
      if (flag == '0' || flag == '1') {
        if (flag == '1') keys.push_back(index);
        ++index;
      }
    return keys;
  }
  // A clip of ffmpeg's test source as YUV4MPEG2.
  void MakeClip(const std::string& name, const std::string& source, const std::string& output = "-pix_fmt yuv420p") {
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' " + output + " -strict -1 '" +
                           (folder / name.c_str()) + "'")
                              .c_str()),
              0);
  }

  LTempFolder folder{"vhencode"};
};
