#pragma once
// What the headers of an AVI file say about its video: the frame duration and size from the main
// header and the handler FOURCC of the first video stream.

#include <cstdint>

struct LAviFormat {
  uint32_t microSecPerFrame = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t handler = 0xFFFFFFFF;  // upper-cased; 0xFFFFFFFF when no video stream was found
};

// -1 when the file cannot be opened; 0 otherwise, whatever the file holds (a file that is not AVI
// or has no video stream leaves the initial values).
int LGetAviFormat(LAviFormat& format, const char* path);

// Writes a description of the FOURCC into out (at least 70 bytes): a known codec's name, or else
// the four characters themselves (lowest byte first). Returns out.
char* LGetCodecNameFromFOURCC(unsigned int fourcc, char* out);
