/*
 * Reference colour conversions that test converters must match byte for byte. The Read functions
 * copy an LImageBuffer into a Picture of plain vectors, in visual row order. The To functions
 * convert one Picture into another, and the range functions rescale Y, U and V in place on a copy.
 * All the arithmetic is fixed point with 10 fractional bits, rounded by a constant added before
 * each shift.
 */
#pragma once
// The colour conversions written out pixel by pixel from their formulas, with none of the
// converters' blocking, SIMD or edge handling: what every converter must give exactly.
// Pictures are handled as visual rows (top row first), whatever their bottomUp flag.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/LImageBuffer.h"

namespace reference {

// Saturates the fixed-point results to 0…255 so that an overshoot is clamped rather than wrapped
// by the uint8_t casts.
inline int Clip(int value) { return std::min(255, std::max(0, value)); }

// One picture as plain planes of visual rows: BGRA bytes, or Y, U and V samples.
struct Picture {
  Picture() = default;
  Picture(int w, int h) : width(w), height(h) {}
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;       // 4 bytes a pixel
  std::vector<uint8_t> y, u, v;    // planar: (width+1)/2 × (height+1)/2 chroma
  std::vector<uint8_t> yuyv;       // packed 4:2:2: whole pairs per row
};

// ptrdiff_t keeps row × RowStep signed, so a negative step gives a valid pointer.
inline const uint8_t* VisualRow(const LImageBuffer& buffer, int row) { return buffer.TopRow() + ptrdiff_t(row) * buffer.RowStep(); }

inline Picture ReadBGRA(const LImageBuffer& buffer) {
  Picture p{buffer.width, buffer.height};
  for (int row = 0; row < p.height; ++row) {
    const uint8_t* at = VisualRow(buffer, row);
    p.bgra.insert(p.bgra.end(), at, at + size_t(p.width) * 4);
  }
  return p;
}

inline Picture ReadPlanar(const LImageBuffer& buffer) {
  Picture p{buffer.width, buffer.height};
  int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  // Luma rows go through VisualRow, but chroma rows are taken from the start of planes 1 and 2 at
  // strideU and strideV.
  for (int row = 0; row < p.height; ++row) p.y.insert(p.y.end(), VisualRow(buffer, row), VisualRow(buffer, row) + p.width);
  for (int row = 0; row < ch; ++row) {
    const uint8_t* u = buffer.Plane(1) + size_t(row) * buffer.strideU;
    const uint8_t* v = buffer.Plane(2) + size_t(row) * buffer.strideV;
    p.u.insert(p.u.end(), u, u + cw);
    p.v.insert(p.v.end(), v, v + cw);
  }
  return p;
}

inline Picture ReadYUYV(const LImageBuffer& buffer) {
  Picture p{buffer.width, buffer.height};
  // Each row copies RowBytes, which is whole Y-U-Y-V groups, so an odd width includes the padding
  // luma of the last group.
  size_t rowBytes = size_t(buffer.RowBytes());
  for (int row = 0; row < p.height; ++row) p.yuyv.insert(p.yuyv.end(), VisualRow(buffer, row), VisualRow(buffer, row) + rowBytes);
  return p;
}

struct RGBToYUVCoefficients {
  // yk is the luma offset and the rounding constant already scaled by 1024.
  int yr, yg, yb, yk;
  int ur, ug, ub, vr, vg, vb;
};
// For example, white gives (879 × 255 + 16896) >> 10 = 235, and black gives 16896 >> 10 = 16.
constexpr RGBToYUVCoefficients kStudioIn = {263, 516, 100, 16896, -152, -298, 450, 450, -377, -73};
// The luma weights sum to 1024, so white gives (1024 × 255 + 512) >> 10 = 255 and black gives 0.
constexpr RGBToYUVCoefficients kFullIn = {306, 601, 117, 512, -173, -339, 512, 512, -429, -83};

inline int LumaOf(const uint8_t* bgra, const RGBToYUVCoefficients& c) {
  return (c.yr * bgra[2] + c.yg * bgra[1] + c.yb * bgra[0] + c.yk) >> 10;
}

// U and V from the sums over count pixels (4, 2 or 1): the rounding constant and shift go with it.
inline void ChromaOf(const std::vector<const uint8_t*>& pixels, const RGBToYUVCoefficients& c, uint8_t& u, uint8_t& v) {
  int r = 0, g = 0, b = 0;
  for (const uint8_t* p : pixels) b += p[0], g += p[1], r += p[2];
  // The shift also divides by the pixel count: 4 pixels use >> 12, 2 use >> 11, and 1 uses >> 10.
  // The constant k is just under half of the divisor (2047, 1023 or 511). For grey, the U weights
  // sum to 0, so U = 128.
  int shift = pixels.size() == 4 ? 12 : pixels.size() == 2 ? 11 : 10;
  int k = (1 << (shift - 1)) - 1;
  u = uint8_t(((c.ur * r + c.ug * g + c.ub * b + k) >> shift) + 128);
  v = uint8_t(((c.vr * r + c.vg * g + c.vb * b + k) >> shift) + 128);
}

inline Picture BGRAToPlanar(const Picture& in, bool fullRange) {
  const RGBToYUVCoefficients& c = fullRange ? kFullIn : kStudioIn;
  Picture out{in.width, in.height};
  auto pixel = [&](int x, int row) { return &in.bgra[(size_t(row) * in.width + x) * 4]; };
  for (int row = 0; row < in.height; ++row)
    for (int x = 0; x < in.width; ++x) out.y.push_back(uint8_t(LumaOf(pixel(x, row), c)));
  // Chroma blocks step by 2 and are cut at the right and bottom edges. On a 3×3 picture, the
  // corner block therefore holds 1 pixel and the edge blocks hold 2. The results are pushed
  // row-major at (width+1)/2 per row.
  for (int row = 0; row < in.height; row += 2)
    for (int x = 0; x < in.width; x += 2) {
      std::vector<const uint8_t*> block;
      for (int dy = 0; dy < 2 && row + dy < in.height; ++dy)
        for (int dx = 0; dx < 2 && x + dx < in.width; ++dx) block.push_back(pixel(x + dx, row + dy));
      uint8_t u, v;
      ChromaOf(block, c, u, v);
      out.u.push_back(u);
      out.v.push_back(v);
    }
  return out;
}

inline Picture BGRAToYUYV(const Picture& in) {
  Picture out{in.width, in.height};
  for (int row = 0; row < in.height; ++row)
    for (int x = 0; x < in.width; x += 2) {
      const uint8_t* first = &in.bgra[(size_t(row) * in.width + x) * 4];
      std::vector<const uint8_t*> pair{first};
      // With an odd width, the last pair holds one pixel, so pair.back() is the first pixel and
      // its luma is written twice.
      if (x + 1 < in.width) pair.push_back(first + 4);
      uint8_t u, v;
      // YUYV output always uses studio-range coefficients.
      ChromaOf(pair, kStudioIn, u, v);
      out.yuyv.push_back(uint8_t(LumaOf(first, kStudioIn)));
      out.yuyv.push_back(u);
      out.yuyv.push_back(uint8_t(LumaOf(pair.back(), kStudioIn)));
      out.yuyv.push_back(v);
    }
  return out;
}

// B, G, R, 255 of one sample with its chroma (U and V still 0…255).
inline void StoreBGRA(std::vector<uint8_t>& out, int y, int u, int v, bool fullRange) {
  u -= 128, v -= 128;
  int r, g, b;
  if (fullRange) {
    r = (1024 * y + 1436 * v + 512) >> 10;
    g = (1024 * y - 731 * v - 352 * u + 512) >> 10;
    b = (1024 * y + 1815 * u + 512) >> 10;
  } else {
    // 18560 is 1192 × 16 − 512: this subtracts the luma offset of 16 and adds rounding. So Y = 235
    // with neutral chroma gives 255, and Y = 16 gives 0.
    r = (1192 * y + 1634 * v - 18560) >> 10;
    g = (1192 * y - 832 * v - 401 * u - 18560) >> 10;
    b = (1192 * y + 2066 * u - 18560) >> 10;
  }
  out.insert(out.end(), {uint8_t(Clip(b)), uint8_t(Clip(g)), uint8_t(Clip(r)), 255});
}

inline Picture PlanarToBGRA(const Picture& in, bool fullRange) {
  Picture out{in.width, in.height};
  int cw = (in.width + 1) / 2;
  for (int row = 0; row < in.height; ++row)
    for (int x = 0; x < in.width; ++x) {
      // Each 2×2 block shares one chroma sample. On a 3×3 picture, pixel (2, 2) reads chroma index
      // 1 × 2 + 1 = 3.
      size_t chroma = size_t(row / 2) * cw + x / 2;
      StoreBGRA(out.bgra, in.y[size_t(row) * in.width + x], in.u[chroma], in.v[chroma], fullRange);
    }
  return out;
}

inline Picture YUYVToBGRA(const Picture& in) {
  Picture out{in.width, in.height};
  size_t rowBytes = size_t((in.width + 1) / 2) * 4;
  for (int row = 0; row < in.height; ++row)
    for (int x = 0; x < in.width; ++x) {
      const uint8_t* group = &in.yuyv[size_t(row) * rowBytes + size_t(x / 2) * 4];
      // Even x reads luma byte 0 of the group and odd x reads byte 2. U and V come from bytes 1
      // and 3, always decoded as studio range.
      StoreBGRA(out.bgra, group[(x & 1) * 2], group[1], group[3], false);
    }
  return out;
}

// Range conversions, sample by sample.
inline Picture FullToStudio(const Picture& in) {
  Picture out = in;
  // Luma 255 maps to 235 and 0 maps to 16.
  for (uint8_t& y : out.y) y = uint8_t((879 * y + 16896) >> 10);
  for (auto* plane : {&out.u, &out.v})
    for (uint8_t& c : *plane) c = uint8_t(std::max(16, (903 * c + 16000) >> 10));
  return out;
}

inline Picture StudioToFull(const Picture& in) {
  Picture out = in;
  for (uint8_t& y : out.y) y = uint8_t(Clip((1192 * y - 18560) >> 10));
  for (auto* plane : {&out.u, &out.v})
    for (uint8_t& c : *plane) c = uint8_t(Clip((1161 * c - 17024) >> 10));
  return out;
}

}  // namespace reference
