/*
 * Tests loading, saving, resetting and preset round-trips of LVideoOutputSettings against a user
 * store of its own, plus the extension tables and the per-type predicates. The fixture points
 * XDG_CONFIG_HOME at a temporary folder and deletes its section before each test. Stored reads a
 * key back as text. Load and Save use keys with a type prefix such as MP4_ or AVI_, plus shared
 * EditOutput_ keys, while presets go through an LRecord. The cases pin how stored texts parse,
 * which keys Save writes and which blocks Load leaves alone.
 */
#include "settings/LVideoOutputSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "storage/LRecord.h"
#include "storage/LSettings.h"
#include "tests/support/LTestFolders.h"

namespace {

// Every test gets an empty user store of its own.
class LVideoOutputSettingsTest : public ::testing::Test {
 protected:
  // The variable is set before any store access, and overwrite flag 1 replaces any inherited
  // value.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", folder.path.c_str(), 1);
    LUserSettingDeleteSection(kSection);
  }
  static constexpr const char* kSection = "VideoOutputTest";
  // Static and shared by every test of the fixture; tests stay apart only because SetUp deletes
  // the section.
  static LTempFolder folder;

  static std::string Stored(const char* key) {
    char out[kLStringShortSize];
    return _LUserSettingGetString(kSection, key, "<none>", out) ? out : "<none>";
  }
};
LTempFolder LVideoOutputSettingsTest::folder("output-settings");

TEST_F(LVideoOutputSettingsTest, ConstructedAndResetValuesDiffer) {
  LVideoOutputSettings settings;
  EXPECT_TRUE(settings.changeFramerate);
  EXPECT_DOUBLE_EQ(settings.framerate, 25.0);
  EXPECT_EQ(settings.width, 768);
  EXPECT_STREQ(settings.m2ts.path, "");
  settings.ResetToDefault();  // no section name: nothing happens
  EXPECT_TRUE(settings.changeFramerate);
  EXPECT_DOUBLE_EQ(settings.framerate, 25.0);

  // Once a section name is set, ResetToDefault applies the type's defaults. These differ from the
  // constructor's: frame-rate change is off and the rate is 30 instead of 25.
  std::strcpy(settings.sectionName, kSection);
  settings.type = kOutputMP4;
  settings.ResetToDefault();
  EXPECT_FALSE(settings.changeFramerate);
  EXPECT_DOUBLE_EQ(settings.framerate, 30.0);
  EXPECT_EQ(settings.mp4.videoCodec, kCodecH264);
  EXPECT_DOUBLE_EQ(settings.mp4.crf, 23.0);
  EXPECT_EQ(settings.mp4.qtv.codecType, LVideoOutputSettings::kCodecTypeAVC1);
  EXPECT_EQ(settings.mp4.qtv.quality, 768);
  EXPECT_TRUE(settings.mp4.qtv.useAverageBitrate);
  EXPECT_EQ(settings.mp4.qtv.maxKeyFrameInterval, 300);
  EXPECT_EQ(Stored("MP4_VideoCodec"), "<none>");  // a reset writes nothing
}

TEST_F(LVideoOutputSettingsTest, StoredTextsAsTheyLoad) {
  struct Case {
    const char* key;
    const char* text;  // null: absent
    std::function<bool(const LVideoOutputSettings&)> holds;
  };
  // Each case stores one text, or none, then loads MP4. CRF is stored in tenths, so "215" reads
  // 21.5. An empty UseAverageBitrate stays on and "0" turns it off, while "yes" turns
  // UseKeyFrameInterval on. "900kbps" gives 900, an empty bitrate gives 768 and "garbage" gives 0.
  // A non-numeric frame rate gives 0.0.
  const Case cases[] = {
      {"MP4_CRF_H264", "215", [](auto& s) { return s.mp4.crf == 21.5; }},
      {"MP4_QT_H264_UseAverageBitrate", nullptr, [](auto& s) { return s.mp4.qtv.useAverageBitrate; }},
      {"MP4_QT_H264_UseAverageBitrate", "", [](auto& s) { return s.mp4.qtv.useAverageBitrate; }},
      {"MP4_QT_H264_UseAverageBitrate", "0", [](auto& s) { return !s.mp4.qtv.useAverageBitrate; }},
      {"MP4_QT_H264_UseKeyFrameInterval", nullptr, [](auto& s) { return !s.mp4.qtv.useKeyFrameInterval; }},
      {"MP4_QT_H264_UseKeyFrameInterval", "", [](auto& s) { return !s.mp4.qtv.useKeyFrameInterval; }},
      {"MP4_QT_H264_UseKeyFrameInterval", "yes", [](auto& s) { return s.mp4.qtv.useKeyFrameInterval; }},
      {"MP4_AverageBitrate", "900kbps", [](auto& s) { return s.mp4.averageBitrate == 900; }},
      {"MP4_AverageBitrate", "", [](auto& s) { return s.mp4.averageBitrate == 768; }},
      {"MP4_MaximumBitrate", "garbage", [](auto& s) { return s.mp4.maximumBitrate == 0; }},
      {"EditOutput_Framerate", "29.97", [](auto& s) { return s.framerate == 29.97; }},
      {"EditOutput_Framerate", "fast", [](auto& s) { return s.framerate == 0.0; }},
      {"EditOutput_Width", "1920", [](auto& s) { return s.width == 1920; }},
  };
  for (const Case& c : cases) {
    // Cleared for each case too, since SetUp runs only once for the whole loop.
    LUserSettingDeleteSection(kSection);
    if (c.text) LUserSettingSetString(kSection, c.key, c.text);
    LVideoOutputSettings settings;
    settings.Load(kOutputMP4, kSection);
    EXPECT_TRUE(c.holds(settings)) << c.key << " = " << (c.text ? c.text : "(absent)");
  }
}

