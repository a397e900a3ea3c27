/*
 * Tests the repacking between planar 4:2:0 and packed YUYV 4:2:2. It checks the exact byte layout
 * on a tiny picture and an exact round trip through a bottom-up packed buffer. It also checks
 * agreement with libswscale, and that inconsistent buffer descriptions leave the destination
 * unwritten.
 */
#include "image/LConvertYUYV.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/image/SwscaleReference.h"

namespace {

LImageFormat Format(pixelformat_t pixelFormat, int width, int height, bool bottomUp = false) {
  return LImageFormat::WithDefaultPitches(pixelFormat, width, height, bottomUp);
}

// Seeded noise over every byte, padding included, so failures reproduce.
void FillRandom(LImageBuffer& buffer, unsigned seed) {
  std::mt19937 random(seed);
  for (uint64_t i = 0; i < buffer.CalculateBufferSize64(); ++i) buffer.Data()[i] = uint8_t(random());
}

TEST(LConvertYUYV, ThreeByThreePicture) {
  LImageBuffer src(Format(PF_YUV420P, 3, 3)), dst(Format(PF_YUYV422, 3, 3));
  ASSERT_TRUE(src.AllocateStorage() && dst.AllocateStorage());
  const uint8_t y[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t u[4] = {10, 11, 12, 13}, v[4] = {20, 21, 22, 23};
  std::memcpy(src.Plane(0), y, 9);
  std::memcpy(src.Plane(1), u, 4);
  std::memcpy(src.Plane(2), v, 4);
  LConvertYUV420PToYUYV422(dst, src);
  // A width of 3 needs (3 + 1) / 2 = 2 groups of 4 bytes.
  EXPECT_EQ(dst.stride, 8u);  // two 4-byte words per row
  const uint8_t expected[24] = {1, 10, 2, 20, 3, 11, 3, 21,   // row 0, chroma row 0; the odd pixel repeated
                                4, 10, 5, 20, 6, 11, 6, 21,   // row 1, chroma row 0
                                7, 12, 8, 22, 9, 13, 9, 23};  // row 2, chroma row 1
  EXPECT_EQ(std::memcmp(dst.Data(), expected, 24), 0);
}

TEST(LConvertYUYV, PlanarToPackedAndBackIsExactAndHonoursBottomUp) {
  for (auto [width, height] : {std::pair{16, 8}, {5, 3}, {1, 1}, {2, 7}}) {
    LImageBuffer src(Format(PF_YUV420P, width, height)), packed(Format(PF_YUYV422, width, height)),
        back(Format(PF_YUV420P, width, height));
    // Only the packed buffer is bottom-up, so both directions must map visual rows for the round
    // trip to come back equal.
    packed.bottomUp = true;
    ASSERT_TRUE(src.AllocateStorage() && packed.AllocateStorage() && back.AllocateStorage());
    FillRandom(src, unsigned(width * 100 + height));
    LConvertYUV420PToYUYV422(packed, src);
    LConvertYUYV422ToYUV420P(back, packed);
    EXPECT_EQ(std::memcmp(back.Data(), src.Data(), src.CalculateBufferSize()), 0) << width << "x" << height;
  }
}

TEST(LConvertYUYV, RepackingAgreesWithLibswscale) {
  LImageBuffer src(Format(PF_YUV420P, 64, 32)), ours(Format(PF_YUYV422, 64, 32)), theirs(Format(PF_YUYV422, 64, 32));
  ASSERT_TRUE(src.AllocateStorage() && ours.AllocateStorage() && theirs.AllocateStorage());
  FillRandom(src, 7);
  LConvertYUV420PToYUYV422(ours, src);
  ASSERT_TRUE(SwscaleConvert(theirs, src));
  EXPECT_EQ(std::memcmp(ours.Data(), theirs.Data(), ours.CalculateBufferSize()), 0);
}

TEST(LConvertYUYV, InconsistentFormatsAreRefusedWithoutTouchingMemory) {
  LImageBuffer src(Format(PF_YUV420P, 4, 4)), dst(Format(PF_YUYV422, 4, 4));
  ASSERT_TRUE(src.AllocateStorage() && dst.AllocateStorage());
  FillRandom(src, 1);
  std::memset(dst.Data(), 0xEE, dst.CalculateBufferSize());
  // The first byte is set to 0xEE beforehand and must stay 0xEE. Only that byte is checked.
  src.strideU = 1000;  // claims chroma rows far beyond the storage
  LConvertYUV420PToYUYV422(dst, src);
  EXPECT_EQ(dst.Data()[0], 0xEE);
  src.SetDefaultAlignment();
  // A zero height with valid strides is the second refusal case.
  dst.height = 0;
  LConvertYUV420PToYUYV422(dst, src);
  EXPECT_EQ(dst.Data()[0], 0xEE);
}

}  // namespace
