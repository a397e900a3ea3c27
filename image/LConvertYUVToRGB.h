#pragma once
// YUV to RGB: planar 4:2:0 (studio or full range) and packed YUYV 4:2:2 (studio range) into the
// packed RGB formats, with the BT.601 matrix in 10-bit fixed point. Each 2x2 block (or pixel pair)
// shares one chroma sample; the chroma terms are computed once for it.

#include <vector>

#include "foundation/LImageBuffer.h"
#include "image/LClip.h"
#include "image/LPixelTraits.h"
#include "image/LRowKernel.h"

// Studio range (luma 16-235), for YUV420P and YUYV422.
struct LConvertYUVBaseCCIR {
  static constexpr pixelformat_t kSource = PF_YUV420P;
  static constexpr int kY = 1192, kOffset = -18560, kRV = 1634, kGV = -832, kGU = -401, kBU = 2066;
};

// Full range (0-255), for YUVJ420P.
struct LConvertYUVBase {
  static constexpr pixelformat_t kSource = PF_YUVJ420P;
  static constexpr int kY = 1024, kOffset = 512, kRV = 1436, kGV = -731, kGU = -352, kBU = 1815;
};

template <class Range>
struct LChromaTerms {
  LChromaTerms(int u, int v)
      : r(Range::kRV * (v - 128)), g(Range::kGV * (v - 128) + Range::kGU * (u - 128)), b(Range::kBU * (u - 128)) {}
  int r, g, b;
};

template <class Target, class Range>
inline void LStoreYUV(uint8_t* out, int y, const LChromaTerms<Range>& c) {
  int luma = Range::kY * y + Range::kOffset;
  Target::Store(out, {LClip((luma + c.r) >> 10), LClip((luma + c.g) >> 10), LClip((luma + c.b) >> 10), 255});
}

inline bool LSameSizeAndUsable(const LImageBuffer& dst, const LImageBuffer& src) {
  return dst.width == src.width && dst.height == src.height && dst.IsUsable() && src.IsUsable();
}

// The chroma terms of one chroma row, expanded to every pixel of the row, so that the per-pixel
// loops below are element by element and can be vectorised.
template <class Range>
struct LChromaRow {
  void Fill(const uint8_t* u, const uint8_t* v, int width) {
    size_t pairs = size_t(width + 1) / 2;
    r.resize(2 * pairs), g.resize(2 * pairs), b.resize(2 * pairs);
    FillPairs(r.data(), g.data(), b.data(), u, v, pairs);
  }
  LROW_KERNEL static void FillPairs(int* __restrict r, int* __restrict g, int* __restrict b, const uint8_t* __restrict u,
                        const uint8_t* __restrict v, size_t pairs) {
    for (size_t i = 0; i < pairs; ++i) {
      int cu = u[i] - 128, cv = v[i] - 128;
      r[2 * i] = r[2 * i + 1] = Range::kRV * cv;
      g[2 * i] = g[2 * i + 1] = Range::kGV * cv + Range::kGU * cu;
      b[2 * i] = b[2 * i + 1] = Range::kBU * cu;
    }
  }
  std::vector<int> r, g, b;
};

template <class Target, class Range>
LROW_KERNEL void LConvertYUVPixels(uint8_t* __restrict out, const uint8_t* __restrict y, const int* __restrict cr,
                       const int* __restrict cg, const int* __restrict cb, int width) {
  for (int x = 0; x < width; ++x) {
    int luma = Range::kY * y[x] + Range::kOffset;
    Target::Store(out + x * Target::kBytes,
                  {LClip((luma + cr[x]) >> 10), LClip((luma + cg[x]) >> 10), LClip((luma + cb[x]) >> 10), 255});
  }
}

template <class Target, class Range>
void LConvertYUVRow(uint8_t* out, const uint8_t* y, const LChromaRow<Range>& c, int width) {
  LConvertYUVPixels<Target, Range>(out, y, c.r.data(), c.g.data(), c.b.data(), width);
}

// Two luma rows that share their chroma row, in one pass over the chroma terms.
template <class Target, class Range>
LROW_KERNEL void LConvertYUVPixelPairs(
    uint8_t* __restrict out0, uint8_t* __restrict out1, const uint8_t* __restrict y0, const uint8_t* __restrict y1,
    const int* __restrict cr, const int* __restrict cg, const int* __restrict cb, int width) {
  for (int x = 0; x < width; ++x) {
    int luma0 = Range::kY * y0[x] + Range::kOffset, luma1 = Range::kY * y1[x] + Range::kOffset;
    Target::Store(out0 + x * Target::kBytes,
                  {LClip((luma0 + cr[x]) >> 10), LClip((luma0 + cg[x]) >> 10), LClip((luma0 + cb[x]) >> 10), 255});
    Target::Store(out1 + x * Target::kBytes,
                  {LClip((luma1 + cr[x]) >> 10), LClip((luma1 + cg[x]) >> 10), LClip((luma1 + cb[x]) >> 10), 255});
  }
}

template <class Target, class Range>
void LConvertYUV420PTo(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Target::kFormat || src.format != Range::kSource || !LSameSizeAndUsable(dst, src)) return;
  const uint8_t* y = src.TopRow();
  const uint8_t* u = src.Plane(1);
  const uint8_t* v = src.Plane(2);
  uint8_t* out = dst.TopRow();
  LChromaRow<Range> chroma;
  // Each chroma row serves two luma rows; a last odd row is converted alone.
  for (int row = 0; row < src.height; row += 2) {
    chroma.Fill(u, v, src.width);
    if (row + 1 < src.height)
      LConvertYUVPixelPairs<Target, Range>(out, out + dst.RowStep(), y, y + src.RowStep(), chroma.r.data(),
                                           chroma.g.data(), chroma.b.data(), src.width);
    else
      LConvertYUVRow<Target>(out, y, chroma, src.width);
    y += 2 * src.RowStep();
    out += 2 * dst.RowStep();
    u += src.strideU;
    v += src.strideV;
  }
}

template <class Target>
void LConvertYUYV422To(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Target::kFormat || src.format != PF_YUYV422 || !LSameSizeAndUsable(dst, src)) return;
  int pairs = (src.width + 1) / 2;
  std::vector<uint8_t> y(2 * size_t(pairs)), u(static_cast<size_t>(pairs)), v(static_cast<size_t>(pairs));
  LChromaRow<LConvertYUVBaseCCIR> chroma;
  const uint8_t* in = src.TopRow();
  uint8_t* out = dst.TopRow();
  for (int row = 0; row < src.height; ++row, in += src.RowStep(), out += dst.RowStep()) {
    // Split the row into luma and chroma, then convert it as a planar row; a last odd pixel
    // uses Y0 of its group.
    for (int i = 0; i < pairs; ++i) {
      y[2 * i] = in[4 * i], u[i] = in[4 * i + 1], y[2 * i + 1] = in[4 * i + 2], v[i] = in[4 * i + 3];
    }
    chroma.Fill(u.data(), v.data(), src.width);
    LConvertYUVRow<Target>(out, y.data(), chroma, src.width);
  }
}
