#pragma once
// YUV to RGB: planar 4:2:0 (studio or full range) and packed YUYV 4:2:2 (studio range) into the
// packed RGB formats, with the BT.601 matrix in 10-bit fixed point. Each 2x2 block (or pixel pair)
// shares one chroma sample; the chroma terms are computed once for it.

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/LImageBuffer.h"
#include "foundation/LVectorPath.h"
#include "image/LClip.h"
#include "image/LPixelTraits.h"
#include "image/LConvertRGB.h"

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

// The SSE2 kernel below takes eight pixels at a time: each channel is two 16-bit dot products per
// 32-bit lane (pmaddwd), so the sums are exact, and the saturating packs clamp to 0...255, so the
// results are those of the formulas above. It returns how many pixels it converted.
#if defined(__SSE2__)
constexpr int LPair16(int low, int high) { return int(uint32_t(uint16_t(low)) | uint32_t(uint16_t(high)) << 16); }

template <class Range>
int LConvertYUVToBGRAWide(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width) {
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1), c128 = _mm_set1_epi16(128);
  const __m128i alpha = _mm_set1_epi8(-1), offset = _mm_set1_epi32(Range::kOffset);
  const __m128i kR = _mm_set1_epi32(LPair16(Range::kY, Range::kRV));      // (Y, V)
  const __m128i kG = _mm_set1_epi32(LPair16(Range::kY, Range::kGV));      // (Y, V)
  const __m128i kGU = _mm_set1_epi32(LPair16(Range::kGU, Range::kOffset));  // (U, 1)
  const __m128i kB = _mm_set1_epi32(LPair16(Range::kY, Range::kBU));      // (Y, U)
  auto chroma = [&](const uint8_t* c) {  // four samples, each doubled, minus 128
    uint32_t four;
    std::memcpy(&four, c, 4);
    __m128i bytes = _mm_cvtsi32_si128(int(four));
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi8(bytes, bytes), zero), c128);
  };
  auto toBytes = [&](__m128i low, __m128i high) {
    return _mm_packus_epi16(_mm_packs_epi32(_mm_srai_epi32(low, 10), _mm_srai_epi32(high, 10)), zero);
  };
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    uint64_t eight;
    std::memcpy(&eight, y + x, 8);
    __m128i Y = _mm_unpacklo_epi8(_mm_cvtsi64_si128(int64_t(eight)), zero);
    __m128i U = chroma(u + x / 2), V = chroma(v + x / 2);
    __m128i yvLow = _mm_unpacklo_epi16(Y, V), yvHigh = _mm_unpackhi_epi16(Y, V);
    __m128i yuLow = _mm_unpacklo_epi16(Y, U), yuHigh = _mm_unpackhi_epi16(Y, U);
    __m128i u1Low = _mm_unpacklo_epi16(U, ones), u1High = _mm_unpackhi_epi16(U, ones);
    __m128i R = toBytes(_mm_add_epi32(_mm_madd_epi16(yvLow, kR), offset), _mm_add_epi32(_mm_madd_epi16(yvHigh, kR), offset));
    __m128i G = toBytes(_mm_add_epi32(_mm_madd_epi16(yvLow, kG), _mm_madd_epi16(u1Low, kGU)),
                        _mm_add_epi32(_mm_madd_epi16(yvHigh, kG), _mm_madd_epi16(u1High, kGU)));
    __m128i B = toBytes(_mm_add_epi32(_mm_madd_epi16(yuLow, kB), offset), _mm_add_epi32(_mm_madd_epi16(yuHigh, kB), offset));
    __m128i bg = _mm_unpacklo_epi8(B, G), ra = _mm_unpacklo_epi8(R, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16), _mm_unpackhi_epi16(bg, ra));
  }
  return x;
}
#else
template <class Range>
int LConvertYUVToBGRAWide(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int) {
  return 0;
}
#endif