TEST_F(LVideoOutputSettingsTest, SaveWritesTheCurrentTypeOnlyAndLoadLeavesOtherBlocks) {
  LVideoOutputSettings settings;
  settings.Load(kOutputAVI, kSection);
  settings.avi.crf = 21.55;
  settings.avi.channels = 1;
  settings.framerate = 24.0;
  settings.mov.averageBitrate = 4321;  // not the current type: not written
  settings.Save();
  // CRF is saved as whole tenths: 21.55 becomes "215" and loads back as 21.5.
  EXPECT_EQ(Stored("AVI_FFMPEG_CRF"), "215");
  EXPECT_EQ(Stored("AVI_FFMPEG_Channels"), "1");
  EXPECT_EQ(Stored("AVI_FFMPEG_CustomBitrate"), "0");
  // Untouched defaults of the current type are written too, such as CustomBitrate 0 and the qtv
  // average bitrate 5000. The qtv codec type is not written.
  EXPECT_EQ(Stored("AVI_QT_H264_AverageBitrate"), "5000");
  EXPECT_EQ(Stored("EditOutput_Framerate"), "24.000000");
  EXPECT_EQ(Stored("MOV_AverageBitrate"), "<none>");
  EXPECT_EQ(Stored("AVI_QT_H264_CodecType"), "<none>");

  LVideoOutputSettings loaded;
  loaded.mov.averageBitrate = 777;
  loaded.Load(kOutputAVI, kSection);
  EXPECT_DOUBLE_EQ(loaded.avi.crf, 21.5);
  EXPECT_TRUE(loaded.avi.qtv.typeFlag);
  // Load fills only the block of the type it loads plus shared fields, so the MOV value set
  // beforehand survives loading both AVI and MP4.
  EXPECT_EQ(loaded.mov.averageBitrate, 777);
  loaded.Load(kOutputMP4, kSection);
  EXPECT_EQ(loaded.mov.averageBitrate, 777);
}

TEST_F(LVideoOutputSettingsTest, PresetsRestoreTheQuickTimeBlock) {
  LVideoOutputSettings settings;
  settings.Load(kOutputM2TS, kSection);
  settings.m2ts.qtv.quality = 512;
  settings.m2ts.qtv.averageBitrate = 12000;
  settings.m2ts.qtv.useKeyFrameInterval = true;
  std::strcpy(settings.m2ts.path, "/media/disc");
  LRecord preset;
  // SavePreset writes the current type's fields, including the qtv block and the path, into the
  // record. LoadPreset therefore takes the type as an argument and sets it.
  settings.SavePreset(preset);
  EXPECT_FALSE(preset.TestFieldExists("M2TS_Type"));  // the preset does not hold the type
  EXPECT_TRUE(preset.TestFieldExists("M2TS_QT_H264_Quality"));

  LVideoOutputSettings restored;
  restored.LoadPreset(kOutputM2TS, preset);
  EXPECT_EQ(restored.type, kOutputM2TS);
  EXPECT_EQ(restored.m2ts.qtv.quality, 512);
  EXPECT_EQ(restored.m2ts.qtv.averageBitrate, 12000);
  EXPECT_TRUE(restored.m2ts.qtv.useKeyFrameInterval);
  EXPECT_TRUE(restored.m2ts.qtv.typeFlag);
  EXPECT_STREQ(restored.m2ts.path, "/media/disc");

  // An unparseable frame rate in a preset falls back to 30.0, unlike Load, which gave 0.0 for
  // "fast". Keys absent from the record, such as the wide-screen flag, come back true.
  LRecord odd;
  odd.SetString("EditOutput_Framerate", "n/a");
  odd.SetString("M2TS_BDAV", "yes");  // presets read bools as numbers
  restored.LoadPreset(kOutputM2TS, odd);
  EXPECT_DOUBLE_EQ(restored.framerate, 30.0);
  EXPECT_FALSE(restored.m2ts.bdav);
  EXPECT_TRUE(restored.m2ts.wideScreen);
}

