#include "quicktime/LVideoEncoderQuickTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <string>
#include <fstream>
#include <mutex>
#include <vector>

#include "image/LConvertPixelFormat.h"
#include "platform/quicktime/LEncodedFrame.h"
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

namespace {

// Sends `count` testsrc2 frames at the given positions (ms) and flushes.
void EncodeClip(LVideoEncoderQuickTime& encoder, const std::vector<int>& positions,
                const std::vector<int>& forceKeyFrameAt = {}) {
  const LVideoFormat& format = encoder.videoFormat;
  std::vector<std::string> pictures = TestPictures("yuv420p", format.width, format.height, int(positions.size()));
  ASSERT_EQ(pictures.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    LVideoFrame frame;
    FillFrame(frame, FormatOf(PF_YUV420P, format.width, format.height, format.frameRate), pictures[i], positions[i]);
    bool force = std::find(forceKeyFrameAt.begin(), forceKeyFrameAt.end(), int(i)) != forceKeyFrameAt.end();
    ASSERT_TRUE(encoder.Encode(frame, force));
  }
  ASSERT_TRUE(encoder.Flush());
}

std::vector<int> EveryFrame(int count, double frameRate) {
  std::vector<int> positions;
  for (int i = 0; i < count; ++i) positions.push_back(int(i * 1000.0 / frameRate + 0.5));
  return positions;
}

// NAL unit types of an Annex-B packet, in order.
std::vector<int> UnitTypes(const std::string& bytes) {
  std::vector<int> types;
  for (size_t at = 0; at + 3 < bytes.size(); ++at)
    if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) types.push_back(bytes[at + 3] & 31), at += 3;
  return types;
}

TEST(LVideoEncoderQuickTimeOutput, LengthPrefixedOrAnnexBByType) {
  struct Case {
    int type;
    bool annexB;
  };
  for (Case c : {Case{kOutputMP4, false}, {kOutputMOV, false}, {kOutputAVI, true}, {kOutputFLV, true},
                 {kOutputM2TS, true}, {kOutputMKV, true}}) {
    SCOPED_TRACE(c.type);
    EncoderHarness harness("forms");
    LVideoOutputSettings settings = SettingsFor(c.type);
    QTVOf(settings).useKeyFrameInterval = true;
    QTVOf(settings).maxKeyFrameInterval = 5;
    LVideoFormat format = FormatOf(PF_YUV420P, kWidth, kHeight, 25.0);
    LVideoEncoderQuickTime encoder(settings, format, &harness.server, harness.connection, 1);
    EncodeClip(encoder, EveryFrame(12, 25.0));
    std::vector<std::string> kinds = harness.Kinds(13);
    ASSERT_EQ(kinds.size(), 13u);
    EXPECT_EQ(kinds[0], "EXTRA");  // the record comes once, before the first packet
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "EXTRA"), 1);
    std::string avcC = harness.ExtraData();
    ASSERT_GT(avcC.size(), 10u);
    EXPECT_EQ(avcC.substr(0, 1), std::string(1, '\1'));
    EXPECT_EQ(std::string(encoder.GetExtraData() ? (const char*)encoder.GetExtraData() : "", encoder.GetExtraDataSize()), avcC);

    std::vector<ReceivedPacket> packets = harness.Packets(12);
    ASSERT_EQ(packets.size(), 12u);
    int keyFrames = 0;
    for (const ReceivedPacket& packet : packets) {
      bool isKey = packet.flags == LMediaPacket::kFlagsIFrame;
      keyFrames += isKey;
      EXPECT_TRUE(packet.flags == LMediaPacket::kFlagsIFrame || packet.flags == LMediaPacket::kFlagsPFrame);
      if (c.annexB) {
        std::vector<int> types = UnitTypes(packet.bytes);
        ASSERT_FALSE(types.empty());
        if (isKey) {
          // SPS and PPS first, as the record has them.
          ASSERT_GE(types.size(), 3u);
          EXPECT_EQ(types[0], 7);
          EXPECT_EQ(types[1], 8);
          size_t spsLength = size_t(uint8_t(avcC[6])) << 8 | uint8_t(avcC[7]);
          EXPECT_EQ(packet.bytes.substr(4, spsLength), avcC.substr(8, spsLength));
        } else {
          EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0);
        }
      } else {
        // Lengths, not start codes: each 4-byte length is followed by a unit of that size (a valid
        // NAL header: forbidden bit clear, a known type) and the last one ends the packet exactly.
        size_t at = 0, units = 0;
        while (at + 4 <= packet.bytes.size()) {
          size_t length = size_t(uint8_t(packet.bytes[at])) << 24 | size_t(uint8_t(packet.bytes[at + 1])) << 16 |
                          size_t(uint8_t(packet.bytes[at + 2])) << 8 | uint8_t(packet.bytes[at + 3]);
          ASSERT_GT(length, 0u);
          ASSERT_LE(at + 4 + length, packet.bytes.size()) << "unit " << units << " runs past the packet";
          uint8_t header = uint8_t(packet.bytes[at + 4]);
          EXPECT_EQ(header & 0x80, 0) << "forbidden bit in unit " << units;
          EXPECT_NE(header & 0x1F, 0) << "unit type 0 in unit " << units;
          at += 4 + length;
          ++units;
        }
        EXPECT_EQ(at, packet.bytes.size()) << "the lengths do not end with the packet";
        EXPECT_GE(units, 1u);
      }
    }
    EXPECT_GE(keyFrames, 3);  // at most 5 frames apart in 12
    // ffprobe reads the stream and sees the size and a profile.
    std::string stream = AnnexBStream(packets, avcC, !c.annexB);
    std::string path = harness.folder / "probe.h264";
    std::ofstream(path, std::ios::binary) << stream;
    std::string probe = CommandOutput("ffprobe -v error -show_entries stream=profile,width,height -of csv=p=0 " + path);
    EXPECT_EQ(probe, "High,320,240\n");
  }
}