#if defined(__x86_64__)
// Two vectors of 32-bit sums, each shifted down by the 10 bits of the fixed point, as sixteen
// saturated 16-bit values in the order of the unpacked pixels.
__attribute__((target("avx2"), always_inline)) inline __m256i LShiftedTerms16(__m256i low, __m256i high) {
  return _mm256_packs_epi32(_mm256_srai_epi32(low, 10), _mm256_srai_epi32(high, 10));
}

// The same sixteen pixels at a time with AVX2, for processors that have it (chosen at run time),
// stored straight into the target through the packed RGB stores (LConvertRGBAVX2.h). kRows luma
// rows (one, or the two of a 4:2:0 chroma row) share the chroma samples, loaded and widened once.
template <class Target, class Range, int kRows>
__attribute__((target("avx2"))) int LConvertYUVRowsWideAVX2(uint8_t* const* out, const uint8_t* const* y,
                                                              const uint8_t* u, const uint8_t* v, int width) {
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1), c128 = _mm256_set1_epi16(128);
  // B8G8R8 stores spill four bytes past the sixteen pixels: keep two pixels of room.
  const int room = lrgbavx2::kRoom<Target>;
  const __m256i kY1 = _mm256_set1_epi32(LPair16(Range::kY, Range::kOffset));  // (Y, 1)
  const __m256i kRV0 = _mm256_set1_epi32(LPair16(Range::kRV, 0));              // (V, U)
  const __m256i kGVU = _mm256_set1_epi32(LPair16(Range::kGV, Range::kGU));     // (V, U)
  const __m256i kBU0 = _mm256_set1_epi32(LPair16(0, Range::kBU));              // (V, U)
  const __m256i kGU = _mm256_set1_epi32(LPair16(Range::kGU, Range::kOffset));
  int x = 0;
  for (; x + 16 + room <= width; x += 16) {
    uint64_t eightU, eightV;
    std::memcpy(&eightU, u + x / 2, 8);
    std::memcpy(&eightV, v + x / 2, 8);
    __m128i bytesU = _mm_cvtsi64_si128(int64_t(eightU)), bytesV = _mm_cvtsi64_si128(int64_t(eightV));
    const __m256i U = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(bytesU, bytesU)), c128);
    const __m256i V = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(bytesV, bytesV)), c128);
    // Within each 128-bit half: "low" holds pixels 0-3 (8-11), "high" pixels 4-7 (12-15).
    const __m256i u1Low = _mm256_unpacklo_epi16(U, ones), u1High = _mm256_unpackhi_epi16(U, ones);
    const __m256i guLow = _mm256_madd_epi16(u1Low, kGU), guHigh = _mm256_madd_epi16(u1High, kGU);
    // Full range has kY = 1024: (1024·y + c) >> 10 = y + (c >> 10), so each channel is the luma
    // plus a chroma term in 16 bits, computed once for the rows. (Studio range's 1192·y does not
    // split as cheaply: its rows keep the 32-bit multiply-adds.)
    __m256i chromaR = zero, chromaG = zero, chromaB = zero;
    __m256i rvLow = zero, rvHigh = zero, gvuLow = zero, gvuHigh = zero, buLow = zero, buHigh = zero;
    if constexpr (Range::kY != 1024) {
      const __m256i vuLow = _mm256_unpacklo_epi16(V, U), vuHigh = _mm256_unpackhi_epi16(V, U);
      rvLow = _mm256_madd_epi16(vuLow, kRV0), rvHigh = _mm256_madd_epi16(vuHigh, kRV0);
      gvuLow = _mm256_madd_epi16(vuLow, kGVU), gvuHigh = _mm256_madd_epi16(vuHigh, kGVU);
      buLow = _mm256_madd_epi16(vuLow, kBU0), buHigh = _mm256_madd_epi16(vuHigh, kBU0);
    } else {
      const __m256i kRV1 = _mm256_set1_epi32(LPair16(Range::kRV, Range::kOffset));
      const __m256i kBU1 = _mm256_set1_epi32(LPair16(Range::kBU, Range::kOffset));
      const __m256i kGV = _mm256_set1_epi32(LPair16(Range::kGV, 0));
      chromaR = LShiftedTerms16(_mm256_madd_epi16(_mm256_unpacklo_epi16(V, ones), kRV1),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(V, ones), kRV1));
      chromaB = LShiftedTerms16(_mm256_madd_epi16(u1Low, kBU1), _mm256_madd_epi16(u1High, kBU1));
      chromaG = LShiftedTerms16(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(V, zero), kGV), guLow),
                                _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(V, zero), kGV), guHigh));
    }
    for (int row = 0; row < kRows; ++row) {
      __m256i Y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y[row] + x)));
      __m256i R, G, B;
      if constexpr (Range::kY == 1024) {
        R = _mm256_packus_epi16(_mm256_add_epi16(Y, chromaR), zero);
        G = _mm256_packus_epi16(_mm256_add_epi16(Y, chromaG), zero);
        B = _mm256_packus_epi16(_mm256_add_epi16(Y, chromaB), zero);
      } else {
        // kY·y + kOffset once for the three channels, then each channel's chroma products.
        __m256i lumaLow = _mm256_madd_epi16(_mm256_unpacklo_epi16(Y, ones), kY1);
        __m256i lumaHigh = _mm256_madd_epi16(_mm256_unpackhi_epi16(Y, ones), kY1);
        R = _mm256_packus_epi16(LShiftedTerms16(_mm256_add_epi32(lumaLow, rvLow), _mm256_add_epi32(lumaHigh, rvHigh)), zero);
        G = _mm256_packus_epi16(LShiftedTerms16(_mm256_add_epi32(lumaLow, gvuLow), _mm256_add_epi32(lumaHigh, gvuHigh)), zero);
        B = _mm256_packus_epi16(LShiftedTerms16(_mm256_add_epi32(lumaLow, buLow), _mm256_add_epi32(lumaHigh, buHigh)), zero);
      }
      // Within each half the first eight bytes are that half's pixels (0-7 and 8-15).
      if constexpr (Target::kBytes == 2) {  // sixteen words at once; the alpha is 255
        uint8_t* at = out[row] + x * 2;
        lrgbavx2::Store32(at, lrgbavx2::Word16<Target>(_mm256_unpacklo_epi8(R, zero), _mm256_unpacklo_epi8(G, zero),
                                                       _mm256_unpacklo_epi8(B, zero), _mm256_set1_epi16(int16_t(0x8000)),
                                                       lrgbavx2::Load32(at)));
        continue;
      }
      // B8G8R8A8 words of pixels 0-7 and 8-15.
      __m256i bg = _mm256_unpacklo_epi8(B, G), ra = _mm256_unpacklo_epi8(R, _mm256_set1_epi8(-1));
      __m256i first = _mm256_unpacklo_epi16(bg, ra), second = _mm256_unpackhi_epi16(bg, ra);
      if constexpr (Target::kFormat == PF_B8G8R8A8) {  // four pixels a store, in place: no lane shuffles
        auto* at = reinterpret_cast<__m128i*>(out[row] + x * 4);
        _mm_storeu_si128(at, _mm256_castsi256_si128(first));
        _mm_storeu_si128(at + 1, _mm256_castsi256_si128(second));
        _mm_storeu_si128(at + 2, _mm256_extracti128_si256(first, 1));
        _mm_storeu_si128(at + 3, _mm256_extracti128_si256(second, 1));
        continue;
      }
      lrgbavx2::StoreBGRA<Target>(out[row] + x * Target::kBytes, _mm256_permute2x128_si256(first, second, 0x20));
      lrgbavx2::StoreBGRA<Target>(out[row] + (x + 8) * Target::kBytes, _mm256_permute2x128_si256(first, second, 0x31));
    }
  }
  return x;
}

