#pragma once
// B8G8R8A8 to YUV: planar 4:2:0 (studio or full range) and packed YUYV 4:2:2 (studio range).
// Luma per pixel; chroma from the sum of the pixels that share a sample (four, or two or one at the
// edges of odd-sized pictures), with the rounding constant and shift that match the count.

#include "foundation/LImageBuffer.h"

struct LConvertRGBToYUV420PBase {
  static constexpr pixelformat_t kTarget = PF_YUV420P;
  static constexpr int kYR = 263, kYG = 516, kYB = 100, kYOffset = 16896;
  static constexpr int kUR = -152, kUG = -298, kUB = 450;
  static constexpr int kVR = 450, kVG = -377, kVB = -73;
};

struct LConvertRGBToYUVJ420PBase {
  static constexpr pixelformat_t kTarget = PF_YUVJ420P;
  static constexpr int kYR = 306, kYG = 601, kYB = 117, kYOffset = 512;
  static constexpr int kUR = -173, kUG = -339, kUB = 512;
  static constexpr int kVR = 512, kVG = -429, kVB = -83;
};

template <class Range>
inline uint8_t LLumaOf(const uint8_t* bgra) {
  return uint8_t((Range::kYR * bgra[2] + Range::kYG * bgra[1] + Range::kYB * bgra[0] + Range::kYOffset) >> 10);
}

// Chroma from channel sums over `count` pixels (1, 2 or 4).
template <class Range>
inline void LChromaOf(int sumR, int sumG, int sumB, int count, uint8_t& u, uint8_t& v) {
  int shift = count == 4 ? 12 : count == 2 ? 11 : 10;
  int rounding = (1 << (shift - 1)) - 1;  // 2047, 1023, 511
  u = uint8_t(((Range::kUR * sumR + Range::kUG * sumG + Range::kUB * sumB + rounding) >> shift) + 128);
  v = uint8_t(((Range::kVR * sumR + Range::kVG * sumG + Range::kVB * sumB + rounding) >> shift) + 128);
}

// Luma of the pixels of one block and chroma from their sums; rows or columns beyond the picture
// (at odd edges) are left out.
template <class Range>
inline void LConvertRGBBlock(const uint8_t* in0, const uint8_t* in1, uint8_t* y0, uint8_t* y1, int columns,
                             uint8_t& u, uint8_t& v) {
  int sumR = 0, sumG = 0, sumB = 0, count = 0;
  for (int dx = 0; dx < columns; ++dx) {
    const uint8_t* p0 = in0 + 4 * dx;
    y0[dx] = LLumaOf<Range>(p0);
    sumR += p0[2], sumG += p0[1], sumB += p0[0], ++count;
    if (in1) {
      const uint8_t* p1 = in1 + 4 * dx;
      y1[dx] = LLumaOf<Range>(p1);
      sumR += p1[2], sumG += p1[1], sumB += p1[0], ++count;
    }
  }
  LChromaOf<Range>(sumR, sumG, sumB, count, u, v);
}

template <class Range>
void LConvertB8G8R8A8ToYUV420P(LImageBuffer& dst, const LImageBuffer& src) {
  if (src.format != PF_B8G8R8A8 || dst.format != Range::kTarget || dst.width != src.width ||
      dst.height != src.height || !dst.IsUsable() || !src.IsUsable())
    return;
  const uint8_t* in = src.TopRow();
  uint8_t* y = dst.TopRow();
  uint8_t* u = dst.Plane(1);
  uint8_t* v = dst.Plane(2);
  int width = src.width, pairs = width / 2;
  for (int row = 0; row < src.height; row += 2) {
    const uint8_t* in1 = row + 1 < src.height ? in + src.RowStep() : nullptr;
    uint8_t* y1 = in1 ? y + dst.RowStep() : nullptr;
    if (in1) {  // whole 2x2 blocks: straight-line code
      for (int i = 0; i < pairs; ++i) {
        const uint8_t *a = in + 8 * i, *b = a + 4, *c = in1 + 8 * i, *d = c + 4;
        y[2 * i] = LLumaOf<Range>(a);
        y[2 * i + 1] = LLumaOf<Range>(b);
        y1[2 * i] = LLumaOf<Range>(c);
        y1[2 * i + 1] = LLumaOf<Range>(d);
        LChromaOf<Range>(a[2] + b[2] + c[2] + d[2], a[1] + b[1] + c[1] + d[1], a[0] + b[0] + c[0] + d[0], 4, u[i], v[i]);
      }
    } else {
      for (int i = 0; i < pairs; ++i) LConvertRGBBlock<Range>(in + 8 * i, nullptr, y + 2 * i, nullptr, 2, u[i], v[i]);
    }
    if (width & 1)
      LConvertRGBBlock<Range>(in + 4 * (width - 1), in1 ? in1 + 4 * (width - 1) : nullptr, y + width - 1,
                              y1 ? y1 + width - 1 : nullptr, 1, u[pairs], v[pairs]);
    in += 2 * src.RowStep();
    y += 2 * dst.RowStep();
    u += dst.strideU;
    v += dst.strideV;
  }
}

void LConvertB8G8R8A8ToYUYV422(LImageBuffer& dst, const LImageBuffer& src);