TEST(LVideoEncoderQuickTimeTiming, FrameIndicesRepetitionsAndTimeBases) {
  {
    EncoderHarness harness("timing");
    LVideoFormat format = FormatOf(PF_YUV420P, kWidth, kHeight, 25.0);
    LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, &harness.server, harness.connection, 1);
    EXPECT_EQ(encoder.repeatStep, 3);
    // 0, 40, 80 ms are frames 0, 1, 2; 80 again is stale; 400 ms is frame 10 after a gap, so frame
    // 2 is shown again at 5 and 8; 440 ms is 11, right after it.
    EncodeClip(encoder, {0, 40, 80, 80, 400, 440});
    std::vector<ReceivedPacket> packets = harness.Packets(7);
    std::vector<int64_t> times;
    for (const ReceivedPacket& packet : packets) {
      times.push_back(packet.pts);
      EXPECT_EQ(packet.timeBase, (LRational{1, 25}));
    }
    EXPECT_EQ(times, (std::vector<int64_t>{0, 1, 2, 5, 8, 10, 11}));
    usleep(100000);
    EXPECT_EQ(harness.MessageCount(), 8u);  // the record and 7 packets, nothing more
  }
  struct Rate {
    double frameRate;
    LRational duration;
    int64_t repeatStep;
  };
  for (Rate r : {Rate{25.0, {1, 25}, 3}, {30000.0 / 1001.0, {1001, 30000}, 3}, {60.0, {1, 60}, 6}, {10.0, {1, 10}, 1},
                 {0.0, {1, 30}, 3}}) {
    LVideoFormat format = FormatOf(PF_YUV420P, kWidth, kHeight, r.frameRate);
    LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, nullptr, 0, 1);
    EXPECT_EQ(encoder.frameDuration, r.duration) << r.frameRate;
    EXPECT_EQ(encoder.repeatStep, r.repeatStep) << r.frameRate;
  }
}

TEST(LVideoEncoderQuickTimeKeyFrames, IntervalAndForcedKeyFrames) {
  EncoderHarness harness("keys");
  LVideoOutputSettings settings = SettingsFor(kOutputAVI);
  settings.avi.qtv.useKeyFrameInterval = true;
  settings.avi.qtv.maxKeyFrameInterval = 8;
  LVideoFormat format = FormatOf(PF_YUV420P, kWidth, kHeight, 25.0);
  LVideoEncoderQuickTime encoder(settings, format, &harness.server, harness.connection, 1);
  EncodeClip(encoder, EveryFrame(30, 25.0), {5});
  std::vector<ReceivedPacket> packets = harness.Packets(30);
  ASSERT_EQ(packets.size(), 30u);
  EXPECT_EQ(packets[0].flags, LMediaPacket::kFlagsIFrame);
  int64_t lastKey = 0;
  for (const ReceivedPacket& packet : packets) {
    if (packet.flags != LMediaPacket::kFlagsIFrame) continue;
    EXPECT_LE(packet.pts - lastKey, 8) << packet.pts;
    lastKey = packet.pts;
  }
  EXPECT_EQ(packets[5].flags, LMediaPacket::kFlagsIFrame);
  EXPECT_LE(packets.back().pts - lastKey, 7);
}

