// What the encoder's stream says and holds, read back by ffprobe, ffmpeg and a level checker of
// our own: the rate asked for, exact frame rates, the level it declares, its colours, B frames,
// and the reasons a creation is refused.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/quicktime/LEncodedFrame.h"
#include "quicktime/LVideoEncoderQuickTime.h"
#include "tests/quicktime/EncoderHarness.h"
#include "tests/support/LLevelCheck.h"

namespace {

// One pulled packet without its bytes: enough to check per-packet sizes, frame kinds by flags, and
// that decoding time never runs ahead of presentation time.
struct Packet {
  size_t size = 0;
  int32_t flags = 0;
  int64_t pts = 0, dts = 0;
};

// What EncodeLocally hands back; failed, problem and notes are filled even when creation is
// refused, so refusal tests can read the reasons without encoding anything.
struct Encoded {
  bool failed = false;
  std::string problem;
  std::vector<std::string> notes;
  std::string stream;  // the Annex-B packets one after another
  std::string avcC;
  std::vector<Packet> packets;
  double seconds = 0;  // the pictures' duration
};

// Encodes pictures (raw bytes in the format's pixel format) into an Annex-B stream (MKV settings,
// whose packets are Annex-B), one picture per frame duration, without a server.
Encoded EncodeLocally(LVideoOutputSettings settings, LVideoFormat format, const LVideoEncoderOptions& options,
                      const std::vector<std::string>& pictures) {
  // Result fields start empty, so a refused encoder yields an empty stream, no packets and zero
  // seconds.
  Encoded result;
  // No server and connection 0, so packets can only reach the test through the local queue.
  LVideoEncoderQuickTime encoder(settings, format, nullptr, 0, 1, options);
  result.failed = encoder.hasError;
  result.problem = encoder.problem;
  result.notes = encoder.notes;
  // A refused encoder gets no frames; the caller sees failed and the reason.
  if (encoder.hasError) return result;
  // Must come before the first Encode so every packet goes to the local queue that GetNextPacket
  // reads.
  encoder.KeepPackets();
  LMediaPacket packet;
  // Pulls everything queued so far; running it after each Encode keeps the queue short, so Encode
  // never has to wait for the queue to empty.
  auto drain = [&] {
    while (encoder.GetNextPacket(packet)) {
      result.stream.append(reinterpret_cast<const char*>(packet.data.array), size_t(packet.size));
      result.packets.push_back({size_t(packet.size), packet.flags, packet.pts, packet.dts});
    }
  };
  for (size_t i = 0; i < pictures.size(); ++i) {
    LVideoFrame frame;
    // Frame i is stamped at its exact time rounded to milliseconds, so each picture lands on its
    // own frame index. Example at 29.97 (duration 1001/30000): frame 3 is 3 × 1001 / 30 = 100.1
    // ms, stamped 100.
    FillFrame(frame, format, pictures[i], int(LRescaleRational(int64_t(i), encoder.frameDuration, {1, 1000}, kLRoundNearest)));
    EXPECT_TRUE(encoder.Encode(frame, false)) << "frame " << i;
    drain();
  }
  // Flush pushes out the frames still in the encoder, so the drain after it collects the last
  // packets.
  EXPECT_TRUE(encoder.Flush());
  drain();
  // The configuration record is copied only when the encoder has one; tests that read profile and
  // level bytes check its size first.
  if (encoder.GetExtraData()) result.avcC.assign(reinterpret_cast<const char*>(encoder.GetExtraData()), encoder.GetExtraDataSize());
  // Nominal length of the clip, used as the divisor for bit rates. Example: 100 pictures at 1/25 s
  // give 4.0 s.
  result.seconds = double(pictures.size()) * encoder.frameDuration.num / encoder.frameDuration.den;
  return result;
}

// MKV settings run by quality rather than by an average bit rate; 512 is the quality Init leaves
// unset as normal.
LVideoOutputSettings QualitySettings(int32_t quality) {
  LVideoOutputSettings settings = SettingsFor(kOutputMKV);
  settings.mkv.qtv.useAverageBitrate = false;
  settings.mkv.qtv.quality = quality;
  return settings;
}

// Writes the stream as folder/probe.h264 and returns that path.
std::string WriteStream(const LTempFolder& folder, const std::string& stream) {
  // The name is fixed, so each call overwrites the last stream; FrameRatesAreExactFractions relies
  // on probe.h264 still holding the stream that Probe just wrote.
  std::string path = folder / "probe.h264";
  std::ofstream(path, std::ios::binary) << stream;
  return path;
}

// Reads only the video stream, as bare CSV values; ffprobe ends the output with a newline, which
// the expected strings include.
std::string Probe(const LTempFolder& folder, const std::string& stream, const std::string& entries) {
  std::string path = WriteStream(folder, stream);
  return CommandOutput("ffprobe -v error -select_streams v -show_entries " + entries + " -of csv=p=0 '" + path + "'");
}

// Matches on a substring of any note, so tests can check part of a longer message.
bool Contains(const std::vector<std::string>& notes, const std::string& part) {
  for (const std::string& note : notes)
    if (note.find(part) != std::string::npos) return true;
  return false;
}

// r_frame_rate is the inverse of the frame duration. Example: 29.97 gives 1001/30000, so ffprobe
// must print "30000/1001".
TEST(LVideoEncoderQuickTimeStream, FrameRatesAreExactFractions) {
  // The stream's timing information says what LFrameDurationFor does: a stream copied from it
  // lasts as long.
  LTempFolder folder("stream-rates");
  for (double rate : {29.97, 23.976, 59.94}) {
    Encoded encoded = EncodeLocally(QualitySettings(512), FormatOf(PF_YUV420P, 160, 120, rate), {},
                                    TestPictures("yuv420p", 160, 120, 10));
    LRational duration = LFrameDurationFor(rate, {0, 0});
    EXPECT_EQ(Probe(folder, encoded.stream, "stream=r_frame_rate"),
              std::to_string(duration.den) + "/" + std::to_string(duration.num) + "\n")
        << rate;
    std::string copied = folder / "copied.mkv";
    // Copies the stream written by Probe above into a container, whose duration then depends only
    // on the stream's own timing.
    std::system(("ffmpeg -nostdin -v error -y -i '" + (folder / "probe.h264") + "' -c copy '" + copied + "'").c_str());
    std::string seconds = CommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + copied + "'");
    // Ten frames last ten durations. At 29.97 that is 10 × 1001 / 30000 ≈ 0.3337 s, checked to
    // within 1.5 ms.
    EXPECT_NEAR(std::atof(seconds.c_str()), 10.0 * duration.num / duration.den, 0.0015) << rate;
  }
}

