#pragma once
// The clip information file a BDAV stream comes with: packet count and recording rate, one ATC
// and one STC sequence with the presentation start and end, the program's streams, and the map
// from key-frame times to source packet numbers that players seek with.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mux/LH264Syntax.h"
#include "platform/files/LTemporaryOutput.h"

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
  bool soundWritten = true;  // the sound stream is declared only when the stream holds sound
  bool wideScreen = false;
  double frameRate = 0;            // frames per second
  LH264PictureFormat picture;      // width 0: not known
  uint32_t multiplexRate = 0;      // bytes per second the packets arrive at, at the most
  const LTSEntryPoint* entryPoints = nullptr;  // every key frame, the first included
};

// The EP map holds at most this many entries of each kind (the widths of its count fields).
constexpr uint32_t kClipInfoMaxCoarseEntries = 0xFFFF;
constexpr uint32_t kClipInfoMaxFineEntries = 0x3FFFF;

std::vector<uint8_t> LBuildClipInfo(const LClipInfo& clip);

// The video stream's codes (byte 264: format << 4 | rate), from a table of picture size, scan and
// rate: formats 1 480i, 2 576i, 3 480p, 4 1080i, 5 720p, 6 1080p, 7 576p (720 × 480, 720 × 576,
// 1920 or 1440 × 1080, 1280 × 720); rates 1 23.976, 2 24, 3 25, 4 29.97, 6 50, 7 59.94 frames/s,
// each recognised within kClipInfoFrameRateTolerance. A stream outside the table gets the nearest
// codes and `listed` false: software players read it, a disc player may refuse it. A picture of
// unknown size (no sequence parameter set) gets 1080p, 1080i or 720p, the first that takes its rate.
constexpr double kClipInfoFrameRateTolerance = 0.001;
struct LClipInfoVideoCodes {
  uint8_t format = 0, rate = 0;
  bool listed = false;
  uint8_t Byte() const { return uint8_t(format << 4 | rate); }
  // Why the stream is outside the table, for a warning.
  std::string problem;
};
LClipInfoVideoCodes LClipInfoCodesFor(const LH264PictureFormat& picture, double frameRate);

// The stream's path with its extension replaced by ".clpi" (the extension begins at the last '.'
// after the last '/' or '\'; without one ".clpi" is appended). Empty when the path is empty, has
// no file name, or the result would not fit a path (PATH_MAX): there is then no clip information
// file to write.
std::string LClipInfoPath(const std::string& streamPath);

// Where a BDAV stream's clip information goes while the stream is written: `path`, or beside the
// stream when it is empty (path is then set), checked not to be the stream under another name, and
// created under a temporary name that the writer renames with the stream (LCommitTogether) and
// hands to the multiplexer. Null, with the reason, when it cannot be made.
std::unique_ptr<LTemporaryOutput> LCreateClipInfoOutput(const std::string& stream, std::string& path,
                                                        std::string& problem);
