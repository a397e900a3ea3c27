#pragma once
// Sound encoders: interleaved internal samples in (Encode), the end of the stream (Flush), and
// compressed packets out (GetNextPacket, until it returns false). Every packet has the time base
// 1/sample rate and the key-frame flag.

#include "foundation/LMediaPacket.h"

class LSoundEncoder {
 public:
  virtual ~LSoundEncoder() = default;
  virtual bool Encode(const int* samples, int frames) = 0;
  virtual bool Flush() = 0;
  virtual bool GetNextPacket(LMediaPacket& packet) = 0;
};