TEST(LVideoEncoderQuickTimeLifecycle, FlushTeardownAndSending) {
  EncoderHarness harness("life");
  LVideoFormat format = FormatOf(PF_YUV420P, kWidth, kHeight, 25.0);
  {
    LVideoEncoderQuickTime idle(SettingsFor(kOutputMP4), format, &harness.server, harness.connection, 1);
    EXPECT_TRUE(idle.Flush());   // nothing to wait for
    EXPECT_FALSE(idle.Flush());  // the thread has ended
    LMediaPacket packet;
    EXPECT_FALSE(idle.GetNextPacket(packet));
  }
  {
    // Destroyed with frames in its slots and in the session: nothing leaks, nothing races.
    LVideoEncoderQuickTime busy(SettingsFor(kOutputMP4), format, &harness.server, harness.connection, 2);
    std::vector<std::string> pictures = TestPictures("yuv420p", kWidth, kHeight, 6);
    for (int i = 0; i < 6; ++i) {
      LVideoFrame frame;
      FillFrame(frame, format, pictures[i], i * 40);
      EXPECT_TRUE(busy.Encode(frame));
    }
  }
  size_t before = harness.MessageCount();
  {
    LVideoEncoderQuickTime quiet(SettingsFor(kOutputMP4), format, &harness.server, harness.connection, 3);
    quiet.sendEnabled = false;
    EncodeClip(quiet, EveryFrame(4, 25.0));
    EXPECT_GT(quiet.GetExtraDataSize(), 0u);  // compressed all the same
  }
  usleep(200000);
  EXPECT_EQ(harness.MessageCount(), before);
  // Refused: types without H.264, frames the session cannot take.
  for (int type : {kOutputWindowsMedia, kOutputMPG, kOutputM4V}) {
    LVideoEncoderQuickTime refused(SettingsFor(type), format, nullptr, 0, 4);
    EXPECT_TRUE(refused.hasError) << type;
    EXPECT_FALSE(refused.IsRunning()) << type;
  }
  LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, nullptr, 0, 5);
  LVideoFrame empty;
  empty.SetFormat(format);
  EXPECT_FALSE(encoder.Encode(empty));  // no storage
  LVideoFrame odd;
  odd.SetFormat(FormatOf(PF_YUVJ420P, kWidth, kHeight, 25.0));
  ASSERT_TRUE(odd.AllocateStorage());
  EXPECT_FALSE(encoder.Encode(odd));  // not a format the session takes
  EXPECT_FALSE(encoder.hasError);
}

// The two-slot hand-off under a flood from two threads at once (two connections may name the same
// encoder): every frame is taken, the encoder thread never leaves its loop, and the flush sees the
// last frame out. Meant for ThreadSanitizer as much as for the counts.
TEST(LVideoEncoderQuickTimeLifecycle, HandOffSurvivesAFloodFromTwoThreads) {
  LVideoFormat format = FormatOf(PF_YUV420P, 64, 48, 25.0);
  LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, nullptr, 0, 1);
  ASSERT_FALSE(encoder.hasError);
  constexpr int kFramesPerThread = 400;
  std::atomic<int> refused{0};
  auto flood = [&](int parity) {
    std::string picture(64 * 48 * 3 / 2, char(0x40 + parity * 0x40));
    for (int i = 0; i < kFramesPerThread; ++i) {
      LVideoFrame frame;
      FillFrame(frame, format, picture, (2 * i + parity) * 40);
      if (!encoder.Encode(frame)) ++refused;
    }
  };
  std::thread even(flood, 0), odd(flood, 1);
  even.join();
  odd.join();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(encoder.IsRunning()) << "the encoder thread left its loop";
  ASSERT_TRUE(encoder.Flush());
  EXPECT_EQ(encoder.lastFrameIndex, 2 * kFramesPerThread - 1);
  EXPECT_EQ(encoder.lastOutputTime, 2 * kFramesPerThread - 1);
  // Once flushed, frames are refused at once instead of waiting for a thread that has ended.
  LVideoFrame late;
  FillFrame(late, format, std::string(64 * 48 * 3 / 2, 0), 2 * kFramesPerThread * 40);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(encoder.Encode(late));
  EXPECT_FALSE(encoder.Encode(late));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// A jump of the frame time is filled with at most kMaxGapRepeats pictures, and destroying the
