// The registry on its own (no server: nothing is sent).

#include "encoderservice/LVideoEncoderNotify.h"

#include <gtest/gtest.h>

#include <vector>

#include "storage/LRecord.h"
#include "tests/support/LTestFolders.h"

namespace {

class LVideoEncoderNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", folder.path.c_str(), 1); }
  bool Create(int type, long connection) {
    LVideoOutputSettings settings;
    settings.LoadPreset(type, LRecord());
    LVideoOutputSettings::tagCodecData data;
    settings.GetFFMPEGCodecData(data);
    LVideoFormat format;
    static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);
    format.frameRate = 25.0;
    return service.CreateEncoder(type, data, format, connection);
  }
  std::vector<unsigned long> Identifiers() {
    std::vector<unsigned long> ids;
    for (LVideoEncoderQuickTime* encoder = service.encoders.head; encoder; encoder = encoder->next) ids.push_back(encoder->encoderId);
    return ids;
  }
  LTempFolder folder{"registry"};
  LVideoEncoderNotify service{nullptr};
};

TEST_F(LVideoEncoderNotifyTest, IdentifiersAndConnectionFailures) {
  EXPECT_FALSE(Create(kOutputWindowsMedia, 1));  // refused: the number is not used up
  ASSERT_TRUE(Create(kOutputMP4, 1));
  ASSERT_TRUE(Create(kOutputMKV, 2));
  ASSERT_TRUE(Create(kOutputAVI, 1));
  ASSERT_TRUE(Create(kOutputMOV, 1));
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{4, 3, 2, 1}));  // newest first
  EXPECT_TRUE(service.DestroyEncoder(3));
  EXPECT_FALSE(service.DestroyEncoder(3));
  ASSERT_TRUE(Create(kOutputFLV, 1));
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{5, 4, 2, 1}));  // 3 is not given again

  service.EvConnectionError(1, LXPCErrorTypeInterrupted);  // keeps everything
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{5, 4, 2, 1}));
  service.EvConnectionError(1, LXPCErrorTypeInvalid);  // drops 5, 4 and 1, adjacent or not
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{2}));
  EXPECT_FALSE(service.FlushEncoder(1));
  EXPECT_TRUE(service.FlushEncoder(2));
}

TEST_F(LVideoEncoderNotifyTest, FramesAreCheckedBeforeTheEncoderSeesThem) {
  ASSERT_TRUE(Create(kOutputMP4, 1));
  LImageFormat format = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);
  std::vector<uint8_t> pixels(format.CalculateBufferSize(), 0x80);
  EXPECT_TRUE(service.EncodeFrame(pixels.data(), format, pixels.size(), 0, false, 1));
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), format, pixels.size() - 1, 40, false, 1));
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), format, pixels.size(), 40, false, 9));
  LImageFormat narrow = format;
  narrow.stride = 63;  // rows wider than their stride
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), narrow, narrow.CalculateBufferSize(), 40, false, 1));
  LImageFormat huge = format;
  huge.width = huge.height = 0x7FFFFFFF;
  huge.stride = 0xFFFFFFFF;
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), huge, pixels.size(), 40, false, 1));  // no overflow
  LImageFormat odd = LImageFormat::WithDefaultPitches(PF_B5G6R5, 64, 48);
  std::vector<uint8_t> oddPixels(odd.CalculateBufferSize());
  EXPECT_FALSE(service.EncodeFrame(oddPixels.data(), odd, oddPixels.size(), 40, false, 1));  // a format it cannot read
  EXPECT_TRUE(service.FlushEncoder(1));
}

}  // namespace