TEST(LVideoOutputSettingsExtensions, Tables) {
  struct Case {
    const char* extension;
    int fromExtension;
    int fromSettingsTable;
  };
  // GetTypeFromExtension ignores case but has no entry for .m2ts or .dpg, which only
  // LGetSettingsTypeFromExtension maps. The settings table needs an exact case match, so .MP4
  // fails there. Neither function matches without the leading dot.
  const Case cases[] = {{".mp4", 4, 4},   {".MP4", 4, -1},    {".m2ts", -1, 13}, {".dpg", -1, 8}, {".m4v", 18, 18},
                        {".asf", 1, 1},   {".webm", 17, 17},  {".gif", 11, 11},  {"mp4", -1, -1}, {"", -1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(LVideoOutputSettings::GetTypeFromExtension(c.extension), c.fromExtension) << c.extension;
    EXPECT_EQ(LGetSettingsTypeFromExtension(c.extension), c.fromSettingsTable) << c.extension;
  }
  LVideoOutputSettings settings;
  struct Extension {
    int type;
    const char* extension;
  };
  // Types with no listed extension, including 7, 19 and -3, fall back to .avi; type 16 gives .ogv.
  for (Extension e : {Extension{0, ".avi"}, {1, ".wmv"}, {7, ".avi"}, {8, ".avi"}, {13, ".m2ts"}, {14, ".avi"},
                      {16, ".ogv"}, {18, ".m4v"}, {19, ".avi"}, {-3, ".avi"}}) {
    settings.type = e.type;
    EXPECT_STREQ(settings.GetExtension(), e.extension) << e.type;
  }
  // For Windows Media the extension follows the format field: format 1 gives .asf instead of .wmv.
  settings.type = kOutputWindowsMedia;
  settings.windowsMedia.format = 1;
  EXPECT_STREQ(settings.GetExtension(), ".asf");
}

TEST(LVideoOutputSettingsPredicates, FrameRateRulesAndFixedSizes) {
  LVideoOutputSettings settings;
  settings.type = kOutputMP4;
  settings.mp4.pspMuxer = true;
  settings.mp4.videoCodec = kCodecH264;
  // With the PSP muxer the frame rate must be fixed; the limit holds for H.264 and is dropped for
  // MPEG-4 video.
  EXPECT_TRUE(settings.IsFixedFramerateRequired());
  EXPECT_TRUE(settings.IsLimitFramerateRequired());
  settings.mp4.videoCodec = kCodecMPEG4;
  EXPECT_FALSE(settings.IsLimitFramerateRequired());
  settings.type = kOutputAVI;
  settings.avi.type = 0;
  settings.avi.ffmpegType = 2;
  // AVI written through ffmpeg type 2 limits the frame rate without fixing it.
  EXPECT_TRUE(settings.IsLimitFramerateRequired());
  EXPECT_FALSE(settings.IsFixedFramerateRequired());
  settings.type = kOutputGIF;
  EXPECT_FALSE(settings.IsSettingsDialog());
  EXPECT_FALSE(settings.IsMinimumFramerateRequired());

  // For GIF, AllowArbitrarySettings returns true and leaves the five entries untouched. For DV it
  // returns false and replaces the list with the two DV sizes.
  LVector<LVideoExportResolutionAndFrameRateStruct> list;
  list.SetSize(5);
  EXPECT_TRUE(settings.AllowArbitrarySettings(list));
  EXPECT_EQ(list.count, 5u);
  settings.type = kOutputDV;
  EXPECT_TRUE(settings.IsFixedFramerateRequired());
  EXPECT_FALSE(settings.AllowArbitrarySettings(list));
  ASSERT_EQ(list.count, 2u);
  EXPECT_STREQ(list[0].name, "NTSC - DV");
  EXPECT_EQ(list[0].height, 480);
  EXPECT_DOUBLE_EQ(list[0].frameRate, 29.97);
  EXPECT_STREQ(list[1].name, "PAL - DV");
  EXPECT_EQ(list[1].height, 576);
  // Validate clears the message on success, so the old text is gone afterwards.
  LStringLong message("old");
  EXPECT_TRUE(settings.Validate(message));
  EXPECT_STREQ(message.c_str(), "");
}

}  // namespace