// An average bit rate asked for is met (the band of the settings' rate does not apply), and a
// peak rate asked for bounds every second.
TEST(LVideoEncoderQuickTimeStream, TheRateAskedForIsTheRateWritten) {
  // One hundred frames at 25 frames/s make a 4-second clip, long enough for the rate control to
  // settle.
  const int width = 640, height = 360, frames = 100;
  struct Clip {
    const char* name;
    const char* filter;
  };
  // Light and heavy noise, so the asked-for rate is checked both above and below what each clip
  // would take on its own.
  for (Clip clip : {Clip{"easy", "noise=alls=8:allf=t+u"}, Clip{"hard", "noise=alls=40:allf=t+u"}}) {
    std::vector<std::string> pictures = TestPictures("yuv420p", width, height, frames, clip.filter);
    ASSERT_EQ(pictures.size(), size_t(frames));
    for (int32_t kbps : {800, 5000, 15000}) {
      SCOPED_TRACE(std::string(clip.name) + " " + std::to_string(kbps));
      LVideoEncoderOptions options;
      options.bitrateKbps = kbps;
      Encoded encoded = EncodeLocally(SettingsFor(kOutputMKV), FormatOf(PF_YUV420P, width, height, 25), options, pictures);
      // Example: 5000 kbit/s over 4 s is 2,500,000 bytes; the result must be within 3% of the
      // asked-for rate.
      double written = double(encoded.stream.size()) * 8 / 1000 / encoded.seconds;
      EXPECT_NEAR(written, kbps, kbps * 0.03);
      // A rate given in the options is not clamped, so no note about the band may appear.
      EXPECT_FALSE(Contains(encoded.notes, "band"));
    }
  }
  std::vector<std::string> hard = TestPictures("yuv420p", width, height, frames, "noise=alls=40:allf=t+u");
  LVideoEncoderOptions peaked;
  peaked.bitrateKbps = 4000;
  peaked.peakKbps = 5000;
  Encoded encoded = EncodeLocally(SettingsFor(kOutputMKV), FormatOf(PF_YUV420P, width, height, 25), peaked, hard);
  std::vector<size_t> sizes;
  for (const Packet& packet : encoded.packets) sizes.push_back(packet.size);
  double most = 0;
  // Each window of 25 consecutive packets is one second at 25 frames/s; the largest window sum, in
  // kbit, must not pass the 5000 kbit/s peak.
  for (size_t i = 0; i + 25 <= sizes.size(); ++i) {
    double second = 0;
    for (size_t j = i; j < i + 25; ++j) second += double(sizes[j]) * 8 / 1000;
    most = std::max(most, second);
  }
  EXPECT_LE(most, 5000.0);
  EXPECT_TRUE(Contains(encoded.notes, "peaks held to 5000 kbit/s with a 5000 kbit buffer (as asked)"));
}