// encoder does not wait for the fill.
TEST(LVideoEncoderQuickTimeTiming, AJumpOfTheFrameTimeIsFilledOnlyBriefly) {
  LVideoFormat format = FormatOf(PF_YUV420P, 64, 48, 25.0);
  std::string picture(64 * 48 * 3 / 2, char(0x80));
  auto started = std::chrono::steady_clock::now();
  {
    LVideoEncoderQuickTime encoder(SettingsFor(kOutputMP4), format, nullptr, 0, 1);
    for (int position : {0, 0x7FFFFFFF}) {
      LVideoFrame frame;
      FillFrame(frame, format, picture, position);
      ASSERT_TRUE(encoder.Encode(frame));
    }
    ASSERT_TRUE(encoder.Flush());
    EXPECT_EQ(encoder.lastFrameIndex, LRescaleRational(0x7FFFFFFF, {1, 1000}, encoder.frameDuration, 5));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(LVideoEncoderQuickTimeH264, RecordParsingAndAnnexBConversion) {
  LVideoFormat format = FormatOf(PF_YUV420P, kWidth, kHeight, 25.0);
  LVideoEncoderQuickTime encoder(SettingsFor(kOutputMKV), format, nullptr, 0, 1);
  // One SPS of 10 bytes, an empty SPS, one PPS of 4 bytes; 4-byte lengths.
  std::string record = std::string("\x01\x64\x00\x1f\xff\xe2", 6) + std::string("\x00\x0a", 2) + std::string(10, 'S') +
                       std::string("\x00\x00", 2) + std::string("\x01\x00\x04", 3) + std::string(4, 'P');
  encoder.SetConfigurationRecord(reinterpret_cast<const unsigned char*>(record.data()), record.size());
  EXPECT_EQ(encoder.nalLengthSize, 4);
  EXPECT_EQ(encoder.spsAnnexB.size(), 14u);
  EXPECT_EQ(encoder.ppsAnnexB.size(), 8u);

  struct Case {
    std::string frame;
    bool isIFrame;
    size_t size;
  };
  std::string slice = std::string("\x00\x00\x07\xd0", 4) + std::string(2000, 'x');
  std::string two = std::string("\x00\x00\x00\x05", 4) + "aaaaa" + std::string("\x00\x00\x00\x07", 4) + "bbbbbbb";
  std::string truncated = two + std::string("\x00\x00\x00\x09", 4) + "cc";
  const Case cases[] = {{slice, true, 2025}, {slice, false, 2003}, {two, false, 18}, {truncated, false, 18}, {"", false, 0}};
  for (const Case& c : cases) {
    LVector<unsigned char> out;
    EXPECT_EQ(LVideoEncoderQuickTime::ConvertFrameToBSF(out, &encoder, reinterpret_cast<const unsigned char*>(c.frame.data()),
                                                        c.frame.size(), c.isIFrame),
              c.size);
    EXPECT_EQ(out.count, c.size);
  }
  // 2-byte lengths from the record's length-size bits 01; a record cut short reads nothing past it.
  LVideoEncoderQuickTime shortLengths(SettingsFor(kOutputMKV), format, nullptr, 0, 2);
  std::string cut = std::string("\x01\x64\x00\x1f\xfd\xe1\x00\x30", 8) + "SPS";
  shortLengths.SetConfigurationRecord(reinterpret_cast<const unsigned char*>(cut.data()), cut.size());
  EXPECT_EQ(shortLengths.nalLengthSize, 2);
  EXPECT_TRUE(shortLengths.spsAnnexB.empty());
  std::string frame = std::string("\x00\x03", 2) + "abc";
  LVector<unsigned char> out;
  EXPECT_EQ(LVideoEncoderQuickTime::ConvertFrameToBSF(out, &shortLengths, reinterpret_cast<const unsigned char*>(frame.data()),
                                                      frame.size(), false),
            6u);
}

}  // namespace

namespace {

// The stream's bit rate lands near the requested average, which is first held between the H.264
// rows for the picture size (640×360: 1536…3072 kbit/s).
TEST(LVideoEncoderQuickTimeRate, AverageBitrateIsClampedAndMet) {
  struct Case {
    int32_t requested;
    double expectedKbps;
  };
  for (Case c : {Case{2000, 2000}, {100, 1536}, {20000, 3072}}) {  // in range, raised, lowered
    SCOPED_TRACE(c.requested);
    EncoderHarness harness("rate");
    LVideoOutputSettings settings = SettingsFor(kOutputMP4);
    settings.mp4.qtv.useAverageBitrate = true;
    settings.mp4.qtv.averageBitrate = c.requested;
    LVideoFormat format = FormatOf(PF_YUV420P, 640, 360, 25.0);
    LVideoEncoderQuickTime encoder(settings, format, &harness.server, harness.connection, 1);
    EncodeClip(encoder, EveryFrame(75, 25.0));
    size_t bytes = 0;
    for (const ReceivedPacket& packet : harness.Packets(75)) bytes += packet.bytes.size();
    double kbps = double(bytes) * 8 / 3.0 / 1000;
    EXPECT_NEAR(kbps, c.expectedKbps, c.expectedKbps * 0.3);
  }
}

}  // namespace

namespace {

// What Init tells the session: quality only when it is not the normal 512, the average bit rate
// only when asked for and held between the H.264 rows (64×48: 1536…3072 kbit/s), the key-frame
// interval only when asked for.
TEST(LVideoEncoderQuickTimeInit, SessionOptions) {
  struct Case {
    int32_t quality;
    bool useAverage;
    int32_t averageKbps;
    bool useKeyInterval;
    bool qualitySet;
    int32_t bytesPerSecond;
    int32_t keyInterval;
  };
  const Case cases[] = {
      {512, false, 5000, false, false, 0, 0},
      {513, false, 5000, false, true, 0, 0},
      {768, true, 100, false, true, 1536 * 1000 / 8, 0},
      {768, true, 2000, true, true, 2000 * 1000 / 8, 300},
      {768, true, 99999, false, true, 3072 * 1000 / 8, 0},
  };
  for (const Case& c : cases) {
    LVideoOutputSettings settings = SettingsFor(kOutputMP4);
    settings.mp4.qtv.quality = c.quality;
    settings.mp4.qtv.useAverageBitrate = c.useAverage;
    settings.mp4.qtv.averageBitrate = c.averageKbps;
    settings.mp4.qtv.useKeyFrameInterval = c.useKeyInterval;
    LVideoFormat format = FormatOf(PF_YUV420P, 64, 48, 25.0);
    LVideoEncoderQuickTime encoder(settings, format, nullptr, 0, 1);
    const LCompressionSessionOptions& options = LCompressionSessionOptionsOf(encoder.sessionOptions);
    EXPECT_EQ(options.hasQuality, c.qualitySet) << c.quality;
    if (c.qualitySet) {
      EXPECT_EQ(options.quality, c.quality);
    }
    EXPECT_EQ(options.averageDataRate, c.bytesPerSecond) << c.averageKbps;
    EXPECT_EQ(options.maxKeyFrameInterval, c.keyInterval);
  }
}

}  // namespace

namespace {

// An encoder without a server keeps its packets for a writer that pulls them: all of them, in
// order, decodable, with the encoder waiting while too many are unpulled.
TEST(LVideoEncoderQuickTimeLocal, PacketsAreKeptForTheWriter) {
  LVideoFormat format = FormatOf(PF_YUV420P, 320, 240, 25);
  LVideoEncoderQuickTime encoder(SettingsFor(kOutputMKV), format, nullptr, 0, 1);
  encoder.KeepPackets();
  const int frames = int(LVideoEncoderQuickTime::kLocalPacketLimit) + 60;
  std::vector<std::string> pictures = TestPictures("yuv420p", 320, 240, 25);
  std::atomic<bool> done{false};
  std::string stream;
  size_t pulled = 0, mostWaiting = 0;
  std::thread writer([&] {
    // The writer starts late: meanwhile the encoder fills its queue and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    LMediaPacket packet;
    for (;;) {
      bool flushed = done;  // read first: once flushed, an empty queue stays empty
      {
        std::lock_guard<std::mutex> hold(encoder.localLock);
        mostWaiting = std::max(mostWaiting, encoder.localPackets.size());
      }
      if (encoder.GetNextPacket(packet)) {
        stream.append(reinterpret_cast<const char*>(packet.data.array), size_t(packet.size));
        EXPECT_EQ(packet.pts, int64_t(pulled)) << "in order, no B frames";
        ++pulled;
      } else if (flushed) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  for (int i = 0; i < frames; ++i) {
    LVideoFrame frame;
    FillFrame(frame, format, pictures[size_t(i) % pictures.size()], int(i * 40));
    ASSERT_TRUE(encoder.Encode(frame, false)) << "frame " << i;
  }
  ASSERT_TRUE(encoder.Flush());
  done = true;
  writer.join();
  EXPECT_EQ(pulled, size_t(frames));
  EXPECT_LE(mostWaiting, LVideoEncoderQuickTime::kLocalPacketLimit + 1);
  EXPECT_NE(encoder.GetExtraData(), nullptr) << "the decoder configuration is kept too";
  LTempFolder folder("local-packets");
  std::string path = folder / "local.h264";
  std::ofstream(path, std::ios::binary) << stream;
  EXPECT_EQ(CommandOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'"),
            std::to_string(frames) + "\n");
}

}  // namespace
