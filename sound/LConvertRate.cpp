#include "sound/LConvertRate.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <numeric>

#include "sound/LSoundBuffer.h"
#include "sound/LSoundCPU.h"

namespace {

// The modified Bessel function I0 by its first seven terms.
long double BesselI0(long double y) {
  long double term = y * y / 4, sum = 1 + term;
  for (int k = 2; k <= 6; ++k) {
    term = term * y * y / (4.0L * k * k);
    sum += term;
  }
  return sum;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// One output value: the window's two half-sums of 32-bit products, each in 64 bits.
int64_t WindowSum(const int32_t* in, const int32_t* row) {
  int64_t first = 0, second = 0;
  for (int k = 0; k < 32; ++k) first += int64_t(in[k]) * row[k];
  for (int k = 32; k < LConvertRateBase::kRowStride; ++k) second += int64_t(in[k]) * row[k];
  return (first >> 1) + (second >> 1);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline int64_t HalfSumAVX2(const int32_t* in, const int32_t* row) {
  // Normalised values and coefficients keep every product within 32 bits; the sums need 64.
  __m256i sum = _mm256_setzero_si256();
  for (int k = 0; k < 32; k += 8) {
    __m256i products = _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k)));
    sum = _mm256_add_epi64(sum, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(products)));
    sum = _mm256_add_epi64(sum, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(products, 1)));
  }
  __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return _mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1);
}

__attribute__((target("avx2"))) int64_t WindowSumAVX2(const int32_t* in, const int32_t* row) {
  return (HalfSumAVX2(in, row) >> 1) + (HalfSumAVX2(in + 32, row + 32) >> 1);
}
#endif

using WindowSumFunction = int64_t (*)(const int32_t*, const int32_t*);
WindowSumFunction ChooseWindowSum() {
#if defined(__x86_64__)
  if (LSoundHasAVX2()) return WindowSumAVX2;
#endif
  return WindowSum;
}

// The rates after each stage of a conversion from `from` to `to`.
std::vector<int32_t> RateStages(int32_t from, int32_t to) {
  if (to >= from / 4) return {to};
  // Two stages, through twice the target, while the first stage keeps a cut-off above zero
  // (2·to / from above 3/64); beyond that, stages of at most 4:1 through the target × 4^k.
  if (int64_t(to) * 2 * 64 > int64_t(from) * 3) return {to * 2, to};
  std::vector<int32_t> stages;
  int64_t rate = to;
  while (rate * 4 < from) rate *= 4;
  for (; rate >= to; rate /= 4) stages.push_back(int32_t(rate));
  return stages;
}

}  // namespace

void LConvertRateBase::FindPhases(int32_t inRate, int32_t outRate, bool approximate, int32_t& numPhases,
                                  int32_t& step) {
  if (approximate) {
    double q = double(inRate) / outRate;
    double bestError = 1e300;
    numPhases = 1;
    for (int32_t p = 1; p <= 255; ++p) {
      double candidate = double(int64_t(q * p + 0.5) & 0xFFFF) / p;
      double error = std::fabs(candidate - q);
      if (error < bestError) {
        bestError = error;
        numPhases = p;
      }
      if (bestError < 0.00001) break;
    }
    step = int32_t(q * numPhases + 0.5);
  } else {
    int32_t r = inRate % outRate;
    // The smallest k with k·r divisible by outRate.
    numPhases = r == 0 ? 1 : outRate / std::gcd(r, outRate);
    step = int32_t(int64_t(inRate) * numPhases / outRate);
  }
  if (step == 0) step = 1;
}

void LConvertRateBase::FilterShape(int32_t inRate, int32_t outRate, bool narrow, long double& cutOff,
                                   long double& beta) {
  if (outRate <= inRate) {
    cutOff = (long double)outRate / inRate - (narrow ? 0.09375L : 0.046875L);
    beta = 4.538L;
  } else {
    cutOff = 0.975L;
    beta = 2.12L;
  }
}

int32_t LConvertRateBase::Coefficient(long double cutOff, long double beta, int32_t numPhases, int32_t phase,
                                      int tap) {
  long double x = (tap - 31) - (long double)phase / numPhases;
  if (x == 0) return int32_t(cutOff * 65536 + 0.5L);
  long double gain = cutOff * 65536 / BesselI0(beta);
  long double angle = 3.14159265358979323846264338327950288L * cutOff * x;
  long double window = BesselI0(beta * std::sqrt(std::max(0.0L, 1 - x * x / (32.0L * 32.0L))));
  return int32_t(std::lround(std::sin(angle) / angle * gain * window));
}

LConvertRateBase::LConvertRateBase(int32_t inRate, int32_t outRate, int numTaps, bool narrow, bool approximate) {
  if (inRate < 1 || outRate < 1 || numTaps != kTaps) return;
  FindPhases(inRate, outRate, approximate, numPhases, step);
  long double cutOff, beta;
  FilterShape(inRate, outRate, narrow, cutOff, beta);
  if (cutOff <= 0) return;
  // Coprime rates ask for up to 196,000 phases (50 MB): a failed allocation refuses the conversion.
  taps.reset(new (std::nothrow) int32_t[size_t(numPhases) * kRowStride]);
  if (!taps) return;
  for (int32_t phase = 0; phase < numPhases; ++phase) {
    int32_t* row = taps.get() + size_t(phase) * kRowStride;
    for (int tap = 0; tap < kTaps; ++tap) row[tap] = Coefficient(cutOff, beta, numPhases, phase, tap);
    row[kTaps] = 0;
  }
}

