#include "sound/LSoundBuffer.h"

#include <algorithm>

#include "sound/LSampleFormats.h"

namespace {

// Every channels-th value from first, count of them.
template <class Visit>
void ForEach(const int32_t* buffer, int64_t count, int64_t stride, Visit visit) {
  for (int64_t i = 0; i < count; ++i) visit(buffer[i * stride]);
}

int32_t Peak(const int32_t* buffer, int64_t count, int64_t stride) {
  int32_t largest = 0, least = 0;
  if (stride == 1) {  // the common case, in a loop the compiler vectorises
    for (int64_t i = 0; i < count; ++i) {
      largest = std::max(largest, buffer[i]);
      least = std::min(least, buffer[i]);
    }
  } else {
    ForEach(buffer, count, stride, [&](int32_t v) {
      largest = std::max(largest, v);
      least = std::min(least, v);
    });
  }
  // Negated in 64 bits: the least value may be INT32_MIN.
  return int32_t(std::min<int64_t>(std::max<int64_t>(largest, -int64_t(least)), INT32_MAX));
}

uint64_t MeanSquare(const int32_t* buffer, int64_t count, int64_t stride) {
  if (count <= 0) return 0;
  uint64_t sum = 0;
  ForEach(buffer, count, stride, [&](int32_t v) {
    int64_t shifted = v >> 5;
    sum += uint64_t(shifted * shifted);
  });
  return sum / uint64_t(count);
}

int32_t Gained(int32_t value, int32_t gain) {
  int64_t product = (int64_t(value) * gain) >> 9;
  return int32_t(std::clamp<int64_t>(product, INT32_MIN, INT32_MAX));
}

}  // namespace

int32_t GetBufferPeak(const int32_t* buffer, int64_t frames, uint8_t channels) {
  return Peak(buffer, frames * channels, 1);
}

int32_t GetBufferPeakChan(int channel, const int32_t* buffer, int64_t frames, uint8_t channels) {
  return Peak(buffer + channel, frames, channels);
}

uint64_t GetBufferMeanSquare(const int32_t* buffer, int64_t frames, uint8_t channels) {
  return MeanSquare(buffer, frames * channels, 1);
}

uint64_t GetBufferMeanSquareChan(int channel, const int32_t* buffer, int64_t frames, uint8_t channels) {
  return MeanSquare(buffer + channel, frames, channels);
}

void GainAudioBufferQuick(int32_t gain, int32_t* buffer, int64_t count) {
  for (int64_t i = 0; i < count; ++i) buffer[i] = Gained(buffer[i], gain);
}

void GainAudioBufferQuickChan(int channel, int32_t gain, int32_t* buffer, int64_t frames, uint8_t channels) {
  for (int64_t i = 0; i < frames; ++i) buffer[channel + i * channels] = Gained(buffer[channel + i * channels], gain);
}

void LSoundPeakLimit(int32_t* buffer, int64_t count) {
  for (int64_t i = 0; i < count; ++i) buffer[i] = std::clamp(buffer[i], kSoundFullScaleNegative, kSoundFullScale);
}