// Without a peak rate, a grainy clip at the default quality stays within the level its stream
// declares; the level checker itself tells a stream beyond its level from one within.
TEST(LVideoEncoderQuickTimeStream, AGrainyClipStaysWithinItsLevel) {
  // Fifty packets of 120,000 bytes at 25 per second are 120,000 × 8 × 25 = 24 Mbit/s. With profile
  // 100 (High), this must fail level 3.0 and pass level 4.0, which shows the checker can tell the
  // two apart.
  std::vector<size_t> beyond(50, 120000);  // 24 Mbit/s at 25 frames/s
  EXPECT_NE(LCheckLevel(100, 30, beyond, 25).problem, "");
  EXPECT_EQ(LCheckLevel(100, 40, beyond, 25).problem, "");

  std::vector<std::string> grain = TestPictures("yuv420p", 640, 360, 60, "noise=alls=60:allf=t+u");
  Encoded encoded = EncodeLocally(QualitySettings(768), FormatOf(PF_YUV420P, 640, 360, 25), {}, grain);
  ASSERT_GT(encoded.avcC.size(), 4u);
  // In the avcC record, byte 1 is the profile indication and byte 3 is the level.
  int profile = uint8_t(encoded.avcC[1]), level = uint8_t(encoded.avcC[3]);
  std::vector<size_t> sizes;
  for (const Packet& packet : encoded.packets) sizes.push_back(packet.size);
  LLevelVerdict verdict = LCheckLevel(profile, level, sizes, 25);
  EXPECT_EQ(verdict.problem, "") << "level " << level << ", largest second " << verdict.largestSecondKbit << " kbit";
  // The buffer model binds: the grain would take far more at this quality.
  EXPECT_GT(double(encoded.stream.size()) * 8 / 1000 / encoded.seconds, verdict.rateKbps * 0.8);
  EXPECT_TRUE(Contains(encoded.notes, "(the level's limits)"));
}