LSRCConvertRate::LSRCConvertRate(const LSoundSource& wrapped, int32_t targetRate, bool narrow, bool approximate)
    : LSoundProcessBase(wrapped),
      filter(wrapped->sampleRate, targetRate, LConvertRateBase::kTaps, narrow, approximate),
      block(size_t(channels) * kPlaneFrames, 0) {
  sampleRate = targetRate;
  if (targetRate < 1) {
    sampleRate = 44100;
    error = kBadFormat;
  }
  if (!filter.IsValid()) error = kBadFormat;
  if (wrapped->range <= 1048576) range = wrapped->range * 2;
}

void LSRCConvertRate::ReadSource(int frames, int64_t at) {
  scratch.resize(size_t(frames) * channels);
  source->Read(scratch.data(), frames);
  for (int channel = 0; channel < channels; ++channel) {
    int32_t* plane = Plane(channel) + at;
    const int32_t* value = scratch.data() + channel;
    for (int frame = 0; frame < frames; ++frame, value += channels) plane[frame] = *value;
  }
}

void LSRCConvertRate::ReadBuffer() {
  if (filled >= kBlockFrames - 256) {
    for (int channel = 0; channel < channels; ++channel)
      std::copy_n(Plane(channel) + filled, kCarried, Plane(channel));
    pos -= filled;
    filled = 0;
  }
  if (blockShift != 0) {
    for (int channel = 0; channel < channels; ++channel)
      for (int32_t* value = Plane(channel) + filled; value < Plane(channel) + filled + kCarried; ++value)
        *value = int32_t(uint32_t(*value) << blockShift);
  }
  int n = int(std::min<int64_t>(kBlockFrames - filled, 8192));
  ReadSource(n, filled + kCarried);
  int32_t peak = 0;
  for (int channel = 0; channel < channels; ++channel)
    peak = std::max(peak, GetBufferPeak(Plane(channel) + filled, n + kCarried, 1));
  // Every value within 16 bits, so that its product with a coefficient fits in 32.
  int shift = 0;
  while ((peak >> shift) > 32767) ++shift;
  blockShift = uint8_t(shift);
  outShift = 15 - shift;
  roundAdd = outShift > 0 ? int64_t(1) << (outShift - 1) : 0;
  if (shift > 0) {
    int32_t half = 1 << (shift - 1);
    for (int channel = 0; channel < channels; ++channel)
      for (int32_t* value = Plane(channel) + filled; value < Plane(channel) + filled + n + kCarried; ++value)
        *value = int32_t((int64_t(*value) + half) >> shift);
  }
  filled += n;
}

void LSRCConvertRate::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  if (!filter.IsValid()) {
    std::fill(buffer, buffer + size_t(frames) * channels, 0);
    return;
  }
  static const WindowSumFunction windowSum = ChooseWindowSum();
  const int64_t numPhases = filter.numPhases;
  for (int frame = 0; frame < frames; ++frame) {
    pos += phaseAcc / numPhases;
    phaseAcc %= numPhases;
    while (pos >= filled) ReadBuffer();
    const int32_t* row = filter.Row(phaseAcc);
    for (int channel = 0; channel < channels; ++channel) {
      int64_t sum = windowSum(Plane(channel) + pos, row);
      int64_t value = outShift >= 0 ? (sum + roundAdd) >> outShift : sum * (int64_t(1) << -outShift);
      *buffer++ = int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
    }
    phaseAcc += filter.step;
  }
}

void LSRCConvertRate::Seek(int64_t frame) {
  const int64_t numPhases = filter.numPhases, step = filter.step;
  int64_t q = FloorDiv(frame, numPhases);
  int64_t t = (frame - q * numPhases) * step;
  int64_t p = q * step + t / numPhases;
  phaseAcc = t % numPhases;
  int64_t start = p - 31;
  if (start < 0) {
    phaseAcc += numPhases;
    start = p - 32;
  }
  source->Seek(start);
  pos = 32;
  filled = 0;
  // The first 32 frames are outside every window that follows, but they count toward the next
  // block's peak: no stale samples there.
  for (int channel = 0; channel < channels; ++channel) std::fill_n(Plane(channel), 32, 0);
  ReadSource(31, 32);
  blockShift = 0;
  outShift = 15;
  roundAdd = 1 << 14;
}

int64_t LSRCConvertRate::GetPositionSample() const {
  const int64_t numPhases = filter.numPhases, step = filter.step;
  int64_t d = source->GetPositionSample() - 32 - filled + pos;
  return d / step * numPhases + (numPhases * (d % step) + phaseAcc) / step;
}

int64_t LSRCConvertRate::GetEndSample() const {
  const int64_t numPhases = filter.numPhases, step = filter.step;
  int64_t end = source->GetEndSample();
  return end / step * numPhases + numPhases * (end % step) / step;
}

bool LSRCConvertRate::ControlMessage(int message, long* value) {
  if (!value) return false;
  if (message == 3) {
    source->Seek(*value);
    return true;
  }
  if (message == 2) {
    *value = long(source->GetPositionSample());
    return true;
  }
  return source->ControlMessage(message, value);
}

void LSPConvertRate::OpenSource(LSoundSource& source) const {
  if (source->error || source->sampleRate == rate) return;
  for (int32_t stageRate : RateStages(source->sampleRate, rate))
    source = LSoundSource(new LSRCConvertRate(source, stageRate, false, approximate));
}

void LSPConvertRate::GetName(char* name) const { std::snprintf(name, 64, "%s", "Sample Rate Conversion"); }
