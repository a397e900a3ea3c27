#pragma once
// The peak and RMS level of a whole sound as sox's stats effect measures them: every value on the
// internal scale (524288 is full scale), squared and summed in 64-bit floating point, so quiet
// sound keeps its level (a ±1 LSB 16-bit square wave is −90.3 dBFS, not −inf).

#include <cstdint>

class LSoundStatistics {
 public:
  void Add(const int32_t* buffer, int64_t frames, uint8_t channels);

  // Every value was 0 (or there were none): the levels are −inf.
  bool Silent() const { return peak == 0; }
  // 20·log10 of the largest magnitude and of the root mean square, relative to full scale.
  double PeakDbfs() const;
  double RmsDbfs() const;

 private:
  int64_t peak = 0;
  double sumOfSquares = 0;
  int64_t count = 0;
};