// Colour bars, made from RGB values with the standard formulas, through every kind of input and
// range: ffmpeg, decoding to RGB as the stream's colour description says, gets the bars back.
TEST(LVideoEncoderQuickTimeStream, ColourBarsDecodeTrue) {
  // Eight bars from left to right: white, then yellow, cyan, green, magenta, red and blue at 191,
  // then black.
  const uint8_t kBars[8][3] = {{255, 255, 255}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                               {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  struct Matrix {
    const char* name;
    int code;
    double kr, kb;
  };
  // The codes are the H.273 matrix_coefficients values for BT.601 (6) and BT.709 (1); kr and kb
  // are their luma weights.
  const Matrix bt601 = {"bt601", 6, 0.299, 0.114}, bt709 = {"bt709", 1, 0.2126, 0.0722};
  // Limited range puts luma at 16 + 219y and chroma at 128 ± 224c; full range uses 255 for both.
  // Example, BT.601 limited with the 191 red bar: y = 0.224, so Y is 65, Cb is 100 and Cr is 212.
  auto yuvOf = [](const uint8_t* rgb, const Matrix& m, bool full, uint8_t out[3]) {
    double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
    double y = m.kr * r + (1 - m.kr - m.kb) * g + m.kb * b;
    double cb = (b - y) / (2 * (1 - m.kb)), cr = (r - y) / (2 * (1 - m.kr));
    auto clip = [](double v) { return uint8_t(std::lround(std::min(255.0, std::max(0.0, v)))); };
    out[0] = clip(full ? 255 * y : 16 + 219 * y);
    out[1] = clip(128 + (full ? 255 : 224) * cb);
    out[2] = clip(128 + (full ? 255 : 224) * cr);
  };
  struct Case {
    pixelformat_t format;
    const Matrix* matrix;  // null: RGB input
    bool full;
  };
  const Case cases[] = {{PF_B8G8R8A8, nullptr, false}, {PF_B8G8R8, nullptr, false},  {PF_YUV420P, &bt601, false},
                        {PF_YUV420P, &bt601, true},    {PF_YUV420P, &bt709, false},  {PF_YUV420P, &bt709, true},
                        {PF_YUYV422, &bt709, false},   {PF_YUYV422, &bt601, true}};
  LTempFolder folder("stream-colour");
  // barWidth is 90 or 160. Both are even, so no 4:2:2 pixel pair and no 4:2:0 chroma sample spans
  // two bars.
  for (auto [width, height] : {std::pair{720, 480}, std::pair{1280, 720}}) {
    int barWidth = width / 8;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(width) + " format " + std::to_string(c.format) + " " + (c.matrix ? c.matrix->name : "rgb") +
                   (c.full ? " full" : " limited"));
      LVideoFormat format = FormatOf(c.format, width, height, 25);
      // A 16:9 display at 720×480 needs pixels of aspect (16 × 480) : (9 × 720) = 32:27, which is
      // checked below.
      format.aspectRatio = {16, 9};
      LImageBuffer picture(format);
      ASSERT_TRUE(picture.AllocateStorage());
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const uint8_t* rgb = kBars[x / barWidth];
          uint8_t yuv[3] = {0, 0, 0};
          if (c.matrix) yuvOf(rgb, *c.matrix, c.full, yuv);
          uint8_t* row = picture.Plane(0) + size_t(y) * picture.stride;
          // The RGB formats store bytes in B, G, R order, with opaque alpha for the 4-byte form.
          if (c.format == PF_B8G8R8A8 || c.format == PF_B8G8R8) {
            int bytes = c.format == PF_B8G8R8A8 ? 4 : 3;
            uint8_t* pixel = row + size_t(x) * bytes;
            pixel[0] = rgb[2], pixel[1] = rgb[1], pixel[2] = rgb[0];
            if (bytes == 4) pixel[3] = 255;
          } else if (c.format == PF_YUYV422) {
            row[2 * x] = yuv[0];
            row[(x & ~1) * 2 + 1] = yuv[1];
            row[(x & ~1) * 2 + 3] = yuv[2];
          } else {
            row[x] = yuv[0];
            // Each 4:2:0 chroma sample covers a 2×2 block; the four pixels of a block write the
            // same value, since a block never spans two bars.
            picture.Plane(1)[size_t(y / 2) * picture.strideU + size_t(x / 2)] = yuv[1];
            picture.Plane(2)[size_t(y / 2) * picture.strideV + size_t(x / 2)] = yuv[2];
          }
        }
      LVideoEncoderOptions options;
      // Only YUV input states its matrix and range; RGB input leaves the choice to the encoder.
      if (c.matrix) {
        options.colorMatrix = c.matrix->code;
        options.colorRange = c.full ? 1 : 0;
      }
      std::string bytes(reinterpret_cast<const char*>(picture.Data()), picture.CalculateBufferSize());
      Encoded encoded = EncodeLocally(QualitySettings(1024), format, options, {bytes});
      ASSERT_FALSE(encoded.failed) << encoded.problem;
      // Accurate rounding and full chroma interpolation keep ffmpeg's own conversion error out of
      // the 2-level tolerance.
      std::string rgb = CommandOutput("ffmpeg -nostdin -v error -i '" + WriteStream(folder, encoded.stream) +
                                      "' -frames:v 1 -sws_flags accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 -");
      ASSERT_EQ(rgb.size(), size_t(width) * height * 3);
      int worst = 0;
      // Samples every seventh row and every third column, keeping 4 pixels away from each bar
      // edge, where subsampled chroma and compression blur the colour.
      for (int bar = 0; bar < 8; ++bar)
        for (int y = 2; y < height - 2; y += 7)
          for (int x = bar * barWidth + 4; x < (bar + 1) * barWidth - 4; x += 3)
            for (int channel = 0; channel < 3; ++channel)
              worst = std::max(worst, std::abs(int(uint8_t(rgb[(size_t(y) * width + x) * 3 + channel])) - kBars[bar][channel]));
      EXPECT_LE(worst, 2);
      if (c.format == PF_YUV420P && width == 720) {
        EXPECT_EQ(Probe(folder, encoded.stream, "stream=sample_aspect_ratio"), "32:27\n");
      }
    }
  }
}

