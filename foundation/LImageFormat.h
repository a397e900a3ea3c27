#pragma once
// Picture and video stream descriptions. LImageFormat and LVideoFormat travel between the editor
// and the helper as fixed 56- and 72-byte little-endian records; each has one pair of functions
// that writes and reads that image field by field.

#include <cstddef>
#include <cstdint>

#include "foundation/LRational.h"

enum pixelformat_t : int32_t {
  PF_NONE = -1,
  PF_B8G8R8A8 = 0,
  PF_B8G8R8 = 1,
  PF_B5G6R5 = 2,
  PF_B5G5R5A1 = 3,
  PF_B5G5R5X1 = 4,
  PF_R8G8B8A8 = 5,
  PF_YUYV422 = 6,
  PF_YUV420P = 7,
  PF_YUVJ420P = 8,
  PF_4BPP = 9,
  PF_I8 = 10,
};

// Bits per pixel (drives the default row pitch); 0 outside 0-10.
unsigned int LPixelFormatBits(pixelformat_t format);
// The pixel step of the generic pixel iterators; 1 outside 0-10.
unsigned int LPixelFormatBytes(pixelformat_t format);
inline bool LPixelFormatIsPlanar(pixelformat_t format) { return uint32_t(format) - 7u < 2u; }

struct LImageFormat {
  pixelformat_t format = PF_NONE;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t stride = 0;
  bool bottomUp = false;
  uint32_t strideU = 0;
  uint32_t strideV = 0;
  uint32_t widthU = 0;
  uint32_t widthV = 0;
  int32_t heightU = 0;
  int32_t heightV = 0;
  int32_t planePointers = 0;

  static constexpr size_t kWireSize = 56;

  // A format of the given pixel format and size with default pitches.
  static LImageFormat WithDefaultPitches(pixelformat_t pixelFormat, int32_t width, int32_t height,
                                         bool bottomUp = false);

  bool IsPlanar() const { return LPixelFormatIsPlanar(format); }
  // Rows of each chroma plane: heightU, or (height + 1) / 2 when it is 0.
  uint32_t ChromaRows() const;
  // UINT64_MAX when the sum of the planes does not fit in 64 bits.
  uint64_t CalculateBufferSize64() const;
  // The same, or 0 when it is 2^32 or more.
  unsigned long CalculateBufferSize() const;
  void SetDefaultAlignment();
  void SetPlanarSize(unsigned long strideY, unsigned long strideU, unsigned long strideV);
  void UpdatePlanarSize();
  void ResetPlanarSize();
  // Becomes the empty format.
  void Reset() { *this = LImageFormat(); }

  // Bytes that one row of pixels occupies (the luma row for planar formats); a YUYV422 row is
  // whole pairs.
  uint64_t RowBytes() const;

  // True when the rows (and planes) the format describes fit their pitches: a known pixel format,
  // a positive size, strides covering a row, chroma planes of exactly half the rows (planar) or no
  // chroma fields at all (packed), no plane-pointer table.
  bool IsConsistent() const;

  friend bool operator==(const LImageFormat&, const LImageFormat&) = default;

 private:
  void ClearChroma();
};

void LImageFormatToWire(const LImageFormat& format, uint8_t* out);
LImageFormat LImageFormatFromWire(const uint8_t* in);

struct LVideoFormat : LImageFormat {
  double frameRate = 30.0;
  LAspectRatio aspectRatio = {0, 0};

  static constexpr size_t kWireSize = 72;
};

void LVideoFormatToWire(const LVideoFormat& format, uint8_t* out);
LVideoFormat LVideoFormatFromWire(const uint8_t* in);
