/*
 * Parses the YUV4MPEG2 header line into the public fields, sizes one 4:2:0 picture, and estimates
 * the picture count from the file size. ReadFrame then reads each FRAME line and its planes,
 * narrowing deeper samples to 8 bits through the deep buffer. Open must succeed before ReadFrame
 * is called, and the destructor closes the file.
 */
#include "tools/vh-encode/LY4MReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

LY4MReader::~LY4MReader() {
  if (file) std::fclose(file);
}

namespace {

// "N:D" with both terms above 0 (or both 0 when zero is allowed).
bool ReadRatio(const std::string& text, LRational& ratio, bool zeroAllowed) {
  // sscanf returns 2 only when nothing follows the ratio: "30000:1001" passes, but "30:1x" returns
  // 3 and is refused. "0:0" passes only when zeroAllowed is set; "0:1" never passes.
  long num = 0, den = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%ld:%ld%c", &num, &den, &tail) != 2) return false;
  if (num < 0 || den < 0 || num > INT32_MAX || den > INT32_MAX) return false;
  if (num == 0 || den == 0) {
    if (!zeroAllowed || num != den) return false;
  }
  ratio = {int32_t(num), int32_t(den)};
  return true;
}

}  // namespace

bool LY4MReader::Open(const std::string& path, std::string& error) {
  file = std::fopen(path.c_str(), "rbe");
  if (!file) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char line[1024];
  // The header line is read up to 1023 characters and must begin with the magic and a space.
  if (!std::fgets(line, sizeof line, file) || std::strncmp(line, "YUV4MPEG2 ", 10) != 0) {
    error = path + " is not a YUV4MPEG2 file";
    return false;
  }
  std::istringstream header(line + 10);
  std::string tag;
  while (header >> tag) {
    // Each tag is one letter followed by its value. Letters not handled here are skipped.
    std::string value = tag.substr(1);
    switch (tag[0]) {
      case 'W': width = std::atoi(value.c_str()); break;
      case 'H': height = std::atoi(value.c_str()); break;
      case 'F':
        if (!ReadRatio(value, rate, false)) {
          error = path + ": the frame rate \"" + value + "\" is not a rate";
          return false;
        }
        frameRate = double(rate.num) / double(rate.den);
        break;
      case 'A':
        if (!ReadRatio(value, pixelAspect, true)) {
          error = path + ": the pixel aspect \"" + value + "\" is not a ratio";
          return false;
        }
        break;
      case 'C': {
        static const char* const kEightBit[] = {"420", "420jpeg", "420mpeg2", "420paldv"};
        bool known = false;
        for (const char* name : kEightBit) known |= value == name;
        int depth = 0;
        char tail = 0;
        // For example, "420p10" sets depth 10. "420p10x" is refused because %c matches, and a
        // depth of 8 or below is refused.
        if (!known && std::sscanf(value.c_str(), "420p%d%c", &depth, &tail) == 1 && depth > 8 && depth <= 16) {
          bitDepth = depth;
          known = true;
        }
        if (!known) {
          error = path + ": only 4:2:0 pictures are read, not " + value;
          return false;
        }
        break;
      }
      case 'X':
        if (value == "COLORRANGE=FULL") colorRange = 1;
        if (value == "COLORRANGE=LIMITED") colorRange = 0;
        break;
      default: break;
    }
  }
  if (width < 2 || height < 2 || width > 16384 || height > 16384) {
    error = path + ": picture size " + std::to_string(width) + "x" + std::to_string(height) + " is not usable";
    return false;
  }
  // Chroma dimensions round up. For example, 1920x1080 gives 2073600 + 2 × 960 × 540 = 3110400
  // bytes.
  frameBytes = size_t(width) * height + 2 * (size_t(width + 1) / 2) * (size_t(height + 1) / 2);
  // Deep samples take two bytes each, so the read buffer is twice the 8-bit size.
  if (bitDepth > 8) deep.resize(frameBytes * 2);
  struct stat status {};
  long headerEnd = std::ftell(file);
  constexpr int64_t kFrameHeader = 6;  // "FRAME\n"
  // The count is estimated only for regular files and assumes bare "FRAME\n" headers. For example,
  // (size − header) / (6 + 3110400).
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && headerEnd > 0)
    frameCount = (int64_t(status.st_size) - headerEnd) / (kFrameHeader + int64_t(bitDepth > 8 ? deep.size() : frameBytes));
  return true;
}

bool LY4MReader::ReadFrame(unsigned char* picture, std::string& error) {
  char line[256];
  // End of file returns false with error left empty, which callers treat as a normal end.
  if (!std::fgets(line, sizeof line, file)) return false;
  if (std::strncmp(line, "FRAME", 5) != 0) {
    error = "damaged YUV4MPEG2 frame header";
    return false;
  }
  unsigned char* target = bitDepth > 8 ? deep.data() : picture;
  size_t bytes = bitDepth > 8 ? deep.size() : frameBytes;
  if (std::fread(target, 1, bytes, file) != bytes) {
    error = "the last YUV4MPEG2 frame is cut short";
    return false;
  }
  if (bitDepth > 8) {
    // Little-endian samples of bitDepth bits, rounded to the nearest 8-bit level.
    int shift = bitDepth - 8;
    unsigned most = (1u << bitDepth) - 1;
    for (size_t i = 0; i < frameBytes; ++i) {
      // For 10 bits the shift is 2: a sample of 514 gives (514 + 2) >> 2 = 129. A sample of 1023
      // gives 256, which is clamped to 255. Samples above the depth's largest value are clamped
      // first.
      unsigned sample = unsigned(deep[2 * i]) | unsigned(deep[2 * i + 1]) << 8;
      if (sample > most) sample = most;
      unsigned rounded = (sample + (1u << (shift - 1))) >> shift;
      picture[i] = static_cast<unsigned char>(rounded > 255 ? 255 : rounded);
    }
  }
  return true;
}
