/*
 * Tests how image formats compute default pitches and buffer sizes from pixel format and
 * dimensions. It also checks the fixed byte layout of a video format on the wire, the consistency
 * check that refuses pitches too small for their rows, and heap stores and copies between buffers
 * of different pitches and orientations. Formats come from Format with default pitches, and single
 * fields are then changed to build each case. Buffers get storage through AllocateStorage and are
 * filled by Fill with a pattern that depends on position. They are compared row by row with
 * memcmp, so a row in the wrong place or orientation shows.
 */
#include "foundation/LImageFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <cstring>

#include "foundation/LImageBuffer.h"

namespace {

// bottomUp defaults to false, so every format here is top-down unless a test sets the flag
// afterwards.
LImageFormat Format(pixelformat_t pixelFormat, int width, int height, bool bottomUp = false) {
  return LImageFormat::WithDefaultPitches(pixelFormat, width, height, bottomUp);
}

TEST(LImageFormat, DefaultPitchesAndSizes) {
  struct Case {
    pixelformat_t format;
    int width, height;
    uint32_t stride, strideU, strideV;
    int32_t heightU;
    uint64_t size;
  };
  // For 720x480 YUV420P the luma stride is 720, the chroma strides 360 and the chroma rows 240,
  // giving 720*480 + 2*360*240 = 518400 bytes. Odd sizes round chroma up: 5x3 gives strides of 3
  // and 2 chroma rows, so 15 + 2*6 = 27. Planar luma strides stay at the width, but packed strides
  // round up to a multiple of 4: B8G8R8 at width 5 needs 15 bytes and gets 16, B5G6R5 at width 3
  // needs 6 and gets 8, and YUYV at width 3 needs 6 and gets 8. Zero width gives zero everywhere.
  const Case cases[] = {
      {PF_YUV420P, 720, 480, 720, 360, 360, 240, 518400},
      {PF_YUV420P, 5, 3, 5, 3, 3, 2, 27},
      {PF_YUVJ420P, 1, 1, 1, 1, 1, 1, 3},
      {PF_B8G8R8A8, 7, 2, 28, 0, 0, 0, 56},
      {PF_B8G8R8, 5, 1, 16, 0, 0, 0, 16},
      {PF_B5G6R5, 3, 1, 8, 0, 0, 0, 8},
      {PF_YUYV422, 3, 2, 8, 0, 0, 0, 16},
      {PF_4BPP, 3, 1, 4, 0, 0, 0, 4},  // 12 bits: the partial byte is dropped before rounding
      {PF_YUV420P, 0, 5, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LImageFormat format = Format(c.format, c.width, c.height);
    EXPECT_EQ(format.stride, c.stride) << c.format << " " << c.width;
    EXPECT_EQ(format.strideU, c.strideU) << c.format << " " << c.width;
    EXPECT_EQ(format.strideV, c.strideV) << c.format << " " << c.width;
    EXPECT_EQ(format.heightU, c.heightU) << c.format << " " << c.width;
    EXPECT_EQ(format.CalculateBufferSize64(), c.size) << c.format << " " << c.width;
  }
  LImageFormat huge = Format(PF_B8G8R8A8, 0x10000, 0x10000);  // exactly 2^34 bytes
  EXPECT_EQ(huge.CalculateBufferSize64(), 1ull << 34);
  // The 32-bit size cannot hold 2^34, so it reports 0 while the 64-bit form gives the exact value.
  EXPECT_EQ(huge.CalculateBufferSize(), 0u);
  EXPECT_EQ(LPixelFormatBits(pixelformat_t(11)), 0u);
  EXPECT_EQ(LPixelFormatBytes(pixelformat_t(-1)), 1u);
}

TEST(LImageFormat, WireImagesHaveTheirFixedOffsets) {
  LVideoFormat video;
  // Assigning through the base reference sets only the image fields; the video fields stay at
  // their defaults until the lines below set them.
  static_cast<LImageFormat&>(video) = Format(PF_YUV420P, 720, 480);
  video.bottomUp = true;
  video.reserved1 = 0xAABBCCDD;
  video.frameRate = 29.97;
  video.aspectRatio = {16, 9};
  uint8_t wire[LVideoFormat::kWireSize];
  LVideoFormatToWire(video, wire);
  // Little-endian 32-bit fields from offset 0: the pixel format (7 here for PF_YUV420P), width 720
  // = 0x2D0, height 480 = 0x1E0, then reserved1.
  const uint8_t expectedStart[] = {7, 0, 0, 0, 0xD0, 2, 0, 0, 0xE0, 1, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(std::memcmp(wire, expectedStart, sizeof expectedStart), 0);
  EXPECT_EQ(wire[20], 0xD0);  // stride 720
  // bottomUp takes one byte, and the writer must zero the three padding bytes after it.
  EXPECT_EQ(wire[24], 1);     // bottomUp, then padding
  EXPECT_EQ(wire[25] | wire[26] | wire[27], 0);
  EXPECT_EQ(wire[28], 104);   // strideU 360 = 0x168
  EXPECT_EQ(wire[29], 1);
  double rate;
  // The frame rate is a raw 8-byte double at offset 56; memcpy reads it without assuming the byte
  // array is aligned for a double.
  std::memcpy(&rate, wire + 56, 8);
  EXPECT_EQ(rate, 29.97);
  // The aspect ratio's x and y follow as 32-bit fields at 64 and 68.
  EXPECT_EQ(wire[64], 16);
  EXPECT_EQ(wire[68], 9);
  // Reading the bytes back must restore every image field as well as the frame rate and aspect
  // ratio.
  LVideoFormat back = LVideoFormatFromWire(wire);
  EXPECT_TRUE(static_cast<const LImageFormat&>(back) == static_cast<const LImageFormat&>(video));
  EXPECT_EQ(back.frameRate, 29.97);
  EXPECT_EQ(back.aspectRatio, (LAspectRatio{16, 9}));
  // A default video format has no pixel format and a rate of 30.
  LVideoFormat defaults;
  EXPECT_EQ(defaults.format, PF_NONE);
  EXPECT_EQ(defaults.frameRate, 30.0);
}

TEST(LImageFormat, ConsistencyRefusesRowsThatDoNotFitTheirPitches) {
  struct Case {
    const char* what;
    LImageFormat format;
    bool consistent;
  };
  // Copies a format, applies one change and returns the copy, so each case differs from its base
  // in exactly one field.
  auto with = [](LImageFormat f, auto change) {
    change(f);
    return f;
  };
  // The 5x3 planar base has 2 chroma rows, and its packed twin has rows of 15 bytes. The 3-wide
  // YUYV row needs two whole pairs, 8 bytes, so a stride of 6 is refused below.
  LImageFormat planar = Format(PF_YUV420P, 5, 3), packed = Format(PF_B8G8R8, 5, 3), yuyv = Format(PF_YUYV422, 3, 1);
  const Case cases[] = {
      {"default planar", planar, true},
      {"default packed", packed, true},
      {"luma stride below width", with(planar, [](LImageFormat& f) { f.stride = 4; }), false},
      {"zero chroma stride", with(planar, [](LImageFormat& f) { f.strideV = 0; }), false},
      {"chroma rows too few", with(planar, [](LImageFormat& f) { f.heightU = 1; }), false},
      {"chroma rows too many", with(planar, [](LImageFormat& f) { f.heightU = 3; }), false},
      {"chroma rows 0xFFFFFFFF", with(planar, [](LImageFormat& f) { f.heightU = -1; }), false},
      {"chroma rows 0 means half", with(planar, [](LImageFormat& f) { f.heightU = f.heightV = 0; }), true},
      {"V rows differ", with(planar, [](LImageFormat& f) { f.heightV = 7; }), false},
      {"packed with a chroma stride", with(packed, [](LImageFormat& f) { f.strideU = 1u << 31; }), false},
      {"packed with chroma rows", with(packed, [](LImageFormat& f) { f.heightU = 2; }), false},
      {"4-bit pictures are packed", Format(PF_4BPP, 5, 3), true},
      {"4-bit row of 5 pixels needs 3 bytes", with(Format(PF_4BPP, 5, 3), [](LImageFormat& f) { f.stride = 2; }), false},
      {"packed stride below a row", with(packed, [](LImageFormat& f) { f.stride = 14; }), false},
      {"YUYV odd width needs whole pairs", with(yuyv, [](LImageFormat& f) { f.stride = 6; }), false},
      {"wider strides are fine", with(packed, [](LImageFormat& f) { f.stride = 100; }), true},
      {"zero height", with(packed, [](LImageFormat& f) { f.height = 0; }), false},
      {"negative width", with(packed, [](LImageFormat& f) { f.width = -5; }), false},
      {"plane pointers", with(planar, [](LImageFormat& f) { f.planePointers = 1; }), false},
      {"unknown pixel format", with(packed, [](LImageFormat& f) { f.format = pixelformat_t(42); }), false},
  };
  // Only the defaults, a zero chroma row count, the 4-bit default and a stride wider than the row
  // pass; every other single change must be refused.
  for (const Case& c : cases) EXPECT_EQ(c.format.IsConsistent(), c.consistent) << c.what;

  // Sizes that used to wrap past 2^64 to a small number saturate instead.
  LImageFormat wraps = Format(PF_YUV420P, 16, 16);
  // Read as 0xFFFFFFFF rows, each chroma plane comes to about 2^32 * 2^31 = 2^63 bytes, so the two
  // planes plus luma pass 2^64, and the 64-bit size must saturate at UINT64_MAX.
  wraps.heightU = -1;
  wraps.strideU = 1u << 31;
  wraps.strideV = (1u << 31) + 1;
  EXPECT_EQ(wraps.CalculateBufferSize64(), UINT64_MAX);
  // heightU 0 makes ChromaRows derive the count from height, here the largest height an int holds.
  LImageFormat tall = Format(PF_YUV420P, 2, 0x7FFFFFFF);
  tall.heightU = 0;
  EXPECT_EQ(tall.ChromaRows(), 0x40000000u);  // no signed overflow in (height + 1) / 2
}

TEST(LImageBuffer, HeapStoresAreAlignedAndReusedBetweenHalfAndFullSize) {
  // The 1000-byte store is reused for requests from half its size to its full size, 500 to 1000;
  // 499 and 1001 fall outside that range.
  LImageBufferStoreHeap store(1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(store.Data()) % 16, 0u);
  struct Case {
    long request;
    bool reused;
  };
  for (Case c : {Case{500, true}, {1000, true}, {499, false}, {1001, false}})
    EXPECT_EQ(store.IsCompatibleStore(1, c.request), c.reused) << c.request;
  // The first argument must match as well: with 3 even a fitting size is refused.
  EXPECT_FALSE(store.IsCompatibleStore(3, 1000));
  // A zero-byte store has no data pointer at all.
  LImageBufferStoreHeap empty(0);
  EXPECT_EQ(empty.Data(), nullptr);

  LImageBuffer buffer(Format(PF_B8G8R8A8, 10, 10));  // 400 bytes
  ASSERT_TRUE(buffer.AllocateStorage());
  LImageBufferStore* first = buffer.store.Get();
  buffer.SetFormat(Format(PF_B8G8R8A8, 10, 5));  // 200 bytes: the store stays
  ASSERT_TRUE(buffer.AllocateStorage());
  EXPECT_EQ(buffer.store.Get(), first);
  buffer.SetFormat(Format(PF_B8G8R8A8, 0x10000, 0x10000));  // 16 GiB: no storage
  // AllocateStorage refuses the 2^34-byte format and leaves Data null, so the earlier 400-byte
  // store is not kept for a size it cannot hold.
  EXPECT_FALSE(buffer.AllocateStorage());
  EXPECT_EQ(buffer.Data(), nullptr);
}

// Fills a buffer with a pattern that tells every visual position apart.
void Fill(LImageBuffer& buffer) {
  // Planar buffers have three planes. Chroma planes take (height+1)/2 rows of (width+1)/2 bytes,
  // and luma takes height rows of RowBytes.
  for (int plane = 0; plane < (buffer.IsPlanar() ? 3 : 1); ++plane) {
    int rows = plane ? (buffer.height + 1) / 2 : buffer.height;
    uint64_t bytes = plane ? (buffer.width + 1) / 2 : buffer.RowBytes();
    for (int row = 0; row < rows; ++row) {
      // Luma rows start at TopRow and step by RowStep, so row 0 is the picture's top row whatever
      // the storage order; chroma rows are addressed from the plane start by their own stride.
      uint8_t* at = plane ? buffer.Plane(plane) + uint64_t(row) * (plane == 1 ? buffer.strideU : buffer.strideV)
                          : buffer.TopRow() + ptrdiff_t(row) * buffer.RowStep();
      // Each byte mixes plane, row and column (wrapping at 256), so a misplaced row or plane shows
      // up as different bytes.
      for (uint64_t i = 0; i < bytes; ++i) at[i] = uint8_t(plane * 100 + row * 13 + i);
    }
  }
}

TEST(LImageBuffer, CopyTurnsBottomUpRowsOverAndCopiesPlanes) {
  LImageBuffer src(Format(PF_B8G8R8, 5, 3));
  src.bottomUp = true;
  ASSERT_TRUE(src.AllocateStorage());
  Fill(src);
  LImageFormat wider = Format(PF_B8G8R8, 5, 3);
  // The destination's 24-byte stride differs from the source's default 16, so each row must be
  // copied separately.
  wider.stride = 24;
  LImageBuffer dst(wider);
  ASSERT_TRUE(dst.AllocateStorage());
  LImageBufferCopy(dst, src);
  // The source is stored bottom-up, so destination row r from the top must equal source storage
  // row 2 - r; only the 15 pixel bytes are compared, not the padding.
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(std::memcmp(dst.Data() + row * 24, src.Data() + (2 - row) * 16, 15), 0) << "row " << row;

  LImageBuffer planarSrc(Format(PF_YUV420P, 5, 3));
  ASSERT_TRUE(planarSrc.AllocateStorage());
  Fill(planarSrc);
  LImageFormat padded = Format(PF_YUV420P, 5, 3);
  // Strides of 8, 4 and 6 for luma, U and V, against the source's 5, 3 and 3.
  padded.SetPlanarSize(8, 4, 6);
  LImageBuffer planarDst(padded);
  ASSERT_TRUE(planarDst.AllocateStorage());
  LImageBufferCopy(planarDst, planarSrc);
  // Luma row 2 starts at 2*8 = 16 in the destination and 2*5 = 10 in the source. Chroma row 1
  // starts at 4 and 3 for U, and at 6 and 3 for V.
  EXPECT_EQ(std::memcmp(planarDst.Plane(0) + 16, planarSrc.Plane(0) + 10, 5), 0);
  EXPECT_EQ(std::memcmp(planarDst.Plane(1) + 4, planarSrc.Plane(1) + 3, 3), 0);
  EXPECT_EQ(std::memcmp(planarDst.Plane(2) + 6, planarSrc.Plane(2) + 3, 3), 0);

  LImageBuffer other(Format(PF_B8G8R8, 4, 3));  // a different size: nothing happens
  ASSERT_TRUE(other.AllocateStorage());
  std::memset(other.Data(), 0xEE, 16);
  LImageBufferCopy(other, src);
  // The first byte keeps its fill value, so a mismatched size makes the copy write nothing at all.
  EXPECT_EQ(other.Data()[0], 0xEE);
}

TEST(LImageBuffer, CopiesNeverLeaveEitherStore) {
  // A destination whose claimed pitch exceeds its storage is refused, not overrun (AddressSanitizer
  // would report an access outside the stores); neither store changes.
  LImageBuffer src(Format(PF_B8G8R8A8, 4, 4));
  ASSERT_TRUE(src.AllocateStorage());
  Fill(src);
  const std::vector<uint8_t> before(src.Data(), src.Data() + 64);
  LImageBuffer dst(Format(PF_B8G8R8A8, 4, 4));
  ASSERT_TRUE(dst.AllocateStorage());
  std::memset(dst.Data(), 0xEE, 64);
  dst.stride = 1000;  // claims more than it has
  LImageBufferCopy(dst, src);
  EXPECT_EQ(std::count(dst.Data(), dst.Data() + 64, 0xEE), 64) << "a refused copy writes nothing";
  LImageBuffer none(Format(PF_B8G8R8A8, 4, 4));  // no storage at all
  // Copying into or out of a buffer without storage does nothing in either direction, and neither
  // side gains storage.
  LImageBufferCopy(none, src);
  LImageBufferCopy(src, none);
  EXPECT_EQ(none.Data(), nullptr);
  // A refused copy leaves the source bytes as they were too.
  EXPECT_EQ(std::vector<uint8_t>(src.Data(), src.Data() + 64), before);
}

TEST(LImageBuffer, FourBitPicturesAreCopied) {
  LVideoFrame src;  // rows of 3 bytes, pitch 4
  src.SetFormat(Format(PF_4BPP, 5, 3));
  ASSERT_TRUE(src.AllocateStorage());
  // bottomUp is set only after allocating; Fill then writes through TopRow, so the top row sits at
  // the end of the storage.
  src.bottomUp = true;
  Fill(src);
  LImageFormat wider = Format(PF_4BPP, 5, 3);
  wider.stride = 8;
  LImageBuffer dst(wider);
  ASSERT_TRUE(dst.AllocateStorage());
  std::memset(dst.Data(), 0, 24);
  LImageBufferCopy(dst, src);
  // Each row holds 5 pixels at 4 bits, 20 bits rounded up to 3 bytes, which are compared in
  // top-down order.
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(std::memcmp(dst.Data() + row * 8, src.TopRow() + row * src.RowStep(), 3), 0) << "row " << row;
  LVideoFrame copy;
  // CopyFrom keeps the 4-bit format and reproduces the top row.
  copy.CopyFrom(src);
  ASSERT_EQ(copy.format, PF_4BPP);
  EXPECT_EQ(std::memcmp(copy.TopRow(), src.TopRow(), 3), 0);
}

TEST(LVideoFrame, CopyFromGivesDefaultPitchesAndCarriesThePosition) {
  LVideoFrame src;
  LImageFormat padded = Format(PF_YUV420P, 6, 4);
  // Padded strides of 16, 8 and 8 for a 6x4 picture, whose default strides would be 6 and 3.
  padded.SetPlanarSize(16, 8, 8);
  src.SetFormat(padded);
  ASSERT_TRUE(src.AllocateStorage());
  Fill(src);
  src.position = 1234;
  src.extra = 7;
  LVideoFrame copy;
  copy.CopyFrom(src);
  // The copy gets default pitches instead of the source's padding, while position and extra carry
  // over.
  EXPECT_EQ(copy.stride, 6u);
  EXPECT_EQ(copy.strideU, 3u);
  EXPECT_EQ(copy.position, 1234);
  EXPECT_EQ(copy.extra, 7);
  // Luma row 3 starts at 18 in the copy and at 48 in the source; V row 1 starts at 3 and at 8.
  EXPECT_EQ(std::memcmp(copy.Plane(0) + 6 * 3, src.Plane(0) + 16 * 3, 6), 0);
  EXPECT_EQ(std::memcmp(copy.Plane(2) + 3, src.Plane(2) + 8, 3), 0);

  // A source that cannot be read whole leaves the copy empty, not full of unwritten pixels.
  LVideoFrame unreadable;
  unreadable.SetFormat(Format(PF_B8G8R8A8, 4, 4));
  unreadable.store.Assign(new LImageBufferStoreHeap(10));  // 64 bytes claimed
  copy.CopyFrom(unreadable);
  EXPECT_EQ(copy.format, PF_NONE);
  EXPECT_EQ(copy.Data(), nullptr);
}

}  // namespace
