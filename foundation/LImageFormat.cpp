/*
 * Works out pitches and byte sizes for picture formats and writes LImageFormat and LVideoFormat to
 * and from fixed little-endian records. Default pitches differ by kind: packed formats round each
 * row up to a multiple of 4 bytes and drop every chroma field, while planar formats take the width
 * as luma stride and half the width and height, rounded up, for both chroma planes. Sizes are
 * summed in 64 bits and saturate rather than wrap. The 32-bit size reports 0 for anything of 4 GiB
 * or more.
 */
#include "foundation/LImageFormat.h"

#include "foundation/LByteOrder.h"

#include <cstring>

namespace {

struct PixelFormatInfo {
  unsigned int bits;
  unsigned int bytes;
};

// Indexed directly by the pixelformat_t value, so the entries must stay in the enum's order; Known
// keeps the index in range.
const PixelFormatInfo kPixelFormats[] = {
    {32, 4}, {24, 3}, {16, 2}, {16, 2}, {16, 2}, {32, 4}, {16, 1}, {12, 1}, {12, 1}, {4, 1}, {8, 1},
};

// Depends on the known formats forming the contiguous range that matches the table's entries.
bool Known(pixelformat_t format) { return format >= PF_B8G8R8A8 && format <= PF_I8; }

constexpr auto Put32 = LPutLE32;
constexpr auto Get32 = LGetLE32;

}  // namespace

unsigned int LPixelFormatBits(pixelformat_t format) { return Known(format) ? kPixelFormats[format].bits : 0; }

// Falls back to 1 rather than 0 so that a pixel step taken from an unknown format still moves
// forward.
unsigned int LPixelFormatBytes(pixelformat_t format) { return Known(format) ? kPixelFormats[format].bytes : 1; }

LImageFormat LImageFormat::WithDefaultPitches(pixelformat_t pixelFormat, int32_t width, int32_t height, bool bottomUp) {
  LImageFormat result;
  result.format = pixelFormat;
  result.width = width;
  result.height = height;
  result.bottomUp = bottomUp;
  result.SetDefaultAlignment();
  return result;
}

// Example: a height of 5 with heightU 0 gives (5 + 1) >> 1 = 3 chroma rows.
uint32_t LImageFormat::ChromaRows() const {
  if (heightU) return uint32_t(heightU);
  return height == 0 ? 0 : uint32_t((int64_t(height) + 1) >> 1);  // 64 bits: height may be INT32_MAX
}

uint64_t LImageFormat::CalculateBufferSize64() const {
  uint64_t size = uint64_t(uint32_t(height)) * stride;  // 32 x 32 bits: never wraps in 64
  uint64_t chroma = ChromaRows();
  // Each chroma product fits, but the sum of three may not: a size that wraps would let a short
  // payload pass for a huge picture, so it saturates instead.
  uint64_t total = 0;
  // Example: planar 4x4 with stride 4 and chroma strides 2 gives 4*4 + 2*2 + 2*2 = 24 bytes.
  if (__builtin_add_overflow(size, chroma * strideU, &total) || __builtin_add_overflow(total, chroma * strideV, &total))
    return UINT64_MAX;
  return total;
}

unsigned long LImageFormat::CalculateBufferSize() const {
  uint64_t size = CalculateBufferSize64();
  // 0 doubles as the "too large" answer, so a size at or above 2^32 cannot be mistaken for a valid
  // smaller one.
  return size >= 0x100000000ull ? 0 : (unsigned long)size;
}

void LImageFormat::ClearChroma() {
  strideU = strideV = widthU = widthV = 0;
  heightU = heightV = 0;
}

void LImageFormat::SetDefaultAlignment() {
  if (IsPlanar()) {
    SetPlanarSize(0, 0, 0);
    return;
  }
  ClearChroma();
  // Example: a 24-bit format 10 pixels wide gives 240 / 8 = 30, plus 3 is 33, masked down to 32
  // bytes.
  stride = ((LPixelFormatBits(format) * uint32_t(width)) / 8 + 3) & ~3u;
}

// An empty size zeroes the stride only for planar formats; a packed format keeps its stride and
// only loses chroma fields. Example: planar 5x3 gives stride 5, strideU = strideV = 3, heightU =
// heightV = 2.
void LImageFormat::SetPlanarSize(unsigned long strideY, unsigned long newStrideU, unsigned long newStrideV) {
  if (width == 0 || height == 0) {
    if (IsPlanar()) stride = 0;
    ClearChroma();
    return;
  }
  if (!IsPlanar()) {
    ClearChroma();
    return;
  }
  stride = strideY ? uint32_t(strideY) : uint32_t(width);
  // Halved in 64 bits: a width or height of INT32_MAX must not overflow.
  strideU = newStrideU ? uint32_t(newStrideU) : uint32_t((int64_t(width) + 1) >> 1);
  strideV = newStrideV ? uint32_t(newStrideV) : strideU;
  widthU = strideU;
  widthV = strideV;
  heightU = heightV = int32_t((int64_t(height) + 1) >> 1);
}

