// The Blu-ray LPCM encoder: its blocks byte for byte on a small case, the flush, the end of the
// stream, mono and stereo streams in a BDAV file read back by ffprobe and ffmpeg, and the
// unconfigured encoder that takes nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sound/LSoundEncoderPCM.h"
#include "tests/mux/MuxTestSupport.h"

TEST(LSoundEncoderPCM, BlocksByteForByte) {
  LSoundEncoderPCM encoder(48000, 2, true);
  ASSERT_TRUE(encoder.IsConfigured());
  std::vector<int> samples(1000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int(i * 517) - 250000;
  samples[3] = 600000;  // beyond full scale: clipped to 0x7FFF0
  ASSERT_TRUE(encoder.Encode(samples.data(), 500));

  LMediaPacket first;
  ASSERT_TRUE(encoder.GetNextPacket(first));
  ASSERT_EQ(first.size, 4 + 2880);
  const uint8_t header[4] = {0x0B, 0x40, 0x31, 0xE0};  // 2,880 bytes; stereo 48 kHz; 24 bits, first block
  EXPECT_TRUE(std::equal(header, header + 4, first.data.array));
  for (size_t i = 0; i < 960; ++i) {
    int value = i == 3 ? 0x7FFF0 : samples[i];
    const uint8_t* at = first.data.array + 4 + i * 3;
    EXPECT_EQ(at[0], uint8_t(value >> 12)) << "sample " << i;
    EXPECT_EQ(at[1], uint8_t(value >> 4)) << "sample " << i;
    EXPECT_EQ(at[2], uint8_t(value << 4)) << "sample " << i;
  }
  EXPECT_EQ(first.pts, 0);
  EXPECT_EQ(first.timeBase.den, 48000);
  EXPECT_TRUE(first.IsKeyFrame());

  LMediaPacket second;
  EXPECT_FALSE(encoder.GetNextPacket(second)) << "40 samples wait for a whole block";
  ASSERT_TRUE(encoder.Flush());
  ASSERT_TRUE(encoder.GetNextPacket(second));
  EXPECT_EQ(second.data.array[3], 0xC0) << "not the first block";
  EXPECT_EQ(second.pts, 480) << "2,880 bytes are 480 stereo frames";
  EXPECT_EQ(second.data.array[4 + 39 * 3], uint8_t(samples[999] >> 12));
  for (size_t i = 4 + 40 * 3; i < 4 + 2880; ++i) ASSERT_EQ(second.data.array[i], 0) << "padding";
  EXPECT_FALSE(encoder.GetNextPacket(second));

  EXPECT_FALSE(encoder.Encode(samples.data(), 10)) << "the stream has ended: nothing is taken";
  EXPECT_FALSE(encoder.GetNextPacket(second));

  // Mono without the header (plain transport streams) at 96 kHz: each sample is followed by a
  // silent padding channel, 480 frames a block.
  LSoundEncoderPCM plain(96000, 1, false);
  std::vector<int> block(960, 16);
  ASSERT_TRUE(plain.Encode(block.data(), 960));
  LMediaPacket bare;
  ASSERT_TRUE(plain.GetNextPacket(bare));
  EXPECT_EQ(bare.size, 2880);
  const uint8_t monoFrame[6] = {0x00, 0x01, 0x00, 0, 0, 0};  // 16 << 4, then the padding channel
  for (size_t i = 0; i < 2880; i += 6) ASSERT_TRUE(std::equal(monoFrame, monoFrame + 6, bare.data.array + i)) << i;
  ASSERT_TRUE(plain.GetNextPacket(bare));
  EXPECT_EQ(bare.pts, 480);
  LSoundEncoderPCM fast(192000, 2, true);
  ASSERT_TRUE(fast.Encode(block.data(), 480));
  ASSERT_TRUE(fast.GetNextPacket(bare));
  EXPECT_EQ(bare.data.array[2], 0x35);
  LSoundEncoderPCM mono(48000, 1, true);
  ASSERT_TRUE(mono.Encode(block.data(), 480));
  ASSERT_TRUE(mono.GetNextPacket(bare));
  EXPECT_EQ(bare.data.array[2], 0x11) << "channel assignment 1 (mono), 48 kHz";

  // A stream without samples ends without packets.
  LSoundEncoderPCM empty(48000, 2, true);
  EXPECT_TRUE(empty.Flush());
  EXPECT_FALSE(empty.GetNextPacket(bare));
}

// Mono and stereo streams in a BDAV file: ffprobe reads their channels and rate, and ffmpeg's
// decode gives back every sample exactly (24-bit values, the 20-bit internal ones shifted by 4).
TEST(LSoundEncoderPCM, MonoAndStereoReadBackByFFmpeg) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const int rate = 48000, frames = rate / 2;
    LSoundEncoderPCM encoder(rate, uint8_t(channels), true);
    std::vector<int> samples(size_t(frames) * channels);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = int(300000 * std::sin(double(i / channels) * 0.03 + double(i % channels)));
    ASSERT_TRUE(encoder.Encode(samples.data(), frames));
    ASSERT_TRUE(encoder.Flush());
    MuxRun run("pcm-bdav", true);
    ASSERT_TRUE(run.mux->Init());
    LMediaPacket packet;
    while (encoder.GetNextPacket(packet)) ASSERT_TRUE(run.mux->WritePacket(packet, LMultiplexerTS::kStreamSound));
    run.Finish();
    EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams a -show_entries "
                            "stream=codec_name,channels,sample_rate,bits_per_raw_sample -of csv=p=0 " + run.path +
                            " | head -1"),
              "pcm_bluray," + std::to_string(rate) + "," + std::to_string(channels) + ",24\n");
    std::string raw = CommandOutput("ffmpeg -v error -i " + run.path + " -f s32le -");
    ASSERT_GE(raw.size(), samples.size() * 4);
    std::vector<int32_t> decoded(raw.size() / 4);
    std::memcpy(decoded.data(), raw.data(), decoded.size() * 4);
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(decoded[i] >> 12, samples[i]) << "sample " << i;
  }
}

TEST(LSoundEncoderPCM, UnconfiguredAndFullRingsTakeNothing) {
  LSoundEncoderPCM odd(44100, 2, true);
  EXPECT_FALSE(odd.IsConfigured());
  std::vector<int> block(2000, 100);
  EXPECT_FALSE(odd.Encode(block.data(), 1000));
  EXPECT_FALSE(odd.Flush());
  LMediaPacket packet;
  EXPECT_FALSE(odd.GetNextPacket(packet)) << "no block and no division by an unset rate";
  LSoundEncoderPCM six(48000, 6, true);
  EXPECT_FALSE(six.IsConfigured());

  LSoundEncoderPCM full(96000, 2, true);
  std::vector<int> many(LSoundEncoderPCM::kRingSamples);
  ASSERT_TRUE(full.Encode(many.data(), int(many.size() / 2)));
  EXPECT_EQ(full.Room(), 0u);
  EXPECT_FALSE(full.Encode(many.data(), 1)) << "nothing is stored when the block does not fit";
  ASSERT_TRUE(full.GetNextPacket(packet));
  EXPECT_EQ(full.Room(), 960u);
}
