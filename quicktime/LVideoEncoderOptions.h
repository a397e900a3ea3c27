#pragma once
// What an editor may ask of a video encoder beyond its output settings. Every field is optional:
// one left as it is keeps the encoder as the settings alone make it.

#include <cstdint>
#include <string>

#include "foundation/LRational.h"

struct LVideoEncoderOptions {
  static constexpr int32_t kNotSaid = -1;

  // The average bit rate, met as asked (kbit/s); the settings' average is held within the band
  // for the picture size instead. 0: not asked.
  int32_t bitrateKbps = 0;
  // The rate the stream never exceeds (kbit/s) and its decoder buffer (kbit). 0: the band's
  // maximum when the band applies, else the limits of the level the stream declares.
  int32_t peakKbps = 0;
  int32_t bufferKbit = 0;
  // The highest level the stream may declare, as level_idc (41 for 4.1); 0: any.
  int32_t maxLevel = 0;
  // x264's speed preset; "": the helper's own (veryfast).
  std::string preset;
  // B frames between references (0…16); AVI output takes none.
  int32_t bFrames = 0;
  // The frame rate as a fraction; {0, 0}: the video format's rate (a rate near 24, 30, 60… ×
  // 1000/1001 is taken as that fraction).
  LRational frameRate = {0, 0};
  // What YUV pictures handed over as they are hold (ITU-T H.273 code points; range 0 limited, 1
  // full). Pictures the helper converts from RGB are described by its converters instead.
  int32_t colorPrimaries = kNotSaid;
  int32_t colorTransfer = kNotSaid;
  int32_t colorMatrix = kNotSaid;
  int32_t colorRange = kNotSaid;
};
