#pragma once
// YUV to RGB: planar 4:2:0 (studio or full range) and packed YUYV 4:2:2 (studio range) into the
// packed RGB formats, with the BT.601 matrix in 10-bit fixed point. Each 2x2 block (or pixel pair)
// shares one chroma sample; the chroma terms are computed once for it.

#include "foundation/LImageBuffer.h"
#include "image/LCropTable.h"
#include "image/LPixelTraits.h"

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

// One or two luma rows (lower may be null) with their chroma row into one or two output rows.
template <class Target, class Range>
void LConvertYUVRows(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                     const uint8_t* v, int width) {
  constexpr int n = Target::kBytes;
  int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    LChromaTerms<Range> c(u[i], v[i]);
    LStoreYUV<Target>(out0 + 2 * i * n, y0[2 * i], c);
    LStoreYUV<Target>(out0 + (2 * i + 1) * n, y0[2 * i + 1], c);
    if (y1) {
      LStoreYUV<Target>(out1 + 2 * i * n, y1[2 * i], c);
      LStoreYUV<Target>(out1 + (2 * i + 1) * n, y1[2 * i + 1], c);
    }
  }
  if (width & 1) {  // the last odd column uses the chroma of its pair
    LChromaTerms<Range> c(u[pairs], v[pairs]);
    LStoreYUV<Target>(out0 + (width - 1) * n, y0[width - 1], c);
    if (y1) LStoreYUV<Target>(out1 + (width - 1) * n, y1[width - 1], c);
  }
}

template <class Target, class Range>
void LConvertYUV420PTo(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Target::kFormat || src.format != Range::kSource || !LSameSizeAndUsable(dst, src)) return;
  InitCropTable();
  const uint8_t* y = src.TopRow();
  const uint8_t* u = src.Plane(1);
  const uint8_t* v = src.Plane(2);
  uint8_t* out = dst.TopRow();
  for (int row = 0; row < src.height; row += 2) {
    bool pair = row + 1 < src.height;  // a last odd row is converted alone
    LConvertYUVRows<Target, Range>(out, pair ? out + dst.RowStep() : nullptr, y, pair ? y + src.RowStep() : nullptr,
                                   u, v, src.width);
    y += 2 * src.RowStep();
    out += 2 * dst.RowStep();
    u += src.strideU;
    v += src.strideV;
  }
}

template <class Target>
void LConvertYUYV422To(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Target::kFormat || src.format != PF_YUYV422 || !LSameSizeAndUsable(dst, src)) return;
  InitCropTable();
  constexpr int n = Target::kBytes;
  const uint8_t* in = src.TopRow();
  uint8_t* out = dst.TopRow();
  for (int row = 0; row < src.height; ++row, in += src.RowStep(), out += dst.RowStep()) {
    for (int x = 0; x < src.width; x += 2) {
      const uint8_t* group = in + 2 * x;
      LChromaTerms<LConvertYUVBaseCCIR> c(group[1], group[3]);
      LStoreYUV<Target>(out + x * n, group[0], c);
      if (x + 1 < src.width) LStoreYUV<Target>(out + (x + 1) * n, group[2], c);
    }
  }
}
