#pragma once
// Between the packed RGB formats, row by row with a per-pixel kernel for each (destination,
// source) pair.

#include <cstring>

#include "foundation/LImageBuffer.h"
#include "image/LPixelTraits.h"

template <class Dst, class Src>
void ConvertPixels(uint8_t* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; ++i) Dst::Store(dst + i * Dst::kBytes, Src::Load(src + i * Src::kBytes));
}

// B5G5R5X1 to B5G5R5A1 keeps the words as they are.
template <>
inline void ConvertPixels<LPFB5G5R5A1, LPFB5G5R5X1>(uint8_t* dst, const uint8_t* src, int count) {
  std::memcpy(dst, src, size_t(count) * 2);
}

template <class Dst, class Src>
void LConvertPixelFormatRGB(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != Dst::kFormat || src.format != Src::kFormat || dst.width != src.width ||
      dst.height != src.height || !dst.IsUsable() || !src.IsUsable())
    return;
  const uint8_t* in = src.TopRow();
  uint8_t* out = dst.TopRow();
  for (int row = 0; row < src.height; ++row, in += src.RowStep(), out += dst.RowStep())
    ConvertPixels<Dst, Src>(out, in, src.width);
}

// B8G8R8 to B8G8R8A8 with opaque alpha.
inline void LConvertPixelFormatRGBtoRGBA(LImageBuffer& dst, const LImageBuffer& src) {
  LConvertPixelFormatRGB<LPFB8G8R8A8, LPFB8G8R8>(dst, src);
}
