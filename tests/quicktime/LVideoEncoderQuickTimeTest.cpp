#include "quicktime/LVideoEncoderQuickTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/LConvertPixelFormat.h"
#include "tests/quicktime/EncoderHarness.h"

namespace {

constexpr int kWidth = 320, kHeight = 240;

// The 4:2:0 picture our own converters make of an input picture: what the encoder compresses.
std::string ReferenceYUV(pixelformat_t format, const std::string& bytes) {
  LImageBuffer input(LImageFormat::WithDefaultPitches(format, kWidth, kHeight));
  EXPECT_TRUE(input.AllocateStorage());
  std::memcpy(input.Data(), bytes.data(), bytes.size());
  if (format == PF_YUV420P) return bytes;
  LImageBuffer yuv(LImageFormat::WithDefaultPitches(PF_YUV420P, kWidth, kHeight));
  EXPECT_TRUE(yuv.AllocateStorage());
  if (LGetPixelConverter(format, PF_YUV420P)) {
    LConvertPixelFormat(yuv, input);
  } else {
    LImageBuffer bgra(LImageFormat::WithDefaultPitches(PF_B8G8R8A8, kWidth, kHeight));
    EXPECT_TRUE(bgra.AllocateStorage());
    LConvertPixelFormat(bgra, input);
    LConvertPixelFormat(yuv, bgra);
  }
  return std::string(reinterpret_cast<const char*>(yuv.Data()), size_t(kWidth) * kHeight * 3 / 2);
}

TEST(LVideoEncoderQuickTime, EveryAcceptedPixelFormatEncodesFaithfully) {
  struct Case {
    pixelformat_t declared;  // what the editor asks for
    pixelformat_t sent;      // what it then sends
    const char* ffmpegFormat;
  };
  const Case cases[] = {{PF_YUV420P, PF_YUV420P, "yuv420p"},
                        {PF_YUYV422, PF_YUYV422, "yuyv422"},
                        {PF_B8G8R8A8, PF_B8G8R8A8, "bgra"},
                        {PF_B8G8R8, PF_B8G8R8, "bgr24"},
                        {PF_B5G6R5, PF_R8G8B8A8, "rgba"}};  // corrected by the encoder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpegFormat);
    EncoderHarness harness("formats");
    LVideoFormat format = FormatOf(c.declared, kWidth, kHeight, 25.0);
    LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, &harness.server, harness.connection, 1);
    ASSERT_FALSE(encoder.hasError);
    EXPECT_EQ(format.format, c.sent);
    std::vector<std::string> pictures = TestPictures(c.ffmpegFormat, kWidth, kHeight, 8);
    ASSERT_EQ(pictures.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      LVideoFrame frame;
      FillFrame(frame, FormatOf(c.sent, kWidth, kHeight, 25.0), pictures[i], i * 40);
      ASSERT_TRUE(encoder.Encode(frame));
    }
    ASSERT_TRUE(encoder.Flush());
    std::vector<ReceivedPacket> packets = harness.Packets(8);
    ASSERT_EQ(packets.size(), 8u);
    std::vector<std::string> decoded =
        Decode(harness.folder, AnnexBStream(packets, harness.ExtraData(), true), kWidth, kHeight);
    ASSERT_EQ(decoded.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_GE(PSNR(decoded[i], ReferenceYUV(c.sent, pictures[i])), 40.0) << "frame " << i;
  }
}

TEST(LVideoEncoderQuickTime, RedStaysRedFromBGRInput) {
  EncoderHarness harness("red");
  LVideoFormat format = FormatOf(PF_B8G8R8, kWidth, kHeight, 25.0);
  LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, &harness.server, harness.connection, 1);
  std::string red;
  for (int i = 0; i < kWidth * kHeight; ++i) red += std::string("\x00\x00\xff", 3);  // bytes B, G, R
  LVideoFrame frame;
  FillFrame(frame, format, red, 0);
  ASSERT_TRUE(encoder.Encode(frame));
  ASSERT_TRUE(encoder.Flush());
  std::vector<std::string> decoded =
      Decode(harness.folder, AnnexBStream(harness.Packets(1), harness.ExtraData(), true), kWidth, kHeight);
  ASSERT_EQ(decoded.size(), 1u);
  const auto* yuv = reinterpret_cast<const uint8_t*>(decoded[0].data());
  size_t lumaSize = size_t(kWidth) * kHeight;
  // BT.601 studio range red: Y 81, Cb 90, Cr 240.
  EXPECT_NEAR(yuv[lumaSize / 2 + kWidth / 2], 81, 3);
  EXPECT_NEAR(yuv[lumaSize + lumaSize / 8], 90, 3);
  EXPECT_NEAR(yuv[lumaSize + lumaSize / 4 + lumaSize / 8], 240, 3);
}

}  // namespace