// Unlike SetDefaultAlignment, a packed format's stride is left untouched here.
void LImageFormat::UpdatePlanarSize() {
  if (IsPlanar())
    SetPlanarSize(0, 0, 0);
  else
    ClearChroma();
}

void LImageFormat::ResetPlanarSize() {
  if (IsPlanar()) stride = 0;
  ClearChroma();
}

// Example: YUYV422 at width 3 is 2 pairs, 8 bytes; a 4-bit format at width 3 is (12 + 7) / 8 = 2
// bytes. A width of 0 or less gives 0.
uint64_t LImageFormat::RowBytes() const {
  uint64_t pixels = width > 0 ? uint64_t(width) : 0;
  if (format == PF_YUYV422) return (pixels + 1) / 2 * 4;
  if (IsPlanar()) return pixels;
  return (uint64_t(LPixelFormatBits(format)) * pixels + 7) / 8;
}

bool LImageFormat::IsConsistent() const {
  if (!Known(format) || width <= 0 || height <= 0 || planePointers != 0) return false;
  // Packed formats have no chroma planes: a chroma field would add bytes nobody reads.
  if (!IsPlanar()) return stride >= RowBytes() && strideU == 0 && strideV == 0 && heightU == 0 && heightV == 0;
  uint64_t chromaWidth = (uint64_t(width) + 1) / 2;
  int32_t chromaRows = int32_t((int64_t(height) + 1) / 2);
  // The chroma planes hold exactly half the rows (0 says the same): the size and the plane
  // addresses then agree on where V lies.
  return stride >= uint32_t(width) && strideU >= chromaWidth && strideV >= chromaWidth &&
         (heightU == 0 || heightU == chromaRows) && (heightV == 0 || heightV == chromaRows);
}

void LImageFormatToWire(const LImageFormat& f, uint8_t* out) {
  // Clears the padding bytes 25-27 after bottomUp so that equal formats always give identical
  // records.
  std::memset(out, 0, LImageFormat::kWireSize);
  Put32(out + 0, uint32_t(f.format));
  Put32(out + 4, uint32_t(f.width));
  Put32(out + 8, uint32_t(f.height));
  Put32(out + 12, f.reserved1);
  Put32(out + 16, f.reserved2);
  Put32(out + 20, f.stride);
  out[24] = f.bottomUp ? 1 : 0;
  Put32(out + 28, f.strideU);
  Put32(out + 32, f.strideV);
  Put32(out + 36, f.widthU);
  Put32(out + 40, f.widthV);
  Put32(out + 44, uint32_t(f.heightU));
  Put32(out + 48, uint32_t(f.heightV));
  Put32(out + 52, uint32_t(f.planePointers));
}

LImageFormat LImageFormatFromWire(const uint8_t* in) {
  // Fields are taken as they come with no checks; IsConsistent is what judges whether the result
  // can describe real pixels.
  LImageFormat f;
  f.format = pixelformat_t(int32_t(Get32(in + 0)));
  f.width = int32_t(Get32(in + 4));
  f.height = int32_t(Get32(in + 8));
  f.reserved1 = Get32(in + 12);
  f.reserved2 = Get32(in + 16);
  f.stride = Get32(in + 20);
  f.bottomUp = in[24] != 0;
  f.strideU = Get32(in + 28);
  f.strideV = Get32(in + 32);
  f.widthU = Get32(in + 36);
  f.widthV = Get32(in + 40);
  f.heightU = int32_t(Get32(in + 44));
  f.heightV = int32_t(Get32(in + 48));
  f.planePointers = int32_t(Get32(in + 52));
  return f;
}

void LVideoFormatToWire(const LVideoFormat& f, uint8_t* out) {
  LImageFormatToWire(f, out);
  // The video fields follow the 56-byte image record: frame rate at 56, the aspect ratio's two
  // parts at 64 and 68.
  LPutLEDouble(out + 56, f.frameRate);
  Put32(out + 64, uint32_t(f.aspectRatio.x));
  Put32(out + 68, uint32_t(f.aspectRatio.y));
}

LVideoFormat LVideoFormatFromWire(const uint8_t* in) {
  LVideoFormat f;
  static_cast<LImageFormat&>(f) = LImageFormatFromWire(in);
  f.frameRate = LGetLEDouble(in + 56);
  f.aspectRatio = {int32_t(Get32(in + 64)), int32_t(Get32(in + 68))};
  return f;
}
