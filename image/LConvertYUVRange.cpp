/*
 * Maps each sample of the three 4:2:0 planes between studio and full range, one lambda for luma
 * and one for chroma. Checking the formats, sizes and storage first means a refused pair writes
 * nothing.
 */
#include "image/LConvertYUVRange.h"

#include <algorithm>

#include "image/LClip.h"

namespace {

template <class Map>
void MapPlane(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep, int width, int rows, Map map) {
  for (int row = 0; row < rows; ++row, dst += dstStep, src += srcStep)
    for (int x = 0; x < width; ++x) dst[x] = map(src[x]);
}

template <class LumaMap, class ChromaMap>
void ConvertRange(LImageBuffer& dst, const LImageBuffer& src, pixelformat_t from, pixelformat_t to, LumaMap luma,
                  ChromaMap chroma) {
  if (src.format != from || dst.format != to || dst.width != src.width || dst.height != src.height ||
      !dst.IsUsable() || !src.IsUsable())
    return;
  // The chroma planes cover odd edges by rounding up: a 5x3 picture has 3x2 chroma samples.
  int chromaWidth = (src.width + 1) / 2, chromaRows = (src.height + 1) / 2;
  MapPlane(dst.TopRow(), dst.RowStep(), src.TopRow(), src.RowStep(), src.width, src.height, luma);
  MapPlane(dst.Plane(1), dst.strideU, src.Plane(1), src.strideU, chromaWidth, chromaRows, chroma);
  MapPlane(dst.Plane(2), dst.strideV, src.Plane(2), src.strideV, chromaWidth, chromaRows, chroma);
}

}  // namespace

void LConvertYUVJ420PToYUV420P(LImageBuffer& dst, const LImageBuffer& src) {
  // Studio luma runs 16 to 235: full 0 gives 16896 >> 10 = 16, and 255 gives 241041 >> 10 = 235.
  // Chroma 0 gives 15 before max lifts it to 16, and 255 gives 240.
  ConvertRange(
      dst, src, PF_YUVJ420P, PF_YUV420P, [](uint8_t y) { return uint8_t((879 * y + 16896) >> 10); },
      [](uint8_t c) { return uint8_t(std::max(16, (903 * c + 16000) >> 10)); });
}

void LConvertYUV420PToYUVJ420P(LImageBuffer& dst, const LImageBuffer& src) {
  // Studio luma 16 gives 512 >> 10 = 0, and 235 gives 261560 >> 10 = 255. Samples outside 16-235
  // fall outside 0-255 and LClip holds them there; for example, 0 gives -19 before clipping.
  ConvertRange(
      dst, src, PF_YUV420P, PF_YUVJ420P, [](uint8_t y) { return LClip((1192 * y - 18560) >> 10); },
      [](uint8_t c) { return LClip((1161 * c - 17024) >> 10); });
}
