#pragma once
// What the session hands its output callback (valid only during the callback), and what the
// encoder and the checks may learn of options and sessions beyond the calls it was written against.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/quicktime/QuickTime.h"

struct LEncodedFrame {
  TimeValue64 displayTimeStamp = 0;
  TimeValue64 decodeTimeStamp = 0;
  uint32_t frameType = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  LCompressionSession* session = nullptr;
};

// Everything the options say; a property not set keeps the value shown.
struct LCompressionSessionOptions {
  int32_t maxKeyFrameInterval = 0;  // 0: the encoder's default
  bool hasQuality = false;
  int32_t quality = 512;
  int32_t averageDataRate = 0;  // bytes per second; 0: quality-based rate control
  ICMFrameDuration frameDuration = {0, 0};  // {0, 0}: 1/timeScale
  int32_t peakKbps = 0;      // 0: the declared level's limit
  int32_t bufferKbit = 0;    // 0: one second of the peak rate (or the level's buffer)
  int32_t maxLevel = 0;      // level_idc; 0: any
  char preset[16] = "veryfast";
  int32_t bFrames = 0;
  ICMColorDescription color = {kICMColorUnspecified, kICMColorUnspecified, kICMColorUnspecified, 0};
  ICMPixelAspectRatio pixelAspect = {0, 0};  // {0, 0}: unknown
};
const LCompressionSessionOptions& LCompressionSessionOptionsOf(ICMCompressionSessionOptionsRef options);

// The speed presets a session takes, fastest first.
extern const char* const kLCompressionPresets[10];

// What a session settled on: the level its stream declares and the decoder buffer model (VBV)
// that keeps it within that level, and what the compressor changed of the settings, in its words.
struct LCompressionSessionStream {
  int levelIdc = 0;      // 40 for level 4.0
  int profileIdc = 0;    // 77 Main, 100 High, 244 High 4:4:4 Predictive
  int peakKbps = 0;      // 0: no peak limit (lossless)
  int bufferKbit = 0;
  bool limitsFromLevel = false;  // no peak rate was asked: the level's own limits bound the stream
  std::vector<std::string> adjustments;
};
const LCompressionSessionStream& LCompressionSessionGetStream(ICMCompressionSessionRef session);

// Why the last ICMCompressionSessionCreate on this thread failed ("" after a success).
const std::string& LCompressionSessionCreationProblem();

// The 'avcC' record of the session that made the frame (empty when it could not be built).
const std::vector<uint8_t>& LEncodedFrameConfigurationRecord(ICMEncodedFrameRef frame);

// The CRF a quality of 0…1024 stands for (1024: lossless, given as 0).
float LQualityToCRF(int32_t quality);
