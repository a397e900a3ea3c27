#pragma once
// A sine tone as a source: the same value on every channel, exact at any position (seeking is
// free), endless unless given a length.

#include <cstdint>

#include "sound/LSoundSource.h"

class LSRCTone : public LSoundSourceBase {
 public:
  // level: the peak in dBFS (0 is full scale); length < 0: endless.
  LSRCTone(int32_t sampleRate, uint8_t channels, double frequency, double levelDbfs, int64_t length = -1);
  void Read(int32_t* buffer, int frames) override;
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return length; }
  int64_t GetSilentFrom() const override { return length; }
  void Seek(int64_t frame) override { position = frame; }

 private:
  double frequency;
  double peak;
  int64_t length;
  int64_t position = 0;
};
