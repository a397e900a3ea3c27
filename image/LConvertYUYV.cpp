#include "image/LConvertYUYV.h"

#include <cstring>

namespace {

// One output row: pairs of luma samples with one chroma pair each. With an odd width the last
// pair has one luma sample; it is repeated rather than read from beyond the row.
void PackRow(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width) {
  int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    out[4 * i + 0] = y[2 * i];
    out[4 * i + 1] = u[i];
    out[4 * i + 2] = y[2 * i + 1];
    out[4 * i + 3] = v[i];
  }
  if (width & 1) {
    uint8_t* last = out + 4 * pairs;
    last[0] = last[2] = y[width - 1];
    last[1] = u[pairs];
    last[3] = v[pairs];
  }
}

void UnpackRow(uint8_t* y, uint8_t* u, uint8_t* v, const uint8_t* in, int width) {
  int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    y[2 * i] = in[4 * i];
    y[2 * i + 1] = in[4 * i + 2];
  }
  if (width & 1) y[width - 1] = in[4 * pairs];
  if (!u) return;
  int chroma = (width + 1) / 2;
  for (int i = 0; i < chroma; ++i) {
    u[i] = in[4 * i + 1];
    v[i] = in[4 * i + 3];
  }
}

bool SameSize(const LImageBuffer& a, const LImageBuffer& b) { return a.width == b.width && a.height == b.height; }

}  // namespace

void LConvertYUV420PToYUYV422(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.format != PF_YUYV422 || !src.IsPlanar() || !SameSize(dst, src) || !dst.IsUsable() || !src.IsUsable()) return;
  uint8_t* out = dst.TopRow();
  const uint8_t* y = src.TopRow();
  const uint8_t* u = src.Plane(1);
  const uint8_t* v = src.Plane(2);
  for (int row = 0; row < src.height; ++row) {
    PackRow(out, y, u, v, src.width);
    out += dst.RowStep();
    y += src.RowStep();
    if (row & 1) {  // the next pair of rows takes the next chroma row
      u += src.strideU;
      v += src.strideV;
    }
  }
}

void LConvertYUYV422ToYUV420P(LImageBuffer& dst, const LImageBuffer& src) {
  if (src.format != PF_YUYV422 || dst.format != PF_YUV420P || !SameSize(dst, src) || !dst.IsUsable() ||
      !src.IsUsable())
    return;
  const uint8_t* in = src.TopRow();
  uint8_t* y = dst.TopRow();
  uint8_t* u = dst.Plane(1);
  uint8_t* v = dst.Plane(2);
  for (int row = 0; row < src.height; ++row) {
    bool upper = (row & 1) == 0;
    UnpackRow(y, upper ? u : nullptr, v, in, src.width);
    in += src.RowStep();
    y += dst.RowStep();
    if (!upper) {
      u += dst.strideU;
      v += dst.strideV;
    }
  }
}