#endif

// One luma row with its chroma samples (one per two pixels) into B8G8R8A8 pixels.
template <class Range>
void LConvertYUVRowToBGRA(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width) {
  int x = LUseSSE2() ? LConvertYUVToBGRAWide<Range>(out, y, u, v, width) : 0;
  for (; x < width; ++x) LStoreYUV<LPFB8G8R8A8>(out + 4 * x, y[x], LChromaTerms<Range>(u[x / 2], v[x / 2]));
}

// One row into the target format (or two rows of one chroma row). With AVX2 the pixels go
// straight into the target; otherwise other targets are packed from a B8G8R8A8 row, which gives
// the same values.
template <class Target, class Range>
class LYUVRowConverter {
 public:
  explicit LYUVRowConverter(int width) : between(size_t(width) * 4) {}
  void operator()(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width) {
    int x = 0;
#if defined(__x86_64__)
    if (LUseAVX2()) x = LConvertYUVRowsWideAVX2<Target, Range, 1>(&out, &y, u, v, width);
#endif
    Rest(out, y, u, v, width, x);
  }
  void operator()(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                  const uint8_t* v, int width) {
    int x = 0;
#if defined(__x86_64__)
    if (LUseAVX2()) {
      uint8_t* const out[2] = {out0, out1};
      const uint8_t* const y[2] = {y0, y1};
      x = LConvertYUVRowsWideAVX2<Target, Range, 2>(out, y, u, v, width);
    }
#endif
    Rest(out0, y0, u, v, width, x);
    Rest(out1, y1, u, v, width, x);
  }

