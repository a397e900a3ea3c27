#include <gtest/gtest.h>

#include <vector>

#include "platform/quicktime/LEncodedFrame.h"
#include "platform/quicktime/QuickTime.h"

namespace {

struct Collected {
  std::vector<uint32_t> types;
  std::vector<TimeValue64> times;
};

OSStatus Collect(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*) {
  auto* collected = static_cast<Collected*>(refCon);
  collected->types.push_back(ICMEncodedFrameGetFrameType(frame));
  collected->times.push_back(ICMEncodedFrameGetDisplayTimeStamp(frame));
  return noErr;
}

TEST(LCompressionSession, CreationRefusesWhatItCannotServe) {
  ICMCompressionSessionRef session = nullptr;
  EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 64, 64, LFourCC("mp4v"), 25, nullptr, nullptr, nullptr, &session),
            noCodecErr);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 0, 64, kH264CodecType, 25, nullptr, nullptr, nullptr, &session), paramErr);
  ICMCompressionSessionOptionsRef options = nullptr;
  ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
  int32_t quality = 2000, rate = -1;
  EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_Quality, 4, &quality),
            paramErr);
  EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_AverageDataRate, 4, &rate),
            paramErr);
  ICMCompressionSessionOptionsRelease(options);
}

TEST(LCompressionSession, QualityScale) {
  struct Case {
    int32_t quality;
    float crf;
  };
  for (Case c : {Case{0, 40.0f}, {256, 31.5f}, {512, 23.0f}, {768, 17.49f}, {1023, 12.0f}, {1024, 0.0f}})
    EXPECT_NEAR(LQualityToCRF(c.quality), c.crf, 0.02f) << c.quality;
}

// A pixel buffer's memory goes back to its owner once, when the last reference goes; the session
// keeps none after EncodeFrame, and a frame can be forced to be a key frame.
TEST(LCompressionSession, PixelBuffersAndKeyFrames) {
  Collected collected;
  ICMEncodedFrameOutputRecord output = {Collect, &collected, nullptr};
  ICMCompressionSessionRef session = nullptr;
  ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, kH264CodecType, 25, nullptr, nullptr, &output, &session), noErr);
  std::vector<uint8_t> pixels(64 * 48 * 4, 0x80);
  int released = 0;
  auto release = [](void* refCon, const void*) { ++*static_cast<int*>(refCon); };
  for (int i = 0; i < 6; ++i) {
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, 64, 48, k32BGRAPixelFormat, pixels.data(), 64 * 4, release, &released,
                                           nullptr, &buffer),
              noErr);
    CVPixelBufferRetain(buffer);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(released, i);
    ICMCompressionFrameOptionsRef options = nullptr;
    ASSERT_EQ(ICMCompressionFrameOptionsCreate(nullptr, session, &options), noErr);
    ICMCompressionFrameOptionsSetForceKeyFrame(options, i == 4);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, i, 0, kICMValidTime_DisplayTimeStampIsValid, options,
                                               nullptr, nullptr),
              noErr);
    ICMCompressionFrameOptionsRelease(options);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(released, i + 1);
  }
  EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
  ASSERT_EQ(collected.types.size(), 6u);
  EXPECT_EQ(collected.times, (std::vector<TimeValue64>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(collected.types[0], uint32_t('I'));
  EXPECT_EQ(collected.types[4], uint32_t('I'));
  EXPECT_EQ(collected.types[5], uint32_t('P'));
  ICMCompressionSessionRelease(session);
}

}  // namespace
