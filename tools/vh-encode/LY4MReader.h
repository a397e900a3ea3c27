#pragma once
// Reads YUV4MPEG2 files with 4:2:0 pictures (C420, C420jpeg, C420mpeg2, C420paldv, or no C tag).

#include <cstdio>
#include <string>
#include <vector>

class LY4MReader {
 public:
  ~LY4MReader();
  // False with a one-line reason in error when the file cannot be read as 4:2:0 YUV4MPEG2.
  bool Open(const std::string& path, std::string& error);
  // The next picture as contiguous Y, U and V planes; false at the end (or on a damaged frame,
  // with error set).
  bool ReadFrame(std::vector<unsigned char>& picture, std::string& error);

  int width = 0;
  int height = 0;
  double frameRate = 25.0;

 private:
  FILE* file = nullptr;
  size_t frameBytes = 0;
};
