/*
 * Checks the QuickTime-style compression session. Options are created and each property is checked
 * as it is set; the options then go to ICMCompressionSessionCreate, together with an output record
 * whose callback receives each encoded frame. Frames are pixel buffers wrapping caller memory with
 * a release callback, encoded with per-frame options and delivered through the callback by
 * CompleteFrames. The tests also cover the quality-to-CRF scale and the H.264 level and buffer
 * limits a session derives from its options.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/quicktime/LEncodedFrame.h"
#include "platform/quicktime/QuickTime.h"

namespace {

// Frame types and display time stamps, in the order the output callback delivered them.
struct Collected {
  std::vector<uint32_t> types;
  std::vector<TimeValue64> times;
};

// refCon is the Collected given in the output record; the frame is only read here.
OSStatus Collect(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*) {
  auto* collected = static_cast<Collected*>(refCon);
  collected->types.push_back(ICMEncodedFrameGetFrameType(frame));
  collected->times.push_back(ICMEncodedFrameGetDisplayTimeStamp(frame));
  return noErr;
}

TEST(LCompressionSession, CreationRefusesWhatItCannotServe) {
  ICMCompressionSessionRef session = nullptr;
  // mp4v is not a codec the session serves, and the failed create leaves session null.
  EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 64, 64, LFourCC("mp4v"), 25, nullptr, nullptr, nullptr, &session),
            noCodecErr);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 0, 64, kH264CodecType, 25, nullptr, nullptr, nullptr, &session), paramErr);
  ICMCompressionSessionOptionsRef options = nullptr;
  ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
  // 2000 lies past the top of the quality scale tested below, and a negative average data rate is
  // refused.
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
  // The scale runs from CRF 40 at quality 0 through 23 at 512 down to 12 at 1023; 1024 jumps to
  // CRF 0.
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
    // A retain and release pair must leave the buffer alive; released still counts only the
    // earlier buffers.
    CVPixelBufferRetain(buffer);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(released, i);
    ICMCompressionFrameOptionsRef options = nullptr;
    ASSERT_EQ(ICMCompressionFrameOptionsCreate(nullptr, session, &options), noErr);
    // Only frame 4 is forced to be a key frame; frame 0 is expected to be one as the first.
    ICMCompressionFrameOptionsSetForceKeyFrame(options, i == 4);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, i, 0, kICMValidTime_DisplayTimeStampIsValid, options,
                                               nullptr, nullptr),
              noErr);
    ICMCompressionFrameOptionsRelease(options);
    CVPixelBufferRelease(buffer);
    // Dropping the test's last reference frees the memory at once, which shows the session kept no
    // reference after EncodeFrame.
    EXPECT_EQ(released, i + 1);
  }
  // Completing the frames delivers every encoded frame through Collect before the checks below.
  EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
  ASSERT_EQ(collected.types.size(), 6u);
  EXPECT_EQ(collected.times, (std::vector<TimeValue64>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(collected.types[0], uint32_t('I'));
  EXPECT_EQ(collected.types[4], uint32_t('I'));
  EXPECT_EQ(collected.types[5], uint32_t('P'));
  ICMCompressionSessionRelease(session);
}

// Properties beyond QuickTime's take only what the session can do.
TEST(LCompressionSession, OwnPropertiesRefuseWhatTheyCannotTake) {
  ICMCompressionSessionOptionsRef options = nullptr;
  ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
  auto set = [&](OSType id, const auto& value, size_t size = sizeof(value)) {
    return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id, size, &value);
  };
  // Each of these is refused: a zero frame-duration numerator, 17 B-frames, level 35, a negative
  // peak, both colour descriptions and a zero aspect-ratio part.
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_FrameDuration, ICMFrameDuration{0, 25}), paramErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_BFrames, int32_t(17)), paramErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_MaxLevel, int32_t(35)), paramErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_PeakBitRate, int32_t(-1)), paramErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_ColorDescription, ICMColorDescription{1, 1, 300, 0}), paramErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_ColorDescription, ICMColorDescription{1, 1, 1, 2}), paramErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_PixelAspectRatio, ICMPixelAspectRatio{0, 5}), paramErr);
  // The size includes the terminating NUL; warp is not a known preset, and medium is accepted.
  EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_Preset, 5, "warp"),
            paramErr);
  EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_Preset, 7, "medium"),
            noErr);
  EXPECT_EQ(set(kICMCompressionSessionOptionsPropertyID_MaxLevel, int32_t(41)), noErr);
  // The session's own view of the options shows what was accepted; bFrames stays 0 because its
  // only setting was refused.
  const LCompressionSessionOptions& said = LCompressionSessionOptionsOf(options);
  EXPECT_STREQ(said.preset, "medium");
  EXPECT_EQ(said.maxLevel, 41);
  EXPECT_EQ(said.bFrames, 0);
  ICMCompressionSessionOptionsRelease(options);
}

// The level a session's stream declares and the buffer model that holds it there: a peak asked
// for, else the level's own limits (Table A-1 of H.264, x 1.25 for High).
TEST(LCompressionSession, LevelAndBufferModel) {
  struct Case {
    int width, height;
    ICMFrameDuration duration;
    int32_t quality, peakKbps, bufferKbit;
    int level, peak, buffer;
    bool fromLevel;
  };
  // 1920×1080 at 30 frames and quality 512 declares level 40 and takes the level's own peak 25000
  // and buffer 31250. An asked peak of 40000 with a 30000 buffer is kept as given, and a 5000 peak
  // alone gives a 5000 buffer.
  const Case cases[] = {
      {1920, 1080, {1, 30}, 512, 0, 0, 40, 25000, 31250, true},
      {1280, 720, {1, 60}, 512, 0, 0, 32, 25000, 25000, true},
      {640, 360, {1, 25}, 768, 0, 0, 30, 12500, 12500, true},
      {1920, 1080, {1001, 30000}, 512, 40000, 30000, 41, 40000, 30000, false},
      {640, 360, {1, 25}, 512, 5000, 0, 30, 5000, 5000, false},
      {640, 360, {1, 25}, 1024, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    ICMCompressionSessionOptionsRef options = nullptr;
    ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
    auto set = [&](OSType id, const auto& value) {
      ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id, sizeof value, &value);
    };
    set(kICMCompressionSessionOptionsPropertyID_FrameDuration, c.duration);
    set(kICMCompressionSessionOptionsPropertyID_Quality, c.quality);
    if (c.peakKbps) set(kICMCompressionSessionOptionsPropertyID_PeakBitRate, c.peakKbps);
    // Zero means not asked for, so the property is left unset.
    if (c.bufferKbit) set(kICMCompressionSessionOptionsPropertyID_BufferSize, c.bufferKbit);
    ICMCompressionSessionRef session = nullptr;
    // The rate argument is 0 here; the options carry the frame duration.
    ASSERT_EQ(ICMCompressionSessionCreate(nullptr, c.width, c.height, kH264CodecType, 0, options, nullptr, nullptr, &session),
              noErr)
        << LCompressionSessionCreationProblem();
    const LCompressionSessionStream& stream = LCompressionSessionGetStream(session);
    if (c.level) {
      EXPECT_EQ(stream.levelIdc, c.level) << c.width << " " << c.peakKbps;
    }
    EXPECT_EQ(stream.peakKbps, c.peak) << c.width << " " << c.peakKbps;
    EXPECT_EQ(stream.bufferKbit, c.buffer) << c.width << " " << c.peakKbps;
    EXPECT_EQ(stream.limitsFromLevel, c.fromLevel) << c.width << " " << c.peakKbps;
    ICMCompressionSessionRelease(session);
    ICMCompressionSessionOptionsRelease(options);
  }
}

}  // namespace
