#include "sound/LSoundTone.h"

#include <cmath>

#include "sound/LSampleFormats.h"

LSRCTone::LSRCTone(int32_t sampleRate, uint8_t channels, double frequency, double levelDbfs, int64_t length)
    : LSoundSourceBase(sampleRate, channels, kSoundFullScale),
      frequency(frequency),
      peak(kSoundFullScale * std::pow(10.0, std::min(levelDbfs, 0.0) / 20)),
      length(length < 0 ? INT64_MAX : length) {}

void LSRCTone::Read(int32_t* buffer, int frames) {
  for (int i = 0; i < frames; ++i, ++position) {
    // The phase modulo one cycle, from the position, so that no error accumulates from sample to sample.
    double cycles = std::fmod(double(position) * frequency / sampleRate, 1.0);
    int32_t value = position >= 0 && position < length ? int32_t(std::lround(peak * std::sin(2 * M_PI * cycles))) : 0;
    for (int c = 0; c < channels; ++c) *buffer++ = value;
  }
}
