/*
 * Wraps the QuickTime AAC LC encoder and keeps its init failure and extra-data size from
 * construction.
 */
#include "codecs/LSoundEncoderAAC.h"

LSoundEncoderAAC::LSoundEncoderAAC(int sampleRate, uint8_t channels, int bitRateKbps, bool)
    : encoder(kAACLowComplexity, sampleRate, channels, bitRateKbps, 0, -1, false),
      initFailed(encoder.InitFailed()),
      extraDataSize(encoder.GetExtraDataSize()) {}
