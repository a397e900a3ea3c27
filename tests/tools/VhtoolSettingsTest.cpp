// vhtool settings, run as a user would run it, against a private configuration folder.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/support/LTestFolders.h"

namespace {

struct ToolRun {
  int status;
  std::string output;
};

ToolRun Vhtool(const LTempFolder& config, const std::string& arguments) {
  std::string command = "XDG_CONFIG_HOME='" + config.path.string() + "' " VH_VHTOOL " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> chunk;
  while (size_t got = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), got);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(VhtoolSettings, SetGetListDelete) {
  LTempFolder config("vhtool");
  EXPECT_EQ(Vhtool(config, "settings get VideoOutput MP4_QT_H264_AverageBitrate").status, 1);
  EXPECT_EQ(Vhtool(config, "settings set VideoOutput MP4_QT_H264_AverageBitrate 2500").status, 0);
  EXPECT_EQ(Vhtool(config, "settings set Other Name 'two words'").status, 0);
  ToolRun got = Vhtool(config, "settings get VideoOutput MP4_QT_H264_AverageBitrate");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output, "2500\n");
  EXPECT_EQ(Vhtool(config, "settings list").output, "Other/Name=two words\nVideoOutput/MP4_QT_H264_AverageBitrate=2500\n");
  EXPECT_EQ(Vhtool(config, "settings list videooutput").output, "VideoOutput/MP4_QT_H264_AverageBitrate=2500\n");
  ToolRun output = Vhtool(config, "settings output mp4");
  EXPECT_EQ(output.status, 0);
  EXPECT_NE(output.output.find("average bitrate 2500 kbit/s (on)"), std::string::npos) << output.output;
  EXPECT_EQ(Vhtool(config, "settings delete Other Name").status, 0);
  EXPECT_EQ(Vhtool(config, "settings get Other Name").status, 1);
}

TEST(VhtoolSettings, HelpAndErrors) {
  LTempFolder config("vhtool-errors");
  ToolRun help = Vhtool(config, "settings --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: vhtool settings list"), std::string::npos);
  EXPECT_EQ(Vhtool(config, "--help").status, 0);
  EXPECT_EQ(Vhtool(config, "frobnicate").status, 2);
  EXPECT_EQ(Vhtool(config, "settings set OnlySection").status, 2);
  ToolRun unknown = Vhtool(config, "settings output betamax");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown output type \"betamax\""), std::string::npos);
}

}  // namespace
