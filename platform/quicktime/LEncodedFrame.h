#pragma once
// What the session hands its output callback; valid only during the callback.

#include <cstddef>
#include <cstdint>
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

// The 'avcC' record of the session that made the frame (empty when it could not be built).
const std::vector<uint8_t>& LEncodedFrameConfigurationRecord(ICMEncodedFrameRef frame);

// The CRF a quality of 0…1024 stands for (1024: lossless, given as 0).
float LQualityToCRF(int32_t quality);

// What options say, for checks: whether a quality was set (and which), and the average data rate
// in bytes per second (0 when none).
bool LCompressionSessionOptionsGetQuality(ICMCompressionSessionOptionsRef options, int32_t* quality);
int32_t LCompressionSessionOptionsGetAverageDataRate(ICMCompressionSessionOptionsRef options);
int32_t LCompressionSessionOptionsGetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options);