 private:
  // The pixels from x on.
  void Rest(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int x) {
    if (x == width) return;
    int rest = width - x;
    if constexpr (Target::kFormat == PF_B8G8R8A8) {
      LConvertYUVRowToBGRA<Range>(out + 4 * x, y + x, u + x / 2, v + x / 2, rest);
    } else {
      LConvertYUVRowToBGRA<Range>(between.data(), y + x, u + x / 2, v + x / 2, rest);
      ConvertPixels<Target, LPFB8G8R8A8>(out + x * Target::kBytes, between.data(), rest);
    }
  }

  std::vector<uint8_t> between;
};

template <class Target, class Range>
void LConvertYUV420PTo(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Target::kFormat || src.format != Range::kSource || !LSameSizeAndUsable(dst, src)) return;
  const uint8_t* y = src.TopRow();
  const uint8_t* u = src.Plane(1);
  const uint8_t* v = src.Plane(2);
  uint8_t* out = dst.TopRow();
  LYUVRowConverter<Target, Range> convert(src.width);
  int row = 0;
  // Each chroma row serves two luma rows, converted together.
  for (; row + 2 <= src.height; row += 2, y += 2 * src.RowStep(), out += 2 * dst.RowStep()) {
    convert(out, out + dst.RowStep(), y, y + src.RowStep(), u, v, src.width);
    u += src.strideU;
    v += src.strideV;
  }
  if (row < src.height) convert(out, y, u, v, src.width);
}

template <class Target>
void LConvertYUYV422To(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Target::kFormat || src.format != PF_YUYV422 || !LSameSizeAndUsable(dst, src)) return;
  int pairs = (src.width + 1) / 2;
  std::vector<uint8_t> y(2 * size_t(pairs)), u(static_cast<size_t>(pairs)), v(static_cast<size_t>(pairs));
  LYUVRowConverter<Target, LConvertYUVBaseCCIR> convert(src.width);
  const uint8_t* in = src.TopRow();
  uint8_t* out = dst.TopRow();
  for (int row = 0; row < src.height; ++row, in += src.RowStep(), out += dst.RowStep()) {
    // Split the row into luma and chroma, then convert it as a planar row; a last odd pixel
    // uses Y0 of its group.
    for (int i = 0; i < pairs; ++i) {
      y[2 * i] = in[4 * i], u[i] = in[4 * i + 1], y[2 * i + 1] = in[4 * i + 2], v[i] = in[4 * i + 3];
    }
    convert(out, y.data(), u.data(), v.data(), src.width);
  }
}
