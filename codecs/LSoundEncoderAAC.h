#pragma once
// AAC LC at a constant bit rate through the audio converter; its AudioSpecificConfig is the
// stream's extra data.

#include <cstdint>

#include "quicktime/LSoundEncoderQuickTime.h"
#include "sound/LSoundEncoder.h"

class LSoundEncoderAAC : public LSoundEncoder {
 public:
  LSoundEncoderAAC(int sampleRate, uint8_t channels, int bitRateKbps, bool globalHeader);
  bool Encode(const int* samples, int frames) override { return encoder.Encode(samples, frames); }
  bool Flush() override { return encoder.Flush(); }
  bool GetNextPacket(LMediaPacket& packet) override { return encoder.GetNextPacket(packet); }

  bool InitFailed() const { return initFailed; }
  const uint8_t* GetExtraData() const { return encoder.GetExtraData(); }
  int GetExtraDataSize() const { return extraDataSize; }
  int GetInputSamplesNumber() const { return encoder.GetInputSamplesNumber(); }

 private:
  LSoundEncoderQuickTimeAAC encoder;
  bool initFailed;
  int extraDataSize;
};
