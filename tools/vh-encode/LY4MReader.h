#pragma once
// Reads YUV4MPEG2 files with 4:2:0 pictures (C420, C420jpeg, C420mpeg2, C420paldv, or no C tag),
// 8-bit or deeper (C420p10 … C420p16, rounded to 8 bits as they are read), with the rate as a
// fraction, the pixel aspect (A) and the range (XCOLORRANGE).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/LRational.h"

class LY4MReader {
 public:
  ~LY4MReader();
  // False with a one-line reason in error when the file cannot be read as 4:2:0 YUV4MPEG2.
  bool Open(const std::string& path, std::string& error);
  // Reads the next picture as contiguous 8-bit Y, U and V planes into picture (FrameBytes() long);
  // false at the end (or on a damaged frame, with error set).
  bool ReadFrame(unsigned char* picture, std::string& error);
  size_t FrameBytes() const { return frameBytes; }
  // How many pictures the file holds, from its size (frame headers without parameters); 0 when
  // the size says nothing (a pipe).
  int64_t FrameCount() const { return frameCount; }

  int width = 0;
  int height = 0;
  double frameRate = 25.0;
  LRational rate = {0, 0};         // the F tag as it is; 0/0 when absent
  LRational pixelAspect = {0, 0};  // the A tag; 0/0 when absent or unknown
  int colorRange = -1;             // XCOLORRANGE: 0 limited, 1 full, -1 not said
  int bitDepth = 8;                // of the samples in the file

 private:
  FILE* file = nullptr;
  size_t frameBytes = 0;
  int64_t frameCount = 0;
  std::vector<unsigned char> deep;  // one picture of samples deeper than 8 bits
};
