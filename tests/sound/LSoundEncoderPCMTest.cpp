// The Blu-ray LPCM encoder: its blocks byte for byte on a small case, the flush, and the
// unconfigured encoder that takes nothing.

#include <gtest/gtest.h>

#include <vector>

#include "sound/LSoundEncoderPCM.h"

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

  // Without the header (plain transport streams), and at 96 and 192 kHz.
  LSoundEncoderPCM plain(96000, 1, false);
  std::vector<int> block(960, 16);
  ASSERT_TRUE(plain.Encode(block.data(), 960));
  LMediaPacket bare;
  ASSERT_TRUE(plain.GetNextPacket(bare));
  EXPECT_EQ(bare.size, 2880);
  LSoundEncoderPCM fast(192000, 2, true);
  ASSERT_TRUE(fast.Encode(block.data(), 480));
  ASSERT_TRUE(fast.GetNextPacket(bare));
  EXPECT_EQ(bare.data.array[2], 0x35);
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
