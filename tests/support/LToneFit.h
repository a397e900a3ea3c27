#pragma once
// Fitting a tone to sampled sound, to measure how cleanly a converter or codec passes it.

#include <cmath>
#include <cstddef>
#include <vector>

// The level of the component at `frequency` and of what is left after removing it (both in dB
// against a full-scale sine), over one channel of interleaved values, `skip` frames left out at
// both ends.
struct ToneFit {
  double levelDb;
  double residualDb;
};
template <class Value>
ToneFit FitTone(const std::vector<Value>& values, int channels, int channel, double frequency, int32_t rate,
                size_t skip, double fullScale = 524272) {
  // Least squares for a·cos + b·sin + c.
  double sums[3][3] = {}, right[3] = {};
  size_t frames = values.size() / size_t(channels);
  for (size_t n = skip; n < frames - skip; ++n) {
    double w = 2 * M_PI * frequency * double(n) / rate;
    double basis[3] = {std::cos(w), std::sin(w), 1};
    double y = values[n * size_t(channels) + size_t(channel)];
    for (int i = 0; i < 3; ++i) {
      right[i] += basis[i] * y;
      for (int j = 0; j < 3; ++j) sums[i][j] += basis[i] * basis[j];
    }
  }
  // Gaussian elimination on the 3×3 system.
  for (int i = 0; i < 3; ++i)
    for (int k = i + 1; k < 3; ++k) {
      double f = sums[k][i] / sums[i][i];
      for (int j = 0; j < 3; ++j) sums[k][j] -= f * sums[i][j];
      right[k] -= f * right[i];
    }
  double x[3];
  for (int i = 2; i >= 0; --i) {
    x[i] = right[i];
    for (int j = i + 1; j < 3; ++j) x[i] -= sums[i][j] * x[j];
    x[i] /= sums[i][i];
  }
  double residual = 0;
  size_t count = 0;
  for (size_t n = skip; n < frames - skip; ++n, ++count) {
    double w = 2 * M_PI * frequency * double(n) / rate;
    double e = values[n * size_t(channels) + size_t(channel)] - (x[0] * std::cos(w) + x[1] * std::sin(w) + x[2]);
    residual += e * e;
  }
  double amplitude = std::hypot(x[0], x[1]);
  return {20 * std::log10(amplitude / fullScale),
          10 * std::log10(residual / double(count) / (fullScale * fullScale / 2))};
}
