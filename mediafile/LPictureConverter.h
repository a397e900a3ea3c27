#pragma once
// Decoded pictures of any pixel format into what the helper takes: 8-bit planar 4:2:0, BT.601
// matrix, limited (studio) range, which is what the encoded stream says it holds. The source's
// matrix and range come from the picture (the container's or the stream's colour description;
// the "J" formats and JPEG-range pictures are full range; a picture that states no matrix keeps its
// values, as FFmpeg's own scaler does). Depth, chroma layout, RGB and the matrix are converted by
// libswscale through the run-time binding; a picture of another size than the first is scaled to
// it. Odd sizes lose their last column or row: 4:2:0 H.264 has even sizes only.

#include <cstdint>
#include <string>

#include "codecs/LFFMPEGManager.h"
#include "foundation/LImageBuffer.h"

class LPictureConverter {
 public:
  LPictureConverter();
  ~LPictureConverter();
  LPictureConverter(const LPictureConverter&) = delete;
  LPictureConverter& operator=(const LPictureConverter&) = delete;

  // The size of every picture given, from the first picture's size; false when it cannot be
  // encoded (below 2 or above 16384 either way).
  bool SetSize(int width, int height, std::string& error);
  int Width() const { return width; }
  int Height() const { return height; }

  // Converts a decoded picture into `out` (given contiguous 4:2:0 storage of the size when it
  // has none); false with the reason when it cannot be converted.
  bool Convert(const AVFrame* frame, LImageBuffer& out, std::string& error);
  // The ITU-T H.273 matrix of a picture once converted: SMPTE 170M (6, BT.601's) where the
  // picture states one or is RGB; -1 where a YUV picture states none and keeps its values.
  static int OutputMatrix(const AVFrame* frame);
  // What the last conversion did, for people: "yuv420p10le bt709 limited → 8-bit 4:2:0 BT.601
  // limited", or "yuv420p (as it is)".
  const std::string& Description() const { return description; }

 private:
  const LFFMPEGManager& manager;
  SwsContext* scaler = nullptr;
  int width = 0, height = 0;
  // The source the scaler was made for.
  int sourceWidth = -1, sourceHeight = -1, sourceFormat = -1, sourceMatrix = -1, sourceRange = -1;
  std::string description;
};
