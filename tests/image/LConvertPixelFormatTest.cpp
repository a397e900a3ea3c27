/*
 * Tests pixel format conversion on allocated LImageBuffer pictures of chosen shapes, row orders
 * and pitches. Make and YUV build buffers with default pitches; the tests fill them with fixed
 * values, gradients or seeded random bytes and then convert them. Results are checked in several
 * ways: against known colour values, against libswscale within a tolerance or exactly, against
 * reference formulas byte for byte, and against conversions done in two steps. Further tests make
 * sure no converter writes outside its buffers, and that hashes of every destination stay the same
 * on each vector path the processor offers.
 */
#include "image/LConvertPixelFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/LConvertYUVRange.h"
#include "tests/image/LConvertReference.h"
#include "tests/image/SwscaleReference.h"
#include "tests/support/LOutputHash.h"
#include "tests/support/LVectorPaths.h"

namespace {

LImageFormat Format(pixelformat_t pixelFormat, int width, int height, bool bottomUp = false) {
  return LImageFormat::WithDefaultPitches(pixelFormat, width, height, bottomUp);
}

// EXPECT rather than ASSERT: a failed allocation is reported, but the buffer is still returned to
// the caller.
std::unique_ptr<LImageBuffer> Make(pixelformat_t pixelFormat, int width, int height, bool bottomUp = false) {
  auto buffer = std::make_unique<LImageBuffer>(Format(pixelFormat, width, height, bottomUp));
  EXPECT_TRUE(buffer->AllocateStorage());
  return buffer;
}

// Chroma planes have (height + 1) / 2 rows of their own stride, so a 3x3 picture gets two chroma
// rows.
std::unique_ptr<LImageBuffer> YUV(pixelformat_t format, int y, int u, int v, int width = 2, int height = 2) {
  auto buffer = Make(format, width, height);
  std::memset(buffer->Plane(0), y, size_t(width) * height);
  std::memset(buffer->Plane(1), u, buffer->strideU * size_t((height + 1) / 2));
  std::memset(buffer->Plane(2), v, buffer->strideV * size_t((height + 1) / 2));
  return buffer;
}

TEST(LConvertPixelFormat, BlackAndWhitePointsOfBothRanges) {
  struct Case {
    pixelformat_t format;
    int y;
    uint8_t expected;
  };
  // Studio range puts black at Y 16 and white at 235, while full range uses 0 and 255; neutral
  // chroma 128 gives grey, and alpha comes out as 255.
  for (Case c : {Case{PF_YUV420P, 16, 0}, {PF_YUV420P, 235, 255}, {PF_YUVJ420P, 0, 0}, {PF_YUVJ420P, 255, 255}}) {
    auto src = YUV(c.format, c.y, 128, 128);
    auto dst = Make(PF_B8G8R8A8, 2, 2);
    LConvertPixelFormat(*dst, *src);
    const uint8_t expected[4] = {c.expected, c.expected, c.expected, 255};
    EXPECT_EQ(std::memcmp(dst->Data(), expected, 4), 0) << c.format << " Y " << c.y;
  }
  struct RgbCase {
    pixelformat_t format;
    uint8_t grey, y, chroma;
  };
  for (RgbCase c : {RgbCase{PF_YUV420P, 255, 235, 128}, {PF_YUV420P, 0, 16, 128}, {PF_YUVJ420P, 255, 255, 128},
                    {PF_YUVJ420P, 0, 0, 128}}) {
    auto src = Make(PF_B8G8R8A8, 2, 2);
    // 16 bytes are the four pixels of the 2x2 picture, with alpha set to grey as well.
    std::memset(src->Data(), c.grey, 16);
    auto dst = Make(c.format, 2, 2);
    LConvertPixelFormat(*dst, *src);
    EXPECT_EQ(dst->Plane(0)[0], c.y) << c.format << " grey " << int(c.grey);
    EXPECT_EQ(dst->Plane(1)[0], c.chroma);
    EXPECT_EQ(dst->Plane(2)[0], c.chroma);
  }
}

TEST(LConvertPixelFormat, PureColoursGiveTheirBT601Values) {
  // Studio-range BT.601 values of the primaries (rounded as the standard tables give them).
  struct Case {
    uint8_t b, g, r;
    uint8_t y, u, v;
  };
  for (Case c : {Case{0, 0, 255, 81, 90, 240}, {0, 255, 0, 145, 54, 34}, {255, 0, 0, 41, 240, 110}}) {
    // A single pixel is its own chroma block, while a 2x2 block averages four equal pixels; both
    // must give the same value.
    for (int size : {1, 2}) {  // one pixel alone, and a whole 2x2 block
      auto src = Make(PF_B8G8R8A8, size, size);
      for (int i = 0; i < size * size; ++i) {
        src->Data()[4 * i] = c.b, src->Data()[4 * i + 1] = c.g, src->Data()[4 * i + 2] = c.r;
      }
      auto dst = Make(PF_YUV420P, size, size);
      LConvertPixelFormat(*dst, *src);
      // The 10-bit coefficients truncate: within one level of the standard's rounded values.
      EXPECT_NEAR(dst->Plane(0)[0], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_NEAR(dst->Plane(1)[0], c.u, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_NEAR(dst->Plane(2)[0], c.v, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

TEST(LConvertPixelFormat, RangeConversionEndPoints) {
  // Luma 0 and 255 must reach studio 16 and 235, and chroma 0 and 255 must reach 16 and 240;
  // converting back must restore the luma end points exactly.
  auto full = YUV(PF_YUVJ420P, 0, 0, 255, 2, 2);
  full->Plane(0)[1] = 255;
  auto studio = Make(PF_YUV420P, 2, 2);
  LConvertYUVJ420PToYUV420P(*studio, *full);
  EXPECT_EQ(studio->Plane(0)[0], 16);
  EXPECT_EQ(studio->Plane(0)[1], 235);
  EXPECT_EQ(studio->Plane(1)[0], 16);
  EXPECT_EQ(studio->Plane(2)[0], 240);
  auto back = Make(PF_YUVJ420P, 2, 2);
  LConvertYUV420PToYUVJ420P(*back, *studio);
  EXPECT_EQ(back->Plane(0)[0], 0);
  EXPECT_EQ(back->Plane(0)[1], 255);
}

// Each 2x2 block, edge column, edge row and corner of a 3x3 picture uses its own chroma sample.
TEST(LConvertPixelFormat, OddSizedPicturesUseTheirEdgeBlocks) {
  auto src = YUV(PF_YUV420P, 128, 128, 128, 3, 3);
  // A 3x3 picture has 2x2 chroma samples, indexed (row / 2) * 2 + column / 2; pixel row 2, column
  // 1 uses sample 2.
  const uint8_t u[4] = {60, 200, 90, 160}, v[4] = {200, 60, 160, 90};
  std::memcpy(src->Plane(1), u, 4);
  std::memcpy(src->Plane(2), v, 4);
  auto dst = Make(PF_B8G8R8A8, 3, 3);
  LConvertPixelFormat(*dst, *src);
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) {
      // The expected pixel is the same Y and chroma converted alone as a 1x1 picture.
      auto single = YUV(PF_YUV420P, 128, u[(row / 2) * 2 + column / 2], v[(row / 2) * 2 + column / 2], 1, 1);
      auto pixel = Make(PF_B8G8R8A8, 1, 1);
      LConvertPixelFormat(*pixel, *single);
      EXPECT_EQ(std::memcmp(dst->Data() + row * dst->stride + 4 * column, pixel->Data(), 4), 0) << row << "," << column;
    }
}

// Gentle gradients (a step of at most 2 levels between neighbours) across all channels, so that
// the ways of subsampling and interpolating chroma differ by little.
void FillSmooth(LImageBuffer& buffer) {
  // Neighbours differ by 1 per step in x or y, so a diagonal step differs by 2.
  auto level = [](int base, int x, int y) { return uint8_t(base + x + y); };
  if (buffer.IsPlanar()) {
    for (int y = 0; y < buffer.height; ++y)
      for (int x = 0; x < buffer.width; ++x) buffer.Plane(0)[y * buffer.stride + x] = level(60, x, y);
    for (int y = 0; y < (buffer.height + 1) / 2; ++y)
      for (int x = 0; x < (buffer.width + 1) / 2; ++x) {
        // U varies only across and V only down, each at half resolution.
        buffer.Plane(1)[y * buffer.strideU + x] = level(90, x, 0);
        buffer.Plane(2)[y * buffer.strideV + x] = level(110, 0, y);
      }
    return;
  }
  for (int y = 0; y < buffer.height; ++y) {
    uint8_t* row = buffer.Plane(0) + y * buffer.stride;
    for (int x = 0; x < buffer.width; ++x) {
      if (buffer.format == PF_YUYV422) {
        row[2 * x] = level(60, x, y);
        // Luma takes the even bytes; the odd bytes alternate between U for even x and V for odd x.
        row[2 * x + 1] = x % 2 ? level(110, 0, y) : level(90, x / 2, 0);
      } else {  // B8G8R8A8
        // Green steps by 2 per row and red falls by 1 per column, staying within the two-level
        // step.
        row[4 * x] = level(50, x, 0), row[4 * x + 1] = level(80, 0, 2 * y), row[4 * x + 2] = uint8_t(200 - x),
        row[4 * x + 3] = 255;
      }
    }
  }
}

int MaxDifference(const LImageBuffer& a, const LImageBuffer& b, int channelsOf4 = 4) {
  int worst = 0;
  for (uint64_t i = 0; i < a.CalculateBufferSize64(); ++i) {
    // A channelsOf4 of 3 skips the fourth (alpha) byte of each B8G8R8A8 pixel; other formats
    // compare every byte.
    if (a.format == PF_B8G8R8A8 && int(i % 4) >= channelsOf4) continue;
    worst = std::max(worst, std::abs(int(a.Data()[i]) - int(b.Data()[i])));
  }
  return worst;
}

// libswscale with accurate rounding is the reference for the matrix conversions: within 2 levels.
TEST(LConvertPixelFormat, MatrixConversionsAgreeWithLibswscale) {
  struct Case {
    pixelformat_t from, to;
  };
  const Case cases[] = {{PF_YUV420P, PF_B8G8R8A8}, {PF_YUVJ420P, PF_B8G8R8A8}, {PF_YUV420P, PF_B8G8R8},
                        {PF_YUYV422, PF_B8G8R8A8}, {PF_B8G8R8A8, PF_YUV420P}, {PF_B8G8R8A8, PF_YUVJ420P},
                        {PF_B8G8R8A8, PF_YUYV422}, {PF_YUV420P, PF_YUVJ420P}, {PF_YUVJ420P, PF_YUV420P}};
  for (const Case& c : cases) {
    // Sizes of 64x32 are even, so no edge blocks take part in the libswscale comparison.
    auto src = Make(c.from, 64, 32);
    FillSmooth(*src);
    auto ours = Make(c.to, 64, 32), theirs = Make(c.to, 64, 32);
    LConvertPixelFormat(*ours, *src);
    ASSERT_TRUE(SwscaleConvert(*theirs, *src));
    EXPECT_LE(MaxDifference(*ours, *theirs, 3), 2) << c.from << " -> " << c.to;
  }
}

// The packed RGB pairs move bits only: they agree with libswscale exactly.
TEST(LConvertPixelFormat, PackedRGBPairsAgreeWithLibswscaleExactly) {
  const pixelformat_t formats[] = {PF_B8G8R8A8, PF_B8G8R8, PF_B5G6R5, PF_B5G5R5X1, PF_R8G8B8A8};
  for (pixelformat_t from : formats)
    for (pixelformat_t to : formats) {
      if (from == to) continue;
      auto src = Make(from, 33, 7);
      // Each pair has its own seed, so each pair sees different bytes on every run.
      std::mt19937 random(from * 16 + to);
      for (uint64_t i = 0; i < src->CalculateBufferSize64(); ++i) src->Data()[i] = uint8_t(random());
      auto ours = Make(to, 33, 7), theirs = Make(to, 33, 7);
      // Both destinations start at zero, so bytes that neither side writes compare equal.
      std::memset(ours->Data(), 0, ours->CalculateBufferSize());
      std::memset(theirs->Data(), 0, theirs->CalculateBufferSize());
      LConvertPixelFormat(*ours, *src);
      // Its direct repacking converters (the generic path fills widened bits with zeros).
      ASSERT_TRUE(SwscaleConvert(*theirs, *src, SWS_POINT | SWS_ACCURATE_RND));
      bool equal = true;
      for (int row = 0; row < 7 && equal; ++row) {
        const uint8_t* a = ours->Data() + row * ours->stride;
        const uint8_t* b = theirs->Data() + row * theirs->stride;
        for (uint64_t i = 0; i < ours->RowBytes() && equal; ++i) {
          // Alpha bytes of four-byte targets are ignored; for B5G5R5X1, the odd byte of each pixel
          // loses its top spare bit through 0x7F.
          bool alphaOrSpare = (to == PF_B8G8R8A8 || to == PF_R8G8B8A8) ? i % 4 == 3 : to == PF_B5G5R5X1 && i % 2 == 1;
          uint8_t mask = alphaOrSpare ? (to == PF_B5G5R5X1 ? 0x7F : 0x00) : 0xFF;
          // Widening 5-bit green to 6 bits repeats its top bit here; libswscale shifts in a zero.
          if (from == PF_B5G5R5X1 && to == PF_B5G6R5 && i % 2 == 0) mask = 0xDF;
          if ((a[i] & mask) != (b[i] & mask)) {
            ADD_FAILURE() << from << " -> " << to << " row " << row << " byte " << i << ": " << int(a[i]) << " vs " << int(b[i]);
            // The first mismatch ends the pair, so one bad pair reports once rather than for every
            // byte.
            equal = false;
          }
        }
      }
    }
}

TEST(LConvertPixelFormat, PairsWithoutAConverterGoThroughB8G8R8A8AndOthersDoNothing) {
  auto src = Make(PF_B5G6R5, 6, 4);
  for (uint64_t i = 0; i < src->CalculateBufferSize64(); ++i) src->Data()[i] = uint8_t(i * 7);
  auto direct = Make(PF_YUV420P, 6, 4), viaBgra = Make(PF_YUV420P, 6, 4), between = Make(PF_B8G8R8A8, 6, 4);
  // No direct converter exists for this pair, yet the result must equal a conversion done by hand
  // through a B8G8R8A8 buffer.
  EXPECT_EQ(LGetPixelConverter(PF_B5G6R5, PF_YUV420P), nullptr);
  LConvertPixelFormat(*direct, *src);
  LConvertPixelFormat(*between, *src);
  LConvertPixelFormat(*viaBgra, *between);
  EXPECT_EQ(std::memcmp(direct->Data(), viaBgra->Data(), direct->CalculateBufferSize()), 0);

  auto grey = Make(PF_I8, 4, 4);
  auto target = Make(PF_B8G8R8A8, 4, 4);
  std::memset(target->Data(), 0xEE, 64);
  // PF_I8 to B8G8R8A8 must leave the 0xEE fill untouched.
  LConvertPixelFormat(*target, *grey);
  EXPECT_EQ(target->Data()[0], 0xEE);
}

// Every converter of the table on odd, tiny, bottom-up and padded pictures, and on formats that
// claim more than their storage: under AddressSanitizer nothing may be touched outside a store.
TEST(LConvertPixelFormat, NoConverterLeavesItsBuffersWhateverTheFormatsClaim) {
  struct Shape {
    int width, height;
    bool bottomUp;
    uint32_t extraStride;
  };
  const Shape shapes[] = {{1, 1, false, 0}, {3, 3, true, 0}, {5, 3, false, 7}, {2, 7, true, 1}, {4, 1, false, 0}};
  // The loops count through the enum from PF_B8G8R8A8 to PF_I8, relying on the formats being
  // numbered in a row.
  for (int from = PF_B8G8R8A8; from <= PF_I8; ++from)
    for (int to = PF_B8G8R8A8; to <= PF_I8; ++to)
      for (const Shape& shape : shapes) {
        LImageFormat srcFormat = Format(pixelformat_t(from), shape.width, shape.height, shape.bottomUp);
        // The destination takes the opposite row order of the source, so every shape mixes the two
        // orders.
        LImageFormat dstFormat = Format(pixelformat_t(to), shape.width, shape.height, !shape.bottomUp);
        if (dstFormat.IsPlanar()) dstFormat.SetPlanarSize(dstFormat.stride + shape.extraStride, 0, 0);
        else dstFormat.stride += shape.extraStride;
        LImageBuffer src(srcFormat), dst(dstFormat);
        if (!src.AllocateStorage() || !dst.AllocateStorage()) continue;  // 4BPP of width 1 has no bytes
        std::memset(src.Data(), 0x5A, src.CalculateBufferSize());
        std::memset(dst.Data(), 0xA5, dst.CalculateBufferSize());
        const std::vector<uint8_t> srcBefore(src.Data(), src.Data() + src.CalculateBufferSize());
        const std::vector<uint8_t> dstBefore(dst.Data(), dst.Data() + dst.CalculateBufferSize());
        // The source claiming a far larger pitch than its storage holds: refused, nothing written
        // (AddressSanitizer would report a read beyond it).
        uint32_t stride = src.stride;
        // Multiplying by 50 claims far more rows of bytes than the storage holds.
        src.stride *= 50;
        LConvertPixelFormat(dst, src);
        EXPECT_EQ(std::vector<uint8_t>(dst.Data(), dst.Data() + dst.CalculateBufferSize()), dstBefore) << from << "->" << to;
        src.stride = stride;
        // A proper conversion, after which only the source is checked, since the destination is
        // meant to change.
        LConvertPixelFormat(dst, src);
        EXPECT_EQ(std::vector<uint8_t>(src.Data(), src.Data() + src.CalculateBufferSize()), srcBefore)
            << "a converter wrote into its source " << from << "->" << to;
      }
}

}  // namespace

namespace {

// The wide kernels write the targets directly; packing the B8G8R8A8 result must give the same bytes
// (rows wide enough for the sixteen-pixel blocks, with tails of every length).
TEST(LConvertPixelFormat, EveryRGBTargetOfYUVMatchesPackingItsB8G8R8A8Result) {
  const pixelformat_t sources[] = {PF_YUV420P, PF_YUVJ420P, PF_YUYV422};
  const pixelformat_t targets[] = {PF_B8G8R8, PF_B5G6R5, PF_B5G5R5A1, PF_B5G5R5X1};
  // Widths of 16, 35, 48 and 77 are exact blocks or blocks with tails of 3 and 13 (35 = 2*16 + 3,
  // 77 = 4*16 + 13).
  for (int width : {16, 35, 48, 77})
    for (pixelformat_t from : sources) {
      auto src = Make(from, width, 5);
      std::mt19937 random(unsigned(width * 7 + from));
      for (uint64_t i = 0; i < src->CalculateBufferSize64(); ++i) src->Data()[i] = uint8_t(random());
      auto bgra = Make(PF_B8G8R8A8, width, 5);
      LConvertPixelFormat(*bgra, *src);
      for (pixelformat_t to : targets) {
        auto direct = Make(to, width, 5), packed = Make(to, width, 5);
        // Both destinations start with identical bytes, so any bits a converter keeps compare
        // equal.
        for (uint64_t i = 0; i < direct->CalculateBufferSize64(); ++i)  // X1 keeps the spare bit it had
          direct->Data()[i] = packed->Data()[i] = uint8_t(i * 37);
        LConvertPixelFormat(*direct, *src);
        LConvertPixelFormat(*packed, *bgra);
        EXPECT_EQ(std::memcmp(direct->Data(), packed->Data(), direct->CalculateBufferSize()), 0)
            << from << " -> " << to << " width " << width;
      }
    }
}

}  // namespace

namespace {

// Every converter against the formulas written out pixel by pixel, exactly, on random pictures of
// odd and even sizes (edge blocks of one and two pixels, SIMD blocks with every tail), both row
// orders on either side.
TEST(LConvertPixelFormat, EveryConverterGivesItsFormulasExactly) {
  // A fixed seed makes every failure reproducible.
  std::mt19937 random(2026);
  auto fill = [&](LImageBuffer& buffer) {
    for (size_t i = 0; i < buffer.CalculateBufferSize(); ++i) buffer.Data()[i] = uint8_t(random());
  };
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1, 1}, {2, 2}, {3, 3}, {35, 3}, {17, 5}, {64, 32}, {33, 2}, {1921, 1081}};
  // Reports the first differing byte, showing -1 for the side that ended first when the lengths
  // differ.
  auto same = [](const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected, const char* what, int width) {
    auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (mismatch.first == got.end() && mismatch.second == expected.end()) return;
    size_t at = size_t(mismatch.first - got.begin());
    ADD_FAILURE() << what << ": byte " << at << " (row width " << width << ") is "
                  << (mismatch.first == got.end() ? -1 : int(*mismatch.first)) << ", the formula gives "
                  << (mismatch.second == expected.end() ? -1 : int(*mismatch.second));
  };
  for (const Size& size : sizes)
    for (bool srcUp : {false, true})
      for (bool dstUp : {false, true}) {
        // The 1921x1081 picture runs once only, from a top-down source into a bottom-up
        // destination.
        if (size.width > 100 && (srcUp || !dstUp)) continue;  // the large picture once is enough
        std::string shape = std::to_string(size.width) + "x" + std::to_string(size.height) + (srcUp ? " up" : "") +
                            (dstUp ? " to up" : "");
        auto bgra = Make(PF_B8G8R8A8, size.width, size.height, srcUp);
        fill(*bgra);
        reference::Picture rgb = reference::ReadBGRA(*bgra);
        for (pixelformat_t planar : {PF_YUV420P, PF_YUVJ420P}) {
          bool full = planar == PF_YUVJ420P;
          auto yuv = Make(planar, size.width, size.height, dstUp);
          LConvertPixelFormat(*yuv, *bgra);
          reference::Picture expected = reference::BGRAToPlanar(rgb, full), got = reference::ReadPlanar(*yuv);
          same(got.y, expected.y, ("BGRA to Y " + shape).c_str(), size.width);
          same(got.u, expected.u, ("BGRA to U " + shape).c_str(), (size.width + 1) / 2);
          same(got.v, expected.v, ("BGRA to V " + shape).c_str(), (size.width + 1) / 2);

          // A fresh random planar source is used for the reverse direction, on the source side's
          // row order.
          auto source = Make(planar, size.width, size.height, srcUp);
          fill(*source);
          auto back = Make(PF_B8G8R8A8, size.width, size.height, dstUp);
          LConvertPixelFormat(*back, *source);
          reference::Picture samples = reference::ReadPlanar(*source);
          same(reference::ReadBGRA(*back).bgra, reference::PlanarToBGRA(samples, full).bgra,
               ((full ? "YUVJ to BGRA " : "YUV to BGRA ") + shape).c_str(), size.width * 4);

          // The range conversion runs in the direction opposite to the source's own range.
          auto other = Make(full ? PF_YUV420P : PF_YUVJ420P, size.width, size.height, dstUp);
          LConvertPixelFormat(*other, *source);
          reference::Picture ranged = full ? reference::FullToStudio(samples) : reference::StudioToFull(samples);
          reference::Picture converted = reference::ReadPlanar(*other);
          same(converted.y, ranged.y, ("range Y " + shape).c_str(), size.width);
          same(converted.u, ranged.u, ("range U " + shape).c_str(), (size.width + 1) / 2);
          same(converted.v, ranged.v, ("range V " + shape).c_str(), (size.width + 1) / 2);
        }
        auto yuyv = Make(PF_YUYV422, size.width, size.height, dstUp);
        LConvertPixelFormat(*yuyv, *bgra);
        same(reference::ReadYUYV(*yuyv).yuyv, reference::BGRAToYUYV(rgb).yuyv, ("BGRA to YUYV " + shape).c_str(),
             (size.width + 1) / 2 * 4);
        auto packed = Make(PF_YUYV422, size.width, size.height, srcUp);
        fill(*packed);
        auto unpacked = Make(PF_B8G8R8A8, size.width, size.height, dstUp);
        LConvertPixelFormat(*unpacked, *packed);
        same(reference::ReadBGRA(*unpacked).bgra, reference::YUYVToBGRA(reference::ReadYUYV(*packed)).bgra,
             ("YUYV to BGRA " + shape).c_str(), size.width * 4);
      }
}

}  // namespace

namespace {

// Every pair of the nine formats through LConvertPixelFormat (direct converters, copies and the
// two steps through B8G8R8A8), pinned by a hash of the whole destination on every vector path
// this processor has, the portable one included: no change of speed or path may change a byte.
// Three shapes: odd sizes with vector blocks and every kind of tail, and each row order on one side.
TEST(LConvertPixelFormat, PinnedOutputs) {
  struct Shape {
    int width, height;
    bool srcUp, dstUp;
  };
  const Shape shapes[] = {{67, 37, false, false}, {130, 19, true, false}, {33, 4, false, true}};
  // Derives each byte from its index and the seed, so every run fills a buffer identically.
  auto pattern = [](LImageBuffer& buffer, uint32_t seed) {
    for (uint64_t i = 0; i < buffer.CalculateBufferSize64(); ++i) {
      uint32_t x = uint32_t(i) * 2654435761u + seed;
      x ^= x >> 13;
      buffer.Data()[i] = uint8_t(x * 2246822519u >> 24);
    }
  };
  // One hash per shape and source format, over its nine destinations in order.
  const uint64_t pinned[3][9] = {
      {16820468970520695317ull, 116075292439470103ull, 5672500852475784990ull, 6524555598503825749ull, 1147209834448593566ull, 3790620155241608397ull, 12382950315285349157ull, 4290800733065834806ull, 13713475448353859427ull},
      {6117662500010019371ull, 2399310796664728895ull, 16149519861953426170ull, 15284141087115804593ull, 14228409120103853488ull, 5410024797264335825ull, 3171967686900987079ull, 15943453338309638725ull, 9662851270314689997ull},
      {5580066271591469284ull, 5294982158928148838ull, 14610202876584437397ull, 7753724347065650254ull, 10683152320033893064ull, 11650003646028250481ull, 47691912154859704ull, 6542795428567291197ull, 17071583015004161604ull},
  };
  // Every available path runs the same loop, with limit held for the whole body, and each path
  // must match the same pinned hashes.
  for (LVectorPath path : AvailableVectorPaths()) {
    VectorPathLimit limit(path);
    for (int s = 0; s < 3; ++s)
      for (int from = PF_B8G8R8A8; from <= PF_YUVJ420P; ++from) {
        const Shape& shape = shapes[s];
        LOutputHash hash;
        std::string each;
        for (int to = PF_B8G8R8A8; to <= PF_YUVJ420P; ++to) {
          auto src = Make(pixelformat_t(from), shape.width, shape.height, shape.srcUp);
          auto dst = Make(pixelformat_t(to), shape.width, shape.height, shape.dstUp);
          pattern(*src, uint32_t(from));
          // The destination is filled before conversion with a seed of its own, so bytes a
          // converter keeps enter the hash.
          pattern(*dst, 99u + uint32_t(to));  // B5G5R5X1 keeps the spare bit the destination had
          LConvertPixelFormat(*dst, *src);
          hash.Add(dst->Data(), dst->CalculateBufferSize());
          LOutputHash one;
          one.Add(dst->Data(), dst->CalculateBufferSize());
          // Per-destination hashes are added to the failure message to show which target changed.
          each += " " + std::to_string(one.Value());
        }
        EXPECT_EQ(hash.Value(), pinned[s][from]) << "from format " << from << ", " << shape.width << "x" << shape.height
                                                 << (shape.srcUp ? " up" : "") << (shape.dstUp ? " to up" : "") << ", "
                                                 << LVectorPathName(path)
                                                 << " path; each destination's hash:" << each;
      }
  }
}

}  // namespace
