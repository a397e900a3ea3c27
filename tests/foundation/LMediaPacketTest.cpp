/*
 * Checks the fixed little-endian wire layout of a media packet byte by byte, and that reading it
 * back restores the times, time base, size and key-frame flag.
 */
#include "foundation/LMediaPacket.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LMediaPacket, WireImageHasItsFixedOffsets) {
  LMediaPacket packet;
  packet.pts = 0x0102030405060708;
  packet.dts = LMediaPacket::kNoTime;
  packet.timeBase = {1001, 30000};
  packet.data.SetArraySize(4);
  packet.size = 4;
  packet.flags = LMediaPacket::kFlagsIFrame;
  uint8_t wire[LMediaPacket::kWireSize];
  // Prefilling with 0xEE proves that the writer sets every byte, including the zeroed pointer
  // slots.
  std::memset(wire, 0xEE, sizeof wire);
  LMediaPacketToWire(packet, wire);
  const uint8_t expected[LMediaPacket::kWireSize] = {
      0, 0, 0, 0,                                      // next: no address on the wire
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // pts
      0, 0, 0, 0, 0, 0, 0, 0x80,                       // dts: no time
      0xE9, 0x03, 0, 0, 0x30, 0x75, 0, 0,              // 1001/30000
      0, 0, 0, 0,                                      // data: no address on the wire
      4, 0, 0, 0,                                      // size
      3, 0, 0, 0};                                     // an I frame
  EXPECT_EQ(std::memcmp(wire, expected, sizeof wire), 0);

  LMediaPacket back;
  LMediaPacketFromWire(wire, back);
  EXPECT_EQ(back.pts, packet.pts);
  EXPECT_EQ(back.dts, LMediaPacket::kNoTime);
  EXPECT_EQ(back.timeBase, packet.timeBase);
  EXPECT_EQ(back.size, 4);
  // The flag value 3 counts as a key frame, while kFlagsPFrame does not.
  EXPECT_TRUE(back.IsKeyFrame());
  back.flags = LMediaPacket::kFlagsPFrame;
  EXPECT_FALSE(back.IsKeyFrame());
}

}  // namespace
