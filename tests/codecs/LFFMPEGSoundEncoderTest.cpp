// libavcodec's sound encoders through the binding: what an encoder that is missing or refuses the
// format says, and that the packets account for every frame given in blocks of any size (the
// delay as negative times, the last packet as long as what is left).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codecs/LFFMPEGSoundEncoder.h"
#include "tests/codecs/ComponentHome.h"

// Each case makes an encoder that cannot open: an unknown name, a null name (reported as the empty
// name), a rate libopus refuses, and a bit rate libvorbis refuses.
TEST(LFFMPEGSoundEncoder, MissingEncodersAndRefusedFormatsAreNamed) {
  ComponentHome home;
  struct Case {
    const char* encoder;
    int rate, channels;
    int64_t bitRate;
    const char* says;
  } cases[] = {
      {"libnothing", 48000, 2, 0, "this FFmpeg has no encoder \"libnothing\""},
      {nullptr, 48000, 2, 0, "this FFmpeg has no encoder \"\""},
      {"libopus", 44100, 2, 0, "the encoder \"libopus\" cannot take 2 channels at 44100 Hz: "},
      {"libvorbis", 48000, 2, 8000, "the encoder \"libvorbis\" cannot take 2 channels at 48000 Hz and 8 kbit/s: "},
  };
  for (const Case& c : cases) {
    LFFMPEGSoundEncoder::Settings settings;
    settings.encoder = c.encoder;
    settings.sampleRate = c.rate;
    settings.channels = c.channels;
    settings.bitRate = c.bitRate;
    LFFMPEGSoundEncoder encoder(settings);
    EXPECT_FALSE(encoder.IsOpen());
    // rfind with position 0 matches only at the start, so the reason the library adds after the
    // colon may be anything.
    EXPECT_EQ(encoder.Problem().rfind(c.says, 0), 0u) << encoder.Problem();
    double silence[2] = {};
    // An encoder that never opened refuses even a single frame of silence.
    EXPECT_FALSE(encoder.Encode(silence, 1, [](AVPacket*) { return true; }));
  }
}

TEST(LFFMPEGSoundEncoder, PacketsAccountForEveryFrame) {
  ComponentHome home;
  struct Case {
    const char* encoder;
    int bits;
    int64_t delay;  // the first packet's time
  } cases[] = {{"flac", 16, 0}, {"flac", 24, 0}, {"aac", 16, -1024}, {"libopus", 16, -312}, {"libvorbis", 16, -128}};
  // The count leaves a partial last frame for 1024-frame encoders such as aac: 10007 = 9 × 1024 +
  // 791.
  const int kFrames = 10007;
  std::vector<double> tone(size_t(kFrames) * 2);
  // i / 2 is integer division, so both channels of a frame get the same value.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(double(i / 2) * 0.05);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.bits));
    LFFMPEGSoundEncoder::Settings settings;
    settings.encoder = c.encoder;
    settings.sampleRate = 48000;
    settings.channels = 2;
    settings.bitsPerSample = c.bits;
    LFFMPEGSoundEncoder encoder(settings);
    ASSERT_TRUE(encoder.IsOpen()) << encoder.Problem();
    if (c.encoder == std::string("flac")) {
      EXPECT_EQ(encoder.Context()->bits_per_raw_sample, c.bits);
    }
    // first stays AV_NOPTS_VALUE until a packet arrives; last starts at INT64_MIN so the first
    // packet passes the forward check; end tracks the furthest pts + duration.
    int64_t first = AV_NOPTS_VALUE, last = INT64_MIN, end = 0;
    auto take = [&](AVPacket* packet) {
      if (first == AV_NOPTS_VALUE) first = packet->pts;
      EXPECT_GT(packet->pts, last) << "times go forward";
      last = packet->pts;
      end = std::max(end, packet->pts + packet->duration);
      return true;
    };
    // Blocks of sizes that fit no encoder frame.
    for (int done = 0, block = 333; done < kFrames; done += block, block = block * 3 % 4999 + 1)
      ASSERT_TRUE(encoder.Encode(tone.data() + size_t(done) * 2, std::min(block, kFrames - done), take)) << encoder.Problem();
    // The blocks run 333, 1000, 3001, 4006 and then the 1667 frames left; Flush then drains what
    // the encoder still holds.
    ASSERT_TRUE(encoder.Flush(take)) << encoder.Problem();
    EXPECT_EQ(first, c.delay);
    // The packets end at 10007 rather than at a whole frame, because the last packet's duration
    // covers only what was left.
    EXPECT_EQ(end, kFrames);
    EXPECT_FALSE(encoder.Encode(tone.data(), 1, take)) << "nothing after the end";
  }
}