// B frames when asked for: reordered packets with their decoding times, a stream ffmpeg decodes
// whole, parameter sets once before each key frame.
TEST(LVideoEncoderQuickTimeStream, BFramesWhenAskedFor) {
  LVideoEncoderOptions options;
  options.preset = "medium";
  options.bFrames = 3;
  LVideoOutputSettings settings = QualitySettings(512);
  settings.mkv.qtv.useKeyFrameInterval = true;
  settings.mkv.qtv.maxKeyFrameInterval = 12;
  Encoded encoded = EncodeLocally(settings, FormatOf(PF_YUV420P, 320, 240, 25), options, TestPictures("yuv420p", 320, 240, 40));
  ASSERT_EQ(encoded.packets.size(), 40u);
  int bFrames = 0, keyFrames = 0;
  for (const Packet& packet : encoded.packets) {
    bFrames += packet.flags == LMediaPacket::kFlagsBFrame;
    keyFrames += packet.flags == LMediaPacket::kFlagsIFrame;
    // A packet may be decoded before it is shown, never after.
    EXPECT_LE(packet.dts, packet.pts);
  }
  EXPECT_GT(bFrames, 5);
  LTempFolder folder("stream-bframes");
  EXPECT_EQ(Probe(folder, encoded.stream, "stream=has_b_frames"), "2\n");
  std::string decoded = CommandOutput("ffmpeg -nostdin -v error -i '" + (folder / "probe.h264") + "' -f rawvideo - | wc -c");
  // Forty 320×240 frames at 1.5 bytes per pixel come to 4,608,000 raw bytes, so no frame may be
  // lost.
  EXPECT_EQ(std::stoul(decoded), 40u * 320 * 240 * 3 / 2);
  size_t parameterSets = 0;
  // Counts start codes followed by 0x67, a reference NAL header of type 7 (SPS); there must be one
  // per key frame.
  for (size_t at = encoded.stream.find(std::string("\0\0\0\1\x67", 5)); at != std::string::npos;
       at = encoded.stream.find(std::string("\0\0\0\1\x67", 5), at + 1))
    ++parameterSets;
  EXPECT_EQ(parameterSets, size_t(keyFrames));
}

