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

// A private runtime folder for the channel, so that vh-encode starts a helper of its own; the
// helper is ended at the end.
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
  // Runs a command line in the folder with $VHENCODE set; its status and what it wrote (both streams).
  LCommandResult Run(const std::string& commandLine) {
    return RunCommand("cd '" + folder.path.string() + "' && VHENCODE=" VH_TOOLS_DIR "/vh-encode bash -c '" + commandLine +
                      "' 2>&1");
  }
  // The files in the folder, but the helper's own.
  std::vector<std::string> Left() {
    std::vector<std::string> names = FilesIn(folder);
    std::erase_if(names, [](const std::string& name) { return name == "videohelper" || name == "config" || name == "data"; });
    return names;
  }
  LTempFolder folder{"vh-encode"};
};

