#pragma once
// The video encoder interface the encoder service and the multiplexers work with.

#include "foundation/LImageBuffer.h"
#include "foundation/LMediaPacket.h"

class LVideoEncoder {
 public:
  virtual ~LVideoEncoder() = default;
  virtual bool Encode(const LVideoFrame& frame) = 0;
  virtual bool Flush() = 0;
  virtual bool GetNextPacket(LMediaPacket& packet) = 0;
  virtual bool EncodeSubtitle(int, int, LMediaPacket&) { return false; }
  virtual bool InitSubtitles() { return false; }
};