// A creation the encoder cannot serve is refused with its reason; what it decides unasked is said.
TEST(LVideoEncoderQuickTimeStream, RefusalsSayWhyAndNotesSayWhat) {
  struct Case {
    const char* what;
    int type, width, height;
    LVideoEncoderOptions options;
    const char* reason;
  };
  // Builds default options with one change applied, so each case differs from the defaults in one
  // field.
  auto with = [](auto change) {
    LVideoEncoderOptions options;
    change(options);
    return options;
  };
  const Case cases[] = {
      {"odd size", kOutputMP4, 321, 240, {}, "4:2:0 needs an even width and height"},
      {"type", kOutputWindowsMedia, 320, 240, {}, "output type 1 is not encoded here"},
      {"preset", kOutputMP4, 320, 240, with([](auto& o) { o.preset = "warp"; }), "unknown preset \"warp\" (ultrafast"},
      {"B frames in AVI", kOutputAVI, 320, 240, with([](auto& o) { o.bFrames = 2; }), "AVI output keeps no presentation times"},
      {"B frames", kOutputMP4, 320, 240, with([](auto& o) { o.bFrames = 17; }), "B frames: from 0 to 16"},
      {"buffer alone", kOutputMP4, 320, 240, with([](auto& o) { o.bitrateKbps = 2000, o.bufferKbit = 1000; }),
       "a buffer size needs a peak rate"},
      {"peak below average", kOutputMP4, 320, 240, with([](auto& o) { o.bitrateKbps = 5000, o.peakKbps = 4000; }),
       "the peak rate 4000 kbit/s is below the average 5000 kbit/s"},
      {"level", kOutputMP4, 3840, 2160, with([](auto& o) { o.maxLevel = 41; }), "needs level 5.1"},
      {"no such level", kOutputMP4, 320, 240, with([](auto& o) { o.maxLevel = 35; }), "there is no H.264 level 3.5"},
      {"rate", kOutputMP4, 320, 240, with([](auto& o) { o.frameRate = {5000, 1}; }), "the frame rate 5000/1 is not one"},
      {"colour", kOutputMP4, 320, 240, with([](auto& o) { o.colorMatrix = 300; }), "colour code points go from 0 to 255"},
  };
  for (const Case& c : cases) {
    LVideoFormat format = FormatOf(PF_YUV420P, c.width, c.height, 25);
    LVideoEncoderQuickTime encoder(SettingsFor(c.type), format, nullptr, 0, 1, c.options);
    EXPECT_TRUE(encoder.hasError) << c.what;
    // Checks for a substring of the problem, so the reason may carry more detail after the quoted
    // part.
    EXPECT_NE(encoder.problem.find(c.reason), std::string::npos) << c.what << ": " << encoder.problem;
  }

  // The settings' average (5000 kbit/s) held in its band at 320x240, and the level's limits said.
  LVideoFormat format = FormatOf(PF_YUV420P, 320, 240, 25);
  // Default MP4 settings ask for 5000 kbit/s; at 320×240 this is lowered to the band's 3072, and
  // peak and buffer take the band's maximum.
  LVideoEncoderQuickTime banded(SettingsFor(kOutputMP4), format, nullptr, 0, 1);
  EXPECT_TRUE(Contains(banded.notes, "the average bit rate 5000 kbit/s is held at 3072 kbit/s, within the band for "
                                     "320x240 (1536-3072 kbit/s)"));
  EXPECT_TRUE(Contains(banded.notes, "peaks held to 3072 kbit/s with a 3072 kbit buffer (the band's maximum)"));
  LVideoEncoderOptions lossless;
  // Quality 1024 with default options is reported as lossless, with no peak rate and no band.
  LVideoEncoderQuickTime exact(QualitySettings(1024), format, nullptr, 0, 1, lossless);
  EXPECT_TRUE(Contains(exact.notes, "lossless: no peak rate"));
  EXPECT_FALSE(Contains(exact.notes, "band"));
}

}  // namespace
