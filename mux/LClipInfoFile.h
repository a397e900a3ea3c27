#pragma once
// The clip information file a BDAV stream comes with: packet count and recording rate, one ATC
// and one STC sequence with the presentation start and end, the program's streams, and the map
// from key-frame times to source packet numbers that players seek with.

#include <cstdint>
#include <string>
#include <vector>

// A key frame of the stream: its PTS (90 kHz, stream offset included) and the number of the
// transport packet its PES begins in.
struct LTSEntryPoint {
  LTSEntryPoint* next = nullptr;
  int64_t pts = 0;
  uint32_t packetNumber = 0;
};

struct LClipInfo {
  uint64_t packetCount = 0;  // after the final padding
  int64_t lastPesTime = 0;   // 90 kHz, offset included
  int64_t maxPts = 0;
  bool graphicsWritten = false;
  bool wideScreen = false;
  double frameRate = 0;  // frames per second
  const LTSEntryPoint* entryPoints = nullptr;  // the first is the stream's start and gets no entry
};

// The EP map holds at most this many entries of each kind (the widths of its count fields).
constexpr uint32_t kClipInfoMaxCoarseEntries = 0xFFFF;
constexpr uint32_t kClipInfoMaxFineEntries = 0x3FFFF;

std::vector<uint8_t> LBuildClipInfo(const LClipInfo& clip);

// Byte 264: video format (6 below 25 frames/s, else 4) and the frame rate code of 23.976 (1),
// 25 (3) or 29.97 (4) frames/s, each recognised within kClipInfoFrameRateTolerance; 0 otherwise.
constexpr double kClipInfoFrameRateTolerance = 0.001;
uint8_t LClipInfoVideoFormatAndRate(double frameRate);

// The stream's path with its extension replaced by ".clpi" (the extension begins at the last '.'
// after the last '/' or '\'; without one ".clpi" is appended). Empty when the path is empty or
// longer than 259 characters: there is then no clip information file to write.
std::string LClipInfoPath(const std::string& streamPath);
