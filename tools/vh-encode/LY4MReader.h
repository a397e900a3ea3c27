#pragma once
// Reads YUV4MPEG2 files with 4:2:0 pictures (C420, C420jpeg, C420mpeg2, C420paldv, or no C tag).

#include <cstdio>
#include <string>

class LY4MReader {
 public:
  ~LY4MReader();
  // False with a one-line reason in error when the file cannot be read as 4:2:0 YUV4MPEG2.
  bool Open(const std::string& path, std::string& error);
  // Reads the next picture as contiguous Y, U and V planes into picture (FrameBytes() long); false
  // at the end (or on a damaged frame, with error set).
  bool ReadFrame(unsigned char* picture, std::string& error);
  size_t FrameBytes() const { return frameBytes; }

  int width = 0;
  int height = 0;
  double frameRate = 25.0;

 private:
  FILE* file = nullptr;
  size_t frameBytes = 0;
};
