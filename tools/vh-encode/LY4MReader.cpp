#include "tools/vh-encode/LY4MReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

LY4MReader::~LY4MReader() {
  if (file) std::fclose(file);
}

bool LY4MReader::Open(const std::string& path, std::string& error) {
  file = std::fopen(path.c_str(), "rbe");
  if (!file) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char line[1024];
  if (!std::fgets(line, sizeof line, file) || std::strncmp(line, "YUV4MPEG2 ", 10) != 0) {
    error = path + " is not a YUV4MPEG2 file";
    return false;
  }
  std::istringstream header(line + 10);
  std::string tag;
  while (header >> tag) {
    switch (tag[0]) {
      case 'W': width = std::atoi(tag.c_str() + 1); break;
      case 'H': height = std::atoi(tag.c_str() + 1); break;
      case 'F': {
        long numerator = 0, denominator = 0;
        if (std::sscanf(tag.c_str() + 1, "%ld:%ld", &numerator, &denominator) == 2 && numerator > 0 && denominator > 0)
          frameRate = double(numerator) / double(denominator);
        break;
      }
      case 'C':
        if (tag.compare(0, 4, "C420") != 0) {
          error = path + ": only 4:2:0 pictures are read, not " + tag.substr(1);
          return false;
        }
        break;
      default: break;
    }
  }
  if (width < 2 || height < 2 || width > 16384 || height > 16384) {
    error = path + ": picture size " + std::to_string(width) + "x" + std::to_string(height) + " is not usable";
    return false;
  }
  frameBytes = size_t(width) * height + 2 * (size_t(width + 1) / 2) * (size_t(height + 1) / 2);
  return true;
}

bool LY4MReader::ReadFrame(unsigned char* picture, std::string& error) {
  char line[256];
  if (!std::fgets(line, sizeof line, file)) return false;
  if (std::strncmp(line, "FRAME", 5) != 0) {
    error = "damaged YUV4MPEG2 frame header";
    return false;
  }
  if (std::fread(picture, 1, frameBytes, file) != frameBytes) {
    error = "the last YUV4MPEG2 frame is cut short";
    return false;
  }
  return true;
}
