/*
 * Measures and scales blocks of interleaved 32-bit samples. Each public function passes its work
 * to a shared helper, either as the whole block with stride 1 or as one channel. For a channel,
 * the pointer is offset by channel and the stride is the channel count. Peak finds the extremes,
 * with a vectorised path for whole blocks that uses AVX2 when the processor has it. MeanSquare
 * averages the scaled squares, and Gained applies a gain in 1/512 with clamping.
 */
#include "sound/LSoundBuffer.h"

#include <algorithm>

#include "sound/LSampleFormats.h"
#include "foundation/LVectorPath.h"

namespace {

// Every channels-th value from first, count of them.
template <class Visit>
void ForEach(const int32_t* buffer, int64_t count, int64_t stride, Visit visit) {
  // Visits buffer[0], buffer[stride], and so on, count values in all, so the caller passes a
  // pointer already offset to its channel.
  for (int64_t i = 0; i < count; ++i) visit(buffer[i * stride]);
}

// The greatest and least of a whole block, in a loop the compiler vectorises; inlined a second time
// into an AVX2 function, as SSE2 alone has no 32-bit minimum and maximum.
__attribute__((always_inline)) inline void ExtremesOf(const int32_t* buffer, int64_t count, int32_t& largest,
                                                      int32_t& least) {
  // Both start at zero, so an empty block gives 0.
  int32_t high = 0, low = 0;
  for (int64_t i = 0; i < count; ++i) {
    high = std::max(high, buffer[i]);
    low = std::min(low, buffer[i]);
  }
  largest = high;
  least = low;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void ExtremesAVX2(const int32_t* buffer, int64_t count, int32_t& largest,
                                                  int32_t& least) {
  ExtremesOf(buffer, count, largest, least);
}
#endif

void WholeBlockExtremes(const int32_t* buffer, int64_t count, int32_t& largest, int32_t& least) {
#if defined(__x86_64__)
  // The path is chosen at run time; without AVX2 the same loop runs as built for the baseline.
  if (LUseAVX2()) return ExtremesAVX2(buffer, count, largest, least);
#endif
  ExtremesOf(buffer, count, largest, least);
}

int32_t Peak(const int32_t* buffer, int64_t count, int64_t stride) {
  int32_t largest = 0, least = 0;
  if (stride == 1) {
    WholeBlockExtremes(buffer, count, largest, least);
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
    // Shifting by 5 first keeps each square within 2^52, so long blocks still sum in 64 bits; for
    // example, v = 1024 adds 32² = 1024.
    int64_t shifted = v >> 5;
    sum += uint64_t(shifted * shifted);
  });
  return sum / uint64_t(count);
}

int32_t Gained(int32_t value, int32_t gain) {
  // The gain is in 1/512, so a gain of 768 turns 1000 into 1000 × 768 >> 9 = 1500. The 64-bit
  // product cannot overflow, and the clamp holds the result to 32 bits.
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
  // Values already inside the range are left as they are.
  for (int64_t i = 0; i < count; ++i) buffer[i] = std::clamp(buffer[i], kSoundFullScaleNegative, kSoundFullScale);
}
