/*
 * Add folds each buffer into the running peak, sum of squares and value count, and the level
 * getters read those three at any time.
 */
#include "sound/LSoundStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kFullScale = 524288.0;

double Decibels(double ratio) { return 20 * std::log10(ratio); }

}  // namespace

void LSoundStatistics::Add(const int32_t* buffer, int64_t frames, uint8_t channels) {
  int64_t values = frames * channels;
  double blockSum = 0;  // a block's sum first: fewer large-plus-small additions
  for (int64_t i = 0; i < values; ++i) {
    double value = buffer[i];
    blockSum += value * value;
    // The magnitude is taken in 64 bits so that INT32_MIN has one.
    peak = std::max<int64_t>(peak, std::llabs(int64_t(buffer[i])));
  }
  sumOfSquares += blockSum;
  count += values;
}

double LSoundStatistics::PeakDbfs() const { return Decibels(double(peak) / kFullScale); }

double LSoundStatistics::RmsDbfs() const {
  // With no values the level is −inf; a steady ±262144 gives 20·log10(0.5) ≈ −6.02.
  return count ? Decibels(std::sqrt(sumOfSquares / double(count)) / kFullScale) : -INFINITY;
}
