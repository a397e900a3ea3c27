/*
 * Picks a converter for a pair of pixel formats from a fixed table and runs it, going through a
 * temporary B8G8R8A8 picture when the pair has no converter of its own. Both functions expect the
 * format values of B8G8R8A8 up to YUVJ420P to run 0 to 8 in the table's order: B8G8R8A8, B8G8R8,
 * B5G6R5, B5G5R5A1, B5G5R5X1, R8G8B8A8, YUYV422, YUV420P, YUVJ420P.
 */
#include "image/LConvertPixelFormat.h"

#include "image/LConvertRGB.h"
#include "image/LConvertRGBToYUV.h"
#include "image/LConvertYUVRange.h"
#include "image/LConvertYUVToRGB.h"
#include "image/LConvertYUYV.h"

namespace {

using C = LPixelConverter;
using B = LPFB8G8R8A8;
using R24 = LPFB8G8R8;
using R565 = LPFB5G6R5;
using A1 = LPFB5G5R5A1;
using X1 = LPFB5G5R5X1;
using RGBA = LPFR8G8B8A8;

// Used on the diagonal, where source and destination share a format.
constexpr C kCopy = &LImageBufferCopy;

// [source][destination] for formats 0-8; 4BPP and I8 (9, 10) have no entries.
const C kConverters[9][9] = {
    {kCopy, LConvertPixelFormatRGB<R24, B>, LConvertPixelFormatRGB<R565, B>, LConvertPixelFormatRGB<A1, B>,
     LConvertPixelFormatRGB<X1, B>, LConvertPixelFormatRGB<RGBA, B>, LConvertB8G8R8A8ToYUYV422,
     LConvertB8G8R8A8ToYUV420P<LConvertRGBToYUV420PBase>, LConvertB8G8R8A8ToYUV420P<LConvertRGBToYUVJ420PBase>},
    {LConvertPixelFormatRGBtoRGBA, kCopy, LConvertPixelFormatRGB<R565, R24>, LConvertPixelFormatRGB<A1, R24>,
     LConvertPixelFormatRGB<X1, R24>, LConvertPixelFormatRGB<RGBA, R24>, nullptr, nullptr, nullptr},
    {LConvertPixelFormatRGB<B, R565>, LConvertPixelFormatRGB<R24, R565>, kCopy, LConvertPixelFormatRGB<A1, R565>,
     LConvertPixelFormatRGB<X1, R565>, LConvertPixelFormatRGB<RGBA, R565>, nullptr, nullptr, nullptr},
    {LConvertPixelFormatRGB<B, A1>, LConvertPixelFormatRGB<R24, A1>, LConvertPixelFormatRGB<R565, A1>, kCopy,
     LConvertPixelFormatRGB<X1, A1>, LConvertPixelFormatRGB<RGBA, A1>, nullptr, nullptr, nullptr},
    {LConvertPixelFormatRGB<B, X1>, LConvertPixelFormatRGB<R24, X1>, LConvertPixelFormatRGB<R565, X1>,
     LConvertPixelFormatRGB<A1, X1>, kCopy, LConvertPixelFormatRGB<RGBA, X1>, nullptr, nullptr, nullptr},
    {LConvertPixelFormatRGB<B, RGBA>, LConvertPixelFormatRGB<R24, RGBA>, LConvertPixelFormatRGB<R565, RGBA>,
     LConvertPixelFormatRGB<A1, RGBA>, LConvertPixelFormatRGB<X1, RGBA>, kCopy, nullptr, nullptr, nullptr},
    {LConvertYUYV422To<B>, LConvertYUYV422To<R24>, LConvertYUYV422To<R565>, LConvertYUYV422To<A1>,
     LConvertYUYV422To<X1>, nullptr, kCopy, LConvertYUYV422ToYUV420P, nullptr},
    {LConvertYUV420PTo<B, LConvertYUVBaseCCIR>, LConvertYUV420PTo<R24, LConvertYUVBaseCCIR>,
     LConvertYUV420PTo<R565, LConvertYUVBaseCCIR>, LConvertYUV420PTo<A1, LConvertYUVBaseCCIR>,
     LConvertYUV420PTo<X1, LConvertYUVBaseCCIR>, nullptr, LConvertYUV420PToYUYV422, kCopy, LConvertYUV420PToYUVJ420P},
    {LConvertYUV420PTo<B, LConvertYUVBase>, LConvertYUV420PTo<R24, LConvertYUVBase>,
     LConvertYUV420PTo<R565, LConvertYUVBase>, LConvertYUV420PTo<A1, LConvertYUVBase>,
     LConvertYUV420PTo<X1, LConvertYUVBase>, nullptr, nullptr, LConvertYUVJ420PToYUV420P, kCopy},
};

}  // namespace

// Any format outside 0-8, such as 4BPP or I8, gives null here before the table is indexed, so the
// fixed 9x9 array is never read out of range.
LPixelConverter LGetPixelConverter(pixelformat_t from, pixelformat_t to) {
  if (from < PF_B8G8R8A8 || from > PF_YUVJ420P || to < PF_B8G8R8A8 || to > PF_YUVJ420P) return nullptr;
  return kConverters[from][to];
}

// Formats up to I8 pass this first check, but for 4BPP and I8 every lookup below is null, so the
// function returns without writing.
void LConvertPixelFormat(LImageBuffer& dst, const LImageBuffer& src) {
  if (src.format < PF_B8G8R8A8 || src.format > PF_I8 || dst.format < PF_B8G8R8A8 || dst.format > PF_I8) return;
  if (LPixelConverter direct = LGetPixelConverter(src.format, dst.format)) {
    direct(dst, src);
    return;
  }
  // Without a direct entry, the pair goes source to B8G8R8A8, then B8G8R8A8 to destination. For
  // example, B8G8R8 to YUV420P uses the B8G8R8 to B8G8R8A8 entry, then the B8G8R8A8 to YUV420P
  // entry.
  LPixelConverter in = LGetPixelConverter(src.format, PF_B8G8R8A8);
  LPixelConverter out = LGetPixelConverter(PF_B8G8R8A8, dst.format);
  // A source the first step would refuse leaves the staging picture unwritten: nothing may reach
  // the destination then.
  if (!in || !out || !src.IsUsable() || !dst.IsUsable() || src.width != dst.width || src.height != dst.height) return;
  // The staging picture takes the source's size and bottomUp with default pitches; if its storage
  // cannot be had, the destination is left as it was.
  LImageBuffer between(LImageFormat::WithDefaultPitches(PF_B8G8R8A8, src.width, src.height, src.bottomUp));
  if (!between.AllocateStorage()) return;
  in(between, src);
  out(dst, between);
}
