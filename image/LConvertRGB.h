#pragma once
// Between the packed RGB formats, row by row (or as one run where the rows touch) with a per-pixel
// kernel for each (destination, source) pair: the portable kernels below, and where the processor
// has AVX2 (LVectorPath.h) one loop for every pair that takes eight pixels at a time into B8G8R8A8
// words and out of them (LConvertRGBAVX2.h), with the same values; with AVX-512, the byte swaps
// between B8G8R8A8 and R8G8B8A8 take sixteen at a time (LConvertRGBAVX512.h).

#include <climits>
#include <cstddef>
#include <cstring>

#include "foundation/LImageBuffer.h"
#include "foundation/LVectorPath.h"
#include "image/LConvertRGBAVX2.h"
#include "image/LConvertRGBAVX512.h"
#include "image/LPixelTraits.h"

template <class Dst, class Src>
void ConvertPixelsPortable(uint8_t* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; ++i) Dst::Store(dst + i * Dst::kBytes, Src::Load(src + i * Src::kBytes));
}

// Kernels for the common pairs, written on whole words so that they vectorise.
template <>
inline void ConvertPixelsPortable<LPFR8G8B8A8, LPFB8G8R8A8>(uint8_t* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t v = LLoad32(src + 4 * i);
    LStore32(dst + 4 * i, (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16);
  }
}

template <>
inline void ConvertPixelsPortable<LPFB8G8R8A8, LPFR8G8B8A8>(uint8_t* dst, const uint8_t* src, int count) {
  ConvertPixelsPortable<LPFR8G8B8A8, LPFB8G8R8A8>(dst, src, count);
}

template <>
inline void ConvertPixelsPortable<LPFB8G8R8A8, LPFB5G6R5>(uint8_t* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t w = LLoad16(src + 2 * i);
    uint32_t r = w >> 11 & 31, g = w >> 5 & 63, b = w & 31;
    LStore32(dst + 4 * i, (b << 3 | b >> 2) | (g << 2 | g >> 4) << 8 | (r << 3 | r >> 2) << 16 | 0xFF000000u);
  }
}

template <>
inline void ConvertPixelsPortable<LPFB8G8R8A8, LPFB8G8R8>(uint8_t* dst, const uint8_t* src, int count) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {  // four pixels from three words
    uint32_t a = LLoad32(src + 3 * i), b = LLoad32(src + 3 * i + 4), c = LLoad32(src + 3 * i + 8);
    LStore32(dst + 4 * i, a | 0xFF000000u);
    LStore32(dst + 4 * i + 4, (a >> 24 | b << 8) | 0xFF000000u);
    LStore32(dst + 4 * i + 8, (b >> 16 | c << 16) | 0xFF000000u);
    LStore32(dst + 4 * i + 12, c >> 8 | 0xFF000000u);
  }
  for (; i < count; ++i) LPFB8G8R8A8::Store(dst + 4 * i, LPFB8G8R8::Load(src + 3 * i));
}

// B5G5R5X1 to B5G5R5A1 keeps the words as they are.
template <>
inline void ConvertPixelsPortable<LPFB5G5R5A1, LPFB5G5R5X1>(uint8_t* dst, const uint8_t* src, int count) {
  std::memcpy(dst, src, size_t(count) * 2);
}

template <class Dst, class Src>
void ConvertPixels(uint8_t* dst, const uint8_t* src, int count) {
  int done = 0;
  // B5G5R5X1 to B5G5R5A1 copies words, which the portable kernel does at memory speed.
  if constexpr (kLSwapsRB<Dst, Src>)
    if (LUseAVX512()) done = LConvertPixelsAVX512<Dst, Src>(dst, src, count);
  if constexpr (!(Dst::kFormat == PF_B5G5R5A1 && Src::kFormat == PF_B5G5R5X1))
    if (LUseAVX2())
      done += LConvertPixelsAVX2<Dst, Src>(dst + done * Dst::kBytes, src + done * Src::kBytes, count - done);
  ConvertPixelsPortable<Dst, Src>(dst + done * Dst::kBytes, src + done * Src::kBytes, count - done);
}

template <class Dst, class Src>
void LConvertPixelFormatRGB(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Dst::kFormat || src.format != Src::kFormat || dst.width != src.width ||
      dst.height != src.height || !dst.IsUsable() || !src.IsUsable())
    return;
  const uint8_t* in = src.TopRow();
  uint8_t* out = dst.TopRow();
  // Rows that follow one another without padding, top-down on both sides, are one run: the
  // vector loops then start once, not once a row (at memory speed, that start is what shows).
  int64_t pixels = int64_t(src.width) * src.height;
  if (src.RowStep() == ptrdiff_t(src.width) * Src::kBytes && dst.RowStep() == ptrdiff_t(dst.width) * Dst::kBytes &&
      pixels <= INT32_MAX) {
    ConvertPixels<Dst, Src>(out, in, int(pixels));
    return;
  }
  for (int row = 0; row < src.height; ++row, in += src.RowStep(), out += dst.RowStep())
    ConvertPixels<Dst, Src>(out, in, src.width);
}

// B8G8R8 to B8G8R8A8 with opaque alpha.
inline void LConvertPixelFormatRGBtoRGBA(LImageBuffer& dst, const LImageBuffer& src) {
  LConvertPixelFormatRGB<LPFB8G8R8A8, LPFB8G8R8>(dst, src);
}
