// vhtool settings, run as a user would run it, against a private configuration folder.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

namespace {

LCommandResult Vhtool(const LTempFolder& config, const std::string& arguments) {
  return RunCommand("XDG_CONFIG_HOME='" + config.path.string() + "' " VH_VHTOOL " " + arguments + " 2>&1");
}

TEST(VhtoolSettings, SetGetListDelete) {
  LTempFolder config("vhtool");
  EXPECT_EQ(Vhtool(config, "settings get VideoOutput MP4_QT_H264_AverageBitrate").status, 1);
  EXPECT_EQ(Vhtool(config, "settings set VideoOutput MP4_QT_H264_AverageBitrate 2500").status, 0);
  EXPECT_EQ(Vhtool(config, "settings set Other Name 'two words'").status, 0);
  LCommandResult got = Vhtool(config, "settings get VideoOutput MP4_QT_H264_AverageBitrate");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output, "2500\n");
  EXPECT_EQ(Vhtool(config, "settings list").output, "Other/Name=two words\nVideoOutput/MP4_QT_H264_AverageBitrate=2500\n");
  EXPECT_EQ(Vhtool(config, "settings list videooutput").output, "VideoOutput/MP4_QT_H264_AverageBitrate=2500\n");
  LCommandResult output = Vhtool(config, "settings output mp4");
  EXPECT_EQ(output.status, 0);
  EXPECT_NE(output.output.find("average bitrate 2500 kbit/s (on)"), std::string::npos) << output.output;
  EXPECT_EQ(Vhtool(config, "settings delete Other Name").status, 0);
  EXPECT_EQ(Vhtool(config, "settings get Other Name").status, 1);
}

TEST(VhtoolSettings, HelpAndErrors) {
  LTempFolder config("vhtool-errors");
  LCommandResult help = Vhtool(config, "settings --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: vhtool settings list"), std::string::npos);
  EXPECT_EQ(Vhtool(config, "--help").status, 0);
  EXPECT_EQ(Vhtool(config, "frobnicate").status, 2);
  EXPECT_EQ(Vhtool(config, "settings set OnlySection").status, 2);
  LCommandResult unknown = Vhtool(config, "settings output betamax");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown output type \"betamax\""), std::string::npos);
}

}  // namespace
