#pragma once
// vh-encode's command line: what it reads, what it asks the helper for, and where it writes.

#include <string>

#include "foundation/LRational.h"
#include "quicktime/LVideoEncoderOptions.h"
#include "tools/common/LToolFiles.h"

struct EncodeOptions {
  std::string input, output, type, pixelFormat = "yuv420p", audio, clipInfo;
  double tone = 0;
  bool noAudio = false, keepGoing = false;
  int audioTrack = 0;               // 1 = the first; 0: the input's default
  double start = 0, duration = -1;  // seconds, of an input file
  long audioBitRate = 0;
  int patternWidth = 0, patternHeight = 0;
  double patternRate = 25.0;
  LRational patternFraction = {0, 0};  // the pattern's rate when given as a fraction
  long frames = -1;
  int quality = -1, keyint = 0, forceEvery = 0;
  bool bluray = true;  // the disc player's constraints for .m2ts outputs
  bool quiet = false;
  bool help = false, version = false;
  LOverwrite overwrite = LOverwrite::kAsk;  // -y, -n
  LVideoEncoderOptions encoder;  // --bitrate, --maxrate, --bufsize, --level, --preset, --bframes, colour
};

extern const char* const kEncodeUsage;

// Reads the command line; false with a one-line reason in error.
bool ParseEncodeOptions(int argc, char** argv, EncodeOptions& options, std::string& error);

// The code point of an ITU-T H.273 name for a table ("matrix", "primaries", "transfer"), or a
// number; -1 when unknown.
int LColorCode(const std::string& table, const std::string& name);
// The H.273 name of a code point ("" when it has none).
std::string LColorName(const std::string& table, int code);
