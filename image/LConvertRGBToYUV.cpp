/*
 * Packs B8G8R8A8 pixels into YUYV 4:2:2 in studio range, four bytes for each horizontal pair: Y of
 * the first pixel, U, Y of the second, then V. The chroma comes from the sums of the pair's two
 * pixels.
 */
#include "image/LConvertRGBToYUV.h"

void LConvertB8G8R8A8ToYUYV422(LImageBuffer& dst, const LImageBuffer& src) {
  using Range = LConvertRGBToYUV420PBase;
  if (src.format != PF_B8G8R8A8 || dst.format != PF_YUYV422 || dst.width != src.width || dst.height != src.height ||
      !dst.IsUsable() || !src.IsUsable())
    return;
  const uint8_t* in = src.TopRow();
  uint8_t* out = dst.TopRow();
  int pairs = src.width / 2;
  for (int row = 0; row < src.height; ++row, in += src.RowStep(), out += dst.RowStep()) {
    for (int i = 0; i < pairs; ++i) {
      const uint8_t *a = in + 8 * i, *b = a + 4;
      uint8_t* group = out + 4 * i;
      group[0] = LLumaOf<Range>(a);
      group[2] = LLumaOf<Range>(b);
      LChromaOf<Range>(a[2] + b[2], a[1] + b[1], a[0] + b[0], 2, group[1], group[3]);
    }
    // For width 5, pairs is 2, so the fifth pixel is read 16 bytes into the row and fills the
    // group at byte 8. It writes its luma as both Y values.
    if (src.width & 1) {  // a last odd pixel is written alone, with chroma from itself
      const uint8_t* a = in + 4 * (src.width - 1);
      uint8_t* group = out + 4 * pairs;
      group[0] = group[2] = LLumaOf<Range>(a);
      LChromaOf<Range>(a[2], a[1], a[0], 1, group[1], group[3]);
    }
  }
}
