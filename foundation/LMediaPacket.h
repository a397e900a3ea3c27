#pragma once
// One compressed packet, shared by the encoders and the multiplexers. The record has a fixed
// 40-byte wire image (the value of MEDIA_PACKET); its link and data address travel as 0 because
// the bytes go in a message of their own.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "foundation/LArray.h"
#include "foundation/LRational.h"

struct LMediaPacket {
  static constexpr size_t kWireSize = 40;
  static constexpr int64_t kNoTime = INT64_MIN;
  // flags: readers test only bit 0 (a key frame); the video encoder writes the picture type.
  enum : int32_t { kFlagKeyFrame = 1, kFlagsIFrame = 3, kFlagsPFrame = 4, kFlagsBFrame = 8 };

  LMediaPacket* next = nullptr;
  int64_t pts = kNoTime;  // in timeBase units
  int64_t dts = kNoTime;
  LRational timeBase = {0, 1};  // seconds per unit
  LArray<unsigned char> data;   // owned
  int32_t size = 0;
  int32_t flags = 0;

  bool IsKeyFrame() const { return (flags & kFlagKeyFrame) != 0; }
};

// Moves everything but the list link from one packet into another (the data's ownership too).
inline void LMediaPacketTake(LMediaPacket& to, LMediaPacket& from) {
  to.pts = from.pts;
  to.dts = from.dts;
  to.timeBase = from.timeBase;
  to.data = std::move(from.data);
  to.size = from.size;
  to.flags = from.flags;
}

void LMediaPacketToWire(const LMediaPacket& packet, uint8_t* out);
// Fills every field but next and data (which the wire does not carry).
void LMediaPacketFromWire(const uint8_t* in, LMediaPacket& packet);
