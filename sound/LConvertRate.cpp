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

// sin(π·t), the argument brought exactly within ±1/4 of a half turn first, where the library's sine
// and cosine need no reduction of their own (which is slow in extended precision).
long double SinPi(long double t) {
  constexpr long double kPi = 3.14159265358979323846264338327950288L;
  t -= 2 * (long double)int64_t(t / 2);  // now within (−2, 2)
  if (t > 1) t -= 2;
  if (t < -1) t += 2;
  long double sign = t < 0 ? -1 : 1;
  t = std::fabs(t);
  if (t > 0.5L) t = 1 - t;  // sin(π − a) = sin(a)
  return sign * (t <= 0.25L ? std::sin(kPi * t) : std::cos(kPi * (0.5L - t)));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// One output value: the window's two half-sums, each exact in 64 bits, halved and added.
struct ScalarWindow {
  static int64_t Sum(const int16_t* in, const int16_t* row) {
    int64_t first = 0, second = 0;
    const int16_t* low = row + LConvertRateBase::kRowStride;
    for (int k = 0; k < 32; ++k) first += int64_t(in[k]) * (row[k] * 256 + low[k]);
    for (int k = 32; k < LConvertRateBase::kRowStride; ++k) second += int64_t(in[k]) * (row[k] * 256 + low[k]);
    return (first >> 1) + (second >> 1);
  }
};

#if defined(__x86_64__)
__attribute__((target("avx2"), always_inline)) inline __m256i Load16(const int16_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

struct AVX2Window {
  __attribute__((target("avx2"))) static inline int64_t Sum(const int16_t* in, const int16_t* row) {
    const int16_t* low = row + LConvertRateBase::kRowStride;
    __m256i v0 = Load16(in), v1 = Load16(in + 16), v2 = Load16(in + 32), v3 = Load16(in + 48);
    // Sums of value × high part and value × low part for each half; every partial sum stays
    // within 32 × 32768 × 255, far inside 32 bits.
    __m256i high1 = _mm256_add_epi32(_mm256_madd_epi16(v0, Load16(row)), _mm256_madd_epi16(v1, Load16(row + 16)));
    __m256i low1 = _mm256_add_epi32(_mm256_madd_epi16(v0, Load16(low)), _mm256_madd_epi16(v1, Load16(low + 16)));
    __m256i high2 = _mm256_add_epi32(_mm256_madd_epi16(v2, Load16(row + 32)), _mm256_madd_epi16(v3, Load16(row + 48)));
    __m256i low2 = _mm256_add_epi32(_mm256_madd_epi16(v2, Load16(low + 32)), _mm256_madd_epi16(v3, Load16(low + 48)));
    __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(high1, low1), _mm256_hadd_epi32(high2, low2));
    // Through memory rather than lane extracts, which compete with the adds above for one port.
    alignas(16) int32_t four[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(four),
                    _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
    int64_t first = int64_t(four[0]) * 256 + four[1];
    int64_t second = int64_t(four[2]) * 256 + four[3];
    return (first >> 1) + (second >> 1);
  }
};
#endif

bool RateInBounds(int64_t rate) { return rate >= kLMinSampleRate && rate <= kLMaxSampleRate; }

// The rates after each stage of a conversion from `from` to `to`.
std::vector<int32_t> RateStages(int32_t from, int32_t to) {
  if (to >= from / 4) {
    if (int64_t(to) <= int64_t(from) * 4 || LConvertRateBase::ExactTableFits(from, to)) return {to};
    // A large rise whose table would not fit (1 Hz to 768 kHz), in steps of about 4 times, each
    // with a small table or a ratio the approximate search finds closely.
    std::vector<int32_t> stages;
    for (int32_t rate = to; rate > int64_t(from) * 4; rate /= 4) stages.insert(stages.begin(), rate);
    return stages;
  }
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
  return CoefficientWithGain(cutOff, beta, cutOff * 65536 / BesselI0(beta), numPhases, phase, tap);
}

int32_t LConvertRateBase::CoefficientWithGain(long double cutOff, long double beta, long double gain,
                                              int32_t numPhases, int32_t phase, int tap) {
  constexpr long double kPi = 3.14159265358979323846264338327950288L;
  long double x = (tap - 31) - (long double)phase / numPhases;
  if (x == 0) return int32_t(cutOff * 65536 + 0.5L);
  long double turns = cutOff * x;
  long double window = BesselI0(beta * std::sqrt(std::max(0.0L, 1 - x * x / (32.0L * 32.0L))));
  return int32_t(std::lround(SinPi(turns) / (kPi * turns) * gain * window));
}

bool LConvertRateBase::ExactTableFits(int32_t inRate, int32_t outRate) {
  int32_t phases, exactStep;
  FindPhases(inRate, outRate, false, phases, exactStep);
  return int64_t(phases) * 2 * kRowStride * int64_t(sizeof(int16_t)) <= kMaxTableBytes;
}

LConvertRateBase::LConvertRateBase(int32_t inRate, int32_t outRate, int numTaps, bool narrow, bool approximate)
    : approximate(approximate || (RateInBounds(inRate) && RateInBounds(outRate) && !ExactTableFits(inRate, outRate))) {
  if (!RateInBounds(inRate) || !RateInBounds(outRate) || numTaps != kTaps) return;
  FindPhases(inRate, outRate, this->approximate, numPhases, step);
  long double cutOff, beta;
  FilterShape(inRate, outRate, narrow, cutOff, beta);
  if (cutOff <= 0) return;
  // At most kMaxTableBytes; a failed allocation refuses the conversion.
  taps.reset(new (std::nothrow) int16_t[size_t(numPhases) * 2 * kRowStride]);
  if (!taps) return;
  long double gain = cutOff * 65536 / BesselI0(beta);
  for (int32_t phase = 0; phase < numPhases; ++phase) {
    int16_t* high = taps.get() + size_t(phase) * 2 * kRowStride;
    int16_t* low = high + kRowStride;
    for (int tap = 0; tap < kTaps; ++tap) {
      int32_t coefficient = CoefficientWithGain(cutOff, beta, gain, numPhases, phase, tap);
      high[tap] = int16_t(coefficient >> 8);
      low[tap] = int16_t(coefficient & 255);
    }
    high[kTaps] = low[kTaps] = 0;
  }
}

LSRCConvertRate::LSRCConvertRate(const LSoundSource& wrapped, int32_t targetRate, bool narrow, bool approximate)
    : LSoundProcessBase(wrapped),
      filter(wrapped->sampleRate, targetRate, LConvertRateBase::kTaps, narrow, approximate),
      block(size_t(channels) * kPlaneFrames, 0),
      unscaled(size_t(channels) * kWorkFrames, 0) {
  sampleRate = targetRate;
  if (targetRate < 1) {
    sampleRate = 44100;
    error = kBadFormat;
  }
  if (!filter.IsValid()) error = kBadFormat;
  if (wrapped->range <= 1048576) range = wrapped->range * 2;
}

void LSRCConvertRate::ReadSource(int frames, int at) {
  scratch.resize(size_t(frames) * channels);
  // Each refill asks for 8192 frames, far more than the next output needs: down a cascade of
  // stages (768 kHz to 1 Hz has ten) the lowest would read billions of frames of silence past the
  // end. Silence is the same whether read or not.
  if (source->GetPositionSample() + skipped >= source->GetSilentFrom()) {
    std::fill(scratch.begin(), scratch.end(), 0);
    skipped += frames;
  } else {
    source->Read(scratch.data(), frames);
  }
  for (int channel = 0; channel < channels; ++channel) {
    int32_t* out = Unscaled(channel) + at;
    const int32_t* value = scratch.data() + channel;
    for (int frame = 0; frame < frames; ++frame, value += channels) out[frame] = *value;
  }
}

void LSRCConvertRate::ReadBuffer() {
  if (filled >= kBlockFrames - 256) {
    for (int channel = 0; channel < channels; ++channel)
      std::copy_n(Plane(channel) + filled, kCarried, Plane(channel));
    pos -= filled;
    filled = 0;
  }
  // The carried frames at their full scale (as read, just after a seek), then the new frames.
  if (!carriedUnscaled) {
    for (int channel = 0; channel < channels; ++channel) {
      const int16_t* carried = Plane(channel) + filled;
      for (int frame = 0; frame < kCarried; ++frame)
        Unscaled(channel)[frame] = int32_t(uint32_t(int32_t(carried[frame])) << blockShift);
    }
  }
  carriedUnscaled = false;
  int n = int(std::min<int64_t>(kBlockFrames - filled, 8192));
  ReadSource(n, kCarried);
  int32_t peak = 0;
  for (int channel = 0; channel < channels; ++channel)
    peak = std::max(peak, GetBufferPeak(Unscaled(channel), n + kCarried, 1));
  // Every value within 16 bits after rounding, so that the multiply-adds take it.
  int shift = 0;
  while (((int64_t(peak) + (shift ? int64_t(1) << (shift - 1) : 0)) >> shift) > 32767) ++shift;
  blockShift = uint8_t(shift);
  outShift = 15 - shift;
  roundAdd = outShift > 0 ? int64_t(1) << (outShift - 1) : 0;
  int64_t half = shift ? int64_t(1) << (shift - 1) : 0;
  for (int channel = 0; channel < channels; ++channel) {
    const int32_t* in = Unscaled(channel);
    int16_t* out = Plane(channel) + filled;
    for (int frame = 0; frame < n + kCarried; ++frame) out[frame] = int16_t((int64_t(in[frame]) + half) >> shift);
  }
  filled += n;
}

template <class Window>
inline void LSRCConvertRate::Produce(int32_t* buffer, int frames) {
  const int64_t numPhases = filter.numPhases;
  for (int frame = 0; frame < frames; ++frame) {
    while (phaseAcc >= numPhases) {  // at most a few times: a stage converts 4:1 at most
      phaseAcc -= numPhases;
      ++pos;
    }
    while (pos >= filled) ReadBuffer();
    const int16_t* row = filter.Row(phaseAcc);
    for (int channel = 0; channel < channels; ++channel) {
      int64_t sum = Window::Sum(Plane(channel) + pos, row);
      int64_t value = outShift >= 0 ? (sum + roundAdd) >> outShift : sum * (int64_t(1) << -outShift);
      *buffer++ = int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
    }
    phaseAcc += filter.step;
  }
}

void LSRCConvertRate::ProduceScalar(int32_t* buffer, int frames) { Produce<ScalarWindow>(buffer, frames); }

#if defined(__x86_64__)
// Flattened, so that the window sums are inlined into a loop compiled for AVX2.
__attribute__((target("avx2"), flatten)) void LSRCConvertRate::ProduceAVX2(int32_t* buffer, int frames) {
  Produce<AVX2Window>(buffer, frames);
}
#endif

void LSRCConvertRate::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  if (!filter.IsValid()) {
    std::fill(buffer, buffer + size_t(frames) * channels, 0);
    return;
  }
#if defined(__x86_64__)
  if (LSoundHasAVX2()) return ProduceAVX2(buffer, frames);
#endif
  ProduceScalar(buffer, frames);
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
  skipped = 0;
  pos = 32;
  filled = 0;
  // The window's first 32 frames are silence (nothing stale from before the seek counts toward
  // the next peak); 31 frames are read as they are and normalised with the block that follows.
  for (int channel = 0; channel < channels; ++channel) std::fill_n(Unscaled(channel), 32, 0);
  ReadSource(31, 32);
  carriedUnscaled = true;
  blockShift = 0;
  outShift = 15;
  roundAdd = 1 << 14;
}

int64_t LSRCConvertRate::GetPositionSample() const {
  const int64_t numPhases = filter.numPhases, step = filter.step;
  int64_t d = source->GetPositionSample() + skipped - 32 - filled + pos;
  return d / step * numPhases + (numPhases * (d % step) + phaseAcc) / step;
}

int64_t LSRCConvertRate::GetEndSample() const {
  const int64_t numPhases = filter.numPhases, step = filter.step;
  int64_t end = source->GetEndSample();
  return end / step * numPhases + numPhases * (end % step) / step;
}

int64_t LSRCConvertRate::GetSilentFrom() const {
  // Output frame k centres its window on input frame k·step/numPhases and reaches 31 frames on.
  const int64_t numPhases = filter.numPhases, step = filter.step;
  int64_t silentIn = source->GetSilentFrom();
  if (silentIn >= (INT64_MAX - step) / (numPhases + 1) - 32) return INT64_MAX;  // not known, or far off
  silentIn += 32;
  return FloorDiv(silentIn * numPhases + step - 1, step) + 1;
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

std::vector<LRateStage> LSPConvertRate::Plan(int32_t sourceRate) const {
  std::vector<LRateStage> stages;
  if (!RateInBounds(sourceRate) || !RateInBounds(rate) || sourceRate == rate) return stages;
  int32_t from = sourceRate;
  for (int32_t stageRate : RateStages(sourceRate, rate)) {
    stages.push_back({stageRate, approximate || !LConvertRateBase::ExactTableFits(from, stageRate)});
    from = stageRate;
  }
  return stages;
}

double LSPConvertRate::RatioError(int32_t sourceRate) const {
  long double achieved = 1;  // output frames per input frame, through every stage
  int32_t from = sourceRate;
  for (const LRateStage& stage : Plan(sourceRate)) {
    int32_t phases, step;
    LConvertRateBase::FindPhases(from, stage.rate, stage.approximate, phases, step);
    achieved *= (long double)phases / step;
    from = stage.rate;
  }
  return double(achieved * sourceRate / from - 1);
}

void LSPConvertRate::OpenSource(LSoundSource& source) const {
  if (source->error || source->sampleRate == rate) return;
  if (!RateInBounds(source->sampleRate) || !RateInBounds(rate)) {
    source = LSoundSource(new LSoundSourceError(RateInBounds(rate) ? rate : 44100, source->channels,
                                                LSoundSourceBase::kUnsupported));
    return;
  }
  for (const LRateStage& stage : Plan(source->sampleRate))
    source = LSoundSource(new LSRCConvertRate(source, stage.rate, false, stage.approximate));
}

void LSPConvertRate::GetName(char* name) const { std::snprintf(name, 64, "%s", "Sample Rate Conversion"); }
