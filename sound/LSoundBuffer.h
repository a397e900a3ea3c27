#pragma once
// Measurements and level changes on blocks of internal samples.

#include <cstddef>
#include <cstdint>

// The largest magnitude over frames × channels values (0 for an empty block).
int32_t GetBufferPeak(const int32_t* buffer, int64_t frames, uint8_t channels);
// The same over one channel of the interleaved block.
int32_t GetBufferPeakChan(int channel, const int32_t* buffer, int64_t frames, uint8_t channels);
// The mean of the squares of the values shifted right by 5 (0 for an empty block), summed in
// 64 bits.
uint64_t GetBufferMeanSquare(const int32_t* buffer, int64_t frames, uint8_t channels);
uint64_t GetBufferMeanSquareChan(int channel, const int32_t* buffer, int64_t frames, uint8_t channels);
// value × gain / 512 for every value (gain in units of 1/512), the product in 64 bits and the result
// held to 32 bits.
void GainAudioBufferQuick(int32_t gain, int32_t* buffer, int64_t count);
void GainAudioBufferQuickChan(int channel, int32_t gain, int32_t* buffer, int64_t frames, uint8_t channels);
// Clips every value to the nominal range (−524288 … 524272).
void LSoundPeakLimit(int32_t* buffer, int64_t count);
