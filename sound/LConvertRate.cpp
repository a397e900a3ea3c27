#include "sound/LConvertRate.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "sound/LSoundBuffer.h"
#include "foundation/LVectorPath.h"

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

// How a block's window sums become output values: the block's normalising shift undone.
struct RateScale {
  int outShift;
  int64_t roundAdd;
};

// One output value from the sums of a window's 16-bit taps (first half, second half): the centre
// taps' products (each within 32 bits: |value| <= 32768, |tap| < 65536) are added in 64 bits, the
// half-sums halved and added, and the block's scale undone.
inline int32_t FinishWindow(int64_t firstSmall, int64_t secondSmall, const int16_t* in, const int32_t* centre,
                            const RateScale& scale) {
  int64_t first = firstSmall + int64_t(in[31]) * centre[0];
  int64_t second = secondSmall + int64_t(in[32]) * centre[1];
  int64_t sum = (first >> 1) + (second >> 1);
  int64_t value = scale.outShift >= 0 ? (sum + scale.roundAdd) >> scale.outShift : sum * (int64_t(1) << -scale.outShift);
  return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The loops that compute one output value of a window (Mono) or of two channels' windows from one
// row (Stereo). The portable loop sums in 64 bits; the vector loops sum the 16-bit taps in 32 bits,
// which gives the same values where the table's VectorSumsExact.
struct PortableWindow {
  static int32_t Mono(const int16_t* in, const int16_t* row, const int32_t* centre, const RateScale& scale) {
    int64_t first = 0, second = 0;
    for (int k = 0; k < 32; ++k) first += int32_t(in[k]) * row[k];
    for (int k = 32; k < LConvertRateBase::kRowStride; ++k) second += int32_t(in[k]) * row[k];
    return FinishWindow(first, second, in, centre, scale);
  }
  static void Stereo(const int16_t* left, const int16_t* right, const int16_t* row, const int32_t* centre,
                     const RateScale& scale, int32_t* out) {
    out[0] = Mono(left, row, centre, scale);
    out[1] = Mono(right, row, centre, scale);
  }
};

// Whether a loop computes four stereo outputs at a time from a group (Stereo4).
template <class Window>
concept BatchedWindow = requires { &Window::Stereo4; };
// Whether a loop computes sixteen stereo outputs at a time from a wide group (StereoWide).
template <class Window>
concept WideWindow = requires { &Window::StereoWide; };

#if defined(__x86_64__)
inline __m128i Load8(const int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// The two 32-bit sums of a window's halves, each as four partial sums.
inline void HalfSums8(const int16_t* in, const int16_t* row, __m128i& first, __m128i& second) {
  first = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(Load8(in), Load8(row)), _mm_madd_epi16(Load8(in + 8), Load8(row + 8))),
                        _mm_add_epi32(_mm_madd_epi16(Load8(in + 16), Load8(row + 16)),
                                      _mm_madd_epi16(Load8(in + 24), Load8(row + 24))));
  second = _mm_add_epi32(
      _mm_add_epi32(_mm_madd_epi16(Load8(in + 32), Load8(row + 32)), _mm_madd_epi16(Load8(in + 40), Load8(row + 40))),
      _mm_add_epi32(_mm_madd_epi16(Load8(in + 48), Load8(row + 48)), _mm_madd_epi16(Load8(in + 56), Load8(row + 56))));
}

// [a0 a1 a2 a3], [b0 b1 b2 b3] → [a0+a2, b0+b2, a1+a3, b1+b3].
inline __m128i Fold(__m128i a, __m128i b) { return _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b)); }

struct SSE2Window {
  static int32_t Mono(const int16_t* in, const int16_t* row, const int32_t* centre, const RateScale& scale) {
    __m128i first, second;
    HalfSums8(in, row, first, second);
    __m128i folded = Fold(first, second);
    folded = _mm_add_epi32(folded, _mm_unpackhi_epi64(folded, folded));
    return FinishWindow(_mm_cvtsi128_si32(folded), _mm_cvtsi128_si32(_mm_srli_si128(folded, 4)), in, centre, scale);
  }
  static void Stereo(const int16_t* left, const int16_t* right, const int16_t* row, const int32_t* centre,
                     const RateScale& scale, int32_t* out) {
    __m128i leftFirst, leftSecond, rightFirst, rightSecond;
    HalfSums8(left, row, leftFirst, leftSecond);
    HalfSums8(right, row, rightFirst, rightSecond);
    __m128i l = Fold(leftFirst, leftSecond), r = Fold(rightFirst, rightSecond);
    __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(l, r), _mm_unpackhi_epi64(l, r));  // [first, second] L, R
    alignas(16) int32_t four[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(four), sums);
    out[0] = FinishWindow(four[0], four[1], left, centre, scale);
    out[1] = FinishWindow(four[2], four[3], right, centre, scale);
  }
};

__attribute__((target("avx2"), always_inline)) inline __m256i Load16(const int16_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"), always_inline)) inline void HalfSums16(const int16_t* in, const int16_t* row,
                                                                       __m256i& first, __m256i& second) {
  first = _mm256_add_epi32(_mm256_madd_epi16(Load16(in), Load16(row)), _mm256_madd_epi16(Load16(in + 16), Load16(row + 16)));
  second = _mm256_add_epi32(_mm256_madd_epi16(Load16(in + 32), Load16(row + 32)),
                            _mm256_madd_epi16(Load16(in + 48), Load16(row + 48)));
}

__attribute__((target("avx2"), always_inline)) inline __m256i Fold16(__m256i a, __m256i b) {
  return _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}

// (a + b) >> 1 without overflow: the bits both have, and half of those only one has.
__attribute__((target("avx2"), always_inline)) inline __m256i HalfOfSum(__m256i a, __m256i b) {
  return _mm256_add_epi32(_mm256_and_si256(a, b), _mm256_srai_epi32(_mm256_xor_si256(a, b), 1));
}

// Taps 31 and 32 of the windows of a group's four outputs as [0L 0R … 3L 3R], each lane one 32-bit
// load of two 16-bit values. Built in registers: stored as scalars and loaded as a vector they
// would wait for the stores.
__attribute__((target("avx2"), always_inline)) inline __m256i CentreValues(const int16_t* left, const int16_t* right,
                                                                           const LConvertRateBase::Group& group) {
  __m128i pairs[4];
  for (int j = 0; j < 4; ++j)
    pairs[j] = _mm_unpacklo_epi32(_mm_loadu_si32(left + group.frame[j] + 31), _mm_loadu_si32(right + group.frame[j] + 31));
  return _mm256_set_m128i(_mm_unpacklo_epi64(pairs[2], pairs[3]), _mm_unpacklo_epi64(pairs[0], pairs[1]));
}

// The eight stereo values of four outputs from their half-sums (small1, small2: [0L 0R … 3L 3R]),
// their taps 31 and 32 (each lane two 16-bit values) and their centre coefficients (the group's
// centreTaps), exactly as Stereo finishes one.
__attribute__((target("avx2"), always_inline)) inline __m256i FinishPairs(__m256i small1, __m256i small2,
                                                                          __m256i values, __m256i taps,
                                                                          const RateScale& scale) {
  __m256i products1 = _mm256_mullo_epi32(_mm256_srai_epi32(_mm256_slli_epi32(values, 16), 16),
                                         _mm256_shuffle_epi32(taps, _MM_SHUFFLE(2, 2, 0, 0)));
  __m256i products2 = _mm256_mullo_epi32(_mm256_srai_epi32(values, 16), _mm256_shuffle_epi32(taps, _MM_SHUFFLE(3, 3, 1, 1)));
  __m256i total = HalfOfSum(HalfOfSum(small1, products1), HalfOfSum(small2, products2));
  total = _mm256_add_epi32(total, _mm256_set1_epi32(int32_t(scale.roundAdd >> 1)));
  return _mm256_sra_epi32(total, _mm_cvtsi32_si128(scale.outShift - 1));
}

struct AVX2Window {
  __attribute__((target("avx2"))) static inline int32_t Mono(const int16_t* in, const int16_t* row,
                                                             const int32_t* centre, const RateScale& scale) {
    __m256i first, second;
    HalfSums16(in, row, first, second);
    __m256i folded = Fold16(first, second);
    folded = _mm256_add_epi32(folded, _mm256_unpackhi_epi64(folded, folded));
    __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
    return FinishWindow(_mm_cvtsi128_si32(sums), _mm_extract_epi32(sums, 1), in, centre, scale);
  }

  // Both channels' values are finished in the vector unit in 32-bit lanes, exactly: with
  // s = m + p (m a half's 16-bit taps' sum, p its centre product, both within 32 bits),
  // s >> 1 = (m >> 1) + (p >> 1) + (m & p & 1), within 32 bits; and with h1, h2 those halves and
  // roundAdd = 2r (outShift >= 2), (h1 + h2 + roundAdd) >> outShift
  //   = ((h1 >> 1) + (h2 >> 1) + r + (h1 & h2 & 1)) >> (outShift - 1).
  // A block scaled further (sound louder than 2^28) goes through FinishWindow.
  __attribute__((target("avx2"))) static inline void Stereo(const int16_t* left, const int16_t* right,
                                                            const int16_t* row, const int32_t* centre,
                                                            const RateScale& scale, int32_t* out) {
    __m256i leftFirst, leftSecond, rightFirst, rightSecond;
    HalfSums16(left, row, leftFirst, leftSecond);
    HalfSums16(right, row, rightFirst, rightSecond);
    __m256i l = Fold16(leftFirst, leftSecond), r = Fold16(rightFirst, rightSecond);
    __m256i both = _mm256_add_epi32(_mm256_unpacklo_epi64(l, r), _mm256_unpackhi_epi64(l, r));
    __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    if (scale.outShift < 2) {
      out[0] = FinishWindow(_mm_cvtsi128_si32(sums), _mm_extract_epi32(sums, 1), left, centre, scale);
      out[1] = FinishWindow(_mm_extract_epi32(sums, 2), _mm_extract_epi32(sums, 3), right, centre, scale);
      return;
    }
    __m128i small = _mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 1, 2, 0));  // first L, R, second L, R
    int32_t leftCentre, rightCentre;
    std::memcpy(&leftCentre, left + 31, 4);
    std::memcpy(&rightCentre, right + 31, 4);
    __m128i values = _mm_cvtepi16_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(leftCentre), _mm_cvtsi32_si128(rightCentre)));
    values = _mm_shuffle_epi32(values, _MM_SHUFFLE(3, 1, 2, 0));  // tap 31 L, R, tap 32 L, R
    __m128i taps = _mm_shuffle_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre)), _MM_SHUFFLE(1, 1, 0, 0));
    __m128i products = _mm_mullo_epi32(values, taps);
    const __m128i one = _mm_set1_epi32(1);
    __m128i halves = _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(small, 1), _mm_srai_epi32(products, 1)),
                                   _mm_and_si128(_mm_and_si128(small, products), one));
    __m128i second = _mm_srli_si128(halves, 8);
    __m128i total = _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(halves, 1), _mm_srai_epi32(second, 1)),
                                  _mm_and_si128(_mm_and_si128(halves, second), one));
    total = _mm_add_epi32(total, _mm_set1_epi32(int32_t(scale.roundAdd >> 1)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_sra_epi32(total, _mm_cvtsi32_si128(scale.outShift - 1)));
  }

  // Four consecutive stereo outputs at once (outShift >= 2), from one group: finished as Stereo
  // does but with the eight values in one vector: the horizontal sums of the sixteen half-windows
  // are folded together, and the rounding and the centre taps' products are shared by all eight.
  __attribute__((target("avx2"))) static inline void Stereo4(const int16_t* left, const int16_t* right,
                                                             const LConvertRateBase::Group& group,
                                                             const int16_t* rowBase, const RateScale& scale,
                                                             int32_t* out) {
    __m256i firstPairs[2], secondPairs[2];
    for (int pair = 0; pair < 2; ++pair) {
      __m256i first[4], second[4];  // output 2·pair left, right, then output 2·pair + 1
      for (int k = 0; k < 2; ++k) {
        const int j = 2 * pair + k;
        const int16_t* row = rowBase + group.row[j];
        HalfSums16(left + group.frame[j], row, first[2 * k], second[2 * k]);
        HalfSums16(right + group.frame[j], row, first[2 * k + 1], second[2 * k + 1]);
      }
      firstPairs[pair] = _mm256_hadd_epi32(_mm256_hadd_epi32(first[0], first[1]), _mm256_hadd_epi32(first[2], first[3]));
      secondPairs[pair] =
          _mm256_hadd_epi32(_mm256_hadd_epi32(second[0], second[1]), _mm256_hadd_epi32(second[2], second[3]));
    }
    // Each 128-bit lane holds the sums of one half of the vectors; the lanes added give
    // [0L 0R 1L 1R 2L 2R 3L 3R].
    __m256i small1 = _mm256_add_epi32(_mm256_permute2x128_si256(firstPairs[0], firstPairs[1], 0x20),
                                      _mm256_permute2x128_si256(firstPairs[0], firstPairs[1], 0x31));
    __m256i small2 = _mm256_add_epi32(_mm256_permute2x128_si256(secondPairs[0], secondPairs[1], 0x20),
                                      _mm256_permute2x128_si256(secondPairs[0], secondPairs[1], 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        FinishPairs(small1, small2, CentreValues(left, right, group),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.centreTaps)), scale));
  }
};

// GCC 12's 512-bit intrinsics start their results from _mm512_undefined_epi32(), which it then
// reports as maybe uninitialised in every function they are inlined into (clang has no such
// warning).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define LRATE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline

// (a + b) >> 1 without overflow, as HalfOfSum.
LRATE_AVX512 __m512i HalfOfSum512(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_and_si512(a, b), _mm512_srai_epi32(_mm512_xor_si512(a, b), 1));
}

// The AVX2 loops, and sixteen consecutive stereo outputs a pass from a wide group. Each plane's
// frames from the first window's start are read as three vectors of 32; for each pair of taps two
// of them are permuted so that lane j holds output j's two frames, and one multiply-add into
// 32-bit sums (VNNI) serves all sixteen outputs. The sums come out in lanes, one per output, with
// nothing to add across lanes; they are finished as AVX2Window::Stereo finishes them, per channel,
// and interleaved.
struct AVX512Window : AVX2Window {
  struct ChannelSums {
    __m512i frames[3];
    __m512i sums[4];  // taps 0-31 (even pairs, odd pairs), then taps 32-63: chains that overlap
  };

  // Adds the taps 2k and 2k + 1 of each output to its sums; `index` picks output j's frames in
  // lane j from where the first window starts.
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) static inline void AddPair(
      ChannelSums& plane, int k, __m512i index, __m512i taps) {
    const int from = 2 * k / 32;  // the first of the two vectors that hold the frames
    __m512i& sum = plane.sums[k / 16 * 2 + k % 2];
    sum = _mm512_dpwssd_epi32(sum, _mm512_permutex2var_epi16(plane.frames[from], index, plane.frames[from + 1]), taps);
  }

  // One channel's sixteen values, from its half-sums and its windows' taps 31 and 32.
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) static inline __m512i Finish(
      const ChannelSums& plane, const LConvertRateBase::WideGroup& group, __m512i index, const RateScale& scale) {
    const __m512i small1 = _mm512_add_epi32(plane.sums[0], plane.sums[1]);
    const __m512i small2 = _mm512_add_epi32(plane.sums[2], plane.sums[3]);
    const __m512i values = _mm512_permutex2var_epi16(plane.frames[0], _mm512_add_epi16(index, _mm512_set1_epi16(31)),
                                                     plane.frames[1]);
    const __m512i products1 = _mm512_mullo_epi32(_mm512_srai_epi32(_mm512_slli_epi32(values, 16), 16),
                                                 _mm512_load_si512(group.centre31));
    const __m512i products2 = _mm512_mullo_epi32(_mm512_srai_epi32(values, 16), _mm512_load_si512(group.centre32));
    __m512i total = HalfOfSum512(HalfOfSum512(small1, products1), HalfOfSum512(small2, products2));
    total = _mm512_add_epi32(total, _mm512_set1_epi32(int32_t(scale.roundAdd >> 1)));
    return _mm512_sra_epi32(total, _mm_cvtsi32_si128(scale.outShift - 1));
  }

  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) static inline void StereoWide(
      const int16_t* left, const int16_t* right, const LConvertRateBase::WideGroup& group, const RateScale& scale,
      int32_t* out) {
    const __m512i index = _mm512_load_si512(group.window);
    ChannelSums l, r;
    for (int v = 0; v < 3; ++v) {
      l.frames[v] = _mm512_loadu_si512(left + 32 * v);
      r.frames[v] = _mm512_loadu_si512(right + 32 * v);
    }
    for (int i = 0; i < 4; ++i) l.sums[i] = r.sums[i] = _mm512_setzero_si512();
#pragma GCC unroll 32
    for (int k = 0; k < 32; ++k) {
      const __m512i at = _mm512_add_epi16(index, _mm512_set1_epi16(int16_t(2 * k % 32)));
      const __m512i taps = _mm512_load_si512(group.taps[k]);
      AddPair(l, k, at, taps);
      AddPair(r, k, at, taps);
    }
    const __m512i lv = Finish(l, group, index, scale), rv = Finish(r, group, index, scale);
    // [L0 R0 L1 R1 | L4 R4 L5 R5 | …] and [L2 R2 L3 R3 | L6 R6 L7 R7 | …] into frame order.
    const __m512i low = _mm512_unpacklo_epi32(lv, rv), high = _mm512_unpackhi_epi32(lv, rv);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi64(low, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), high));
    _mm512_storeu_si512(out + 16, _mm512_permutex2var_epi64(low, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), high));
  }
};

#undef LRATE_AVX512
#pragma GCC diagnostic pop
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
  return phases <= kMaxPhases;
}

void LConvertRateBase::FreeDeleter::operator()(void* memory) const { std::free(memory); }

LConvertRateBase::LConvertRateBase(int32_t inRate, int32_t outRate, int numTaps, bool narrow, bool approximate)
    : approximate(approximate || (RateInBounds(inRate) && RateInBounds(outRate) && !ExactTableFits(inRate, outRate))) {
  if (!RateInBounds(inRate) || !RateInBounds(outRate) || numTaps != kTaps) return;
  FindPhases(inRate, outRate, this->approximate, numPhases, step);
  long double cutOff, beta;
  FilterShape(inRate, outRate, narrow, cutOff, beta);
  if (cutOff <= 0) return;
  // At most kMaxPhases; a failed allocation refuses the conversion. Rows are 128 bytes, aligned
  // for the vector loads.
  size_t rowBytes = kRowStride * sizeof(int16_t);
  taps.reset(static_cast<int16_t*>(std::aligned_alloc(64, size_t(numPhases) * rowBytes)));
  centres.reset(new (std::nothrow) int32_t[size_t(numPhases) * 2]);
  if (!taps || !centres) {
    taps.reset();
    return;
  }
  long double gain = cutOff * 65536 / BesselI0(beta);
  vectorSumsExact = true;
  for (int32_t phase = 0; phase < numPhases; ++phase) {
    int16_t* row = taps.get() + size_t(phase) * kRowStride;
    int32_t* centre = centres.get() + size_t(phase) * 2;
    int64_t magnitudes[2] = {0, 0};
    for (int tap = 0; tap < kTaps; ++tap) {
      int32_t coefficient = CoefficientWithGain(cutOff, beta, gain, numPhases, phase, tap);
      if (tap == 31 || tap == 32) {
        centre[tap - 31] = coefficient;
        row[tap] = 0;
        continue;
      }
      // |x| >= 1 away from the centre, so |coefficient| <= 65536 / π: within 16 bits.
      row[tap] = int16_t(coefficient);
      magnitudes[tap / 32] += std::abs(coefficient);
    }
    row[kTaps] = 0;
    // Inputs lie within -32768 ... 32767: a half-sum stays within 32 bits when its magnitudes
    // add up to at most 65535.
    if (magnitudes[0] > 65535 || magnitudes[1] > 65535) vectorSumsExact = false;
  }
  if (numPhases <= kMaxGroupPhases) {
    groups.resize(size_t(numPhases));
    for (int32_t first = 0; first < numPhases; ++first) {
      Group& group = groups[size_t(first)];
      int64_t phase = first, frame = 0;
      for (int j = 0; j < 4; ++j) {
        group.row[j] = uint32_t(phase * kRowStride);
        group.centreTaps[2 * j] = Centre(phase)[0];
        group.centreTaps[2 * j + 1] = Centre(phase)[1];
        group.frame[j] = uint32_t(frame);
        phase += step;
        frame += phase / numPhases;
        phase %= numPhases;
      }
      group.nextPhase = uint32_t(phase);
      group.advance = uint32_t(frame);
    }
  }
  if (numPhases <= kMaxWidePhases && vectorSumsExact && LBestVectorPath() >= LVectorPath::kAVX512) {
    wideGroups.resize(size_t(numPhases));
    for (int32_t first = 0; first < numPhases; ++first) {
      WideGroup& group = wideGroups[size_t(first)];
      int64_t phase = first, frame = 0;
      for (int j = 0; j < kWideOutputs; ++j) {
        for (int k = 0; k < 32; ++k) {
          group.taps[k][2 * j] = Row(phase)[2 * k];
          group.taps[k][2 * j + 1] = Row(phase)[2 * k + 1];
        }
        group.centre31[j] = Centre(phase)[0];
        group.centre32[j] = Centre(phase)[1];
        group.window[2 * j] = int16_t(frame);
        group.window[2 * j + 1] = int16_t(frame + 1);
        group.lastFrame = uint32_t(frame);
        phase += step;
        frame += phase / numPhases;
        phase %= numPhases;
      }
      group.nextPhase = uint32_t(phase);
      group.advance = uint32_t(frame);
      if (group.lastFrame > 30) {  // a ratio above about 2:1: the four-output loop serves
        wideGroups.clear();
        break;
      }
    }
  }
}

LSRCConvertRate::LSRCConvertRate(const LSoundSource& wrapped, int32_t targetRate, bool narrow, bool approximate)
    : LSoundProcessBase(wrapped),
      filter(wrapped->sampleRate, targetRate, LConvertRateBase::kTaps, narrow, approximate),
      block(size_t(channels) * kPlaneFrames + kOverread, 0),
      carried(size_t(channels) * kCarried, 0) {
  sampleRate = targetRate;
  if (targetRate < 1) {
    sampleRate = 44100;
    error = kBadFormat;
  }
  if (!filter.IsValid()) error = kBadFormat;
  if (wrapped->range <= 1048576) range = wrapped->range * 2;
}

void LSRCConvertRate::ReadSource(int frames) {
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
}

namespace {

// (value + 2^(shift-1)) >> shift of interleaved values into one plane per channel, in 32 bits as
// (value >> shift) + bit shift-1 of value (a value may be INT32_MAX), with loops the compiler
// vectorises for the channel counts that matter.
template <int kChannels>
__attribute__((always_inline)) inline void NormaliseInto(int16_t* const* planes, int channels, const int32_t* in,
                                                         int frames, int shift) {
  const int count = kChannels ? kChannels : channels;
  if (shift == 0) {  // the common case of sound within 16 bits
    for (int channel = 0; channel < count; ++channel)
      for (int frame = 0; frame < frames; ++frame) planes[channel][frame] = int16_t(in[frame * count + channel]);
    return;
  }
  for (int channel = 0; channel < count; ++channel)
    for (int frame = 0; frame < frames; ++frame) {
      int32_t value = in[frame * count + channel];
      planes[channel][frame] = int16_t((value >> shift) + ((value >> (shift - 1)) & 1));
    }
}

void Normalise(int16_t* const* planes, int channels, const int32_t* in, int frames, int shift) {
  if (channels == 1) return NormaliseInto<1>(planes, channels, in, frames, shift);
  if (channels == 2) return NormaliseInto<2>(planes, channels, in, frames, shift);
  NormaliseInto<0>(planes, channels, in, frames, shift);
}

#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) void NormaliseAVX2(int16_t* const* planes, int channels, const int32_t* in,
                                                           int frames, int shift) {
  Normalise(planes, channels, in, frames, shift);
}
#endif

}  // namespace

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
      const int16_t* plane = Plane(channel) + filled;
      for (int frame = 0; frame < kCarried; ++frame)
        carried[size_t(frame) * channels + channel] = int32_t(uint32_t(int32_t(plane[frame])) << blockShift);
    }
  }
  carriedUnscaled = false;
  int n = int(std::min<int64_t>(kBlockFrames - filled, kReadFrames));
  ReadSource(n);
  int32_t peak = std::max(GetBufferPeak(carried.data(), kCarried, channels), GetBufferPeak(scratch.data(), n, channels));
  // Every value within 16 bits after rounding, so that the multiply-adds take it.
  int shift = 0;
  while (((int64_t(peak) + (shift ? int64_t(1) << (shift - 1) : 0)) >> shift) > 32767) ++shift;
  blockShift = uint8_t(shift);
  outShift = 15 - shift;
  roundAdd = outShift > 0 ? int64_t(1) << (outShift - 1) : 0;
  int16_t* planes[256];
  for (int channel = 0; channel < channels; ++channel) planes[channel] = Plane(channel) + filled;
  // Values and halves in 64 bits: a value may be INT32_MAX.
  for (int channel = 0; channel < channels; ++channel)
    for (int frame = 0; frame < kCarried; ++frame)
      planes[channel][frame] = int16_t((int64_t(carried[size_t(frame) * channels + channel]) +
                                        (shift ? int64_t(1) << (shift - 1) : 0)) >> shift);
  for (int channel = 0; channel < channels; ++channel) planes[channel] += kCarried;
#if defined(__x86_64__)
  if (LUseAVX2()) NormaliseAVX2(planes, channels, scratch.data(), n, shift);
  else
#endif
    Normalise(planes, channels, scratch.data(), n, shift);
  filled += n;
}

template <class Window>
inline void LSRCConvertRate::Produce(int32_t* buffer, int frames) {
  const int64_t numPhases = filter.numPhases, step = filter.step;
  const int channelCount = channels;
  int64_t position = pos, phase = phaseAcc;
  for (int frame = 0; frame < frames;) {
    while (phase >= numPhases) {  // at most a few times: a stage converts 4:1 at most
      phase -= numPhases;
      ++position;
    }
    if (position >= filled) {
      pos = position;
      while (pos >= filled) ReadBuffer();
      position = pos;
    }
    // The frames the block holds, with its scale and planes in registers.
    const RateScale scale{outShift, roundAdd};
    const int64_t end = filled;
    const int16_t* left = Plane(0);
    const int16_t* right = Plane(channelCount > 1 ? 1 : 0);
    if constexpr (WideWindow<Window>) {
      const LConvertRateBase::WideGroup* wide = filter.WideGroups();
      if (channelCount == 2 && scale.outShift >= 2 && wide) {
        // Sixteen outputs a pass, from the wide group of the first one's phase (the phase is below
        // numPhases here, and every group's next phase is too).
        constexpr int kOutputs = LConvertRateBase::kWideOutputs;
        for (; frame + kOutputs <= frames; frame += kOutputs, buffer += 2 * kOutputs) {
          const LConvertRateBase::WideGroup& group = wide[phase];
          if (position + group.lastFrame >= end) break;
          Window::StereoWide(left + position, right + position, group, scale, buffer);
          position += group.advance;
          phase = group.nextPhase;
        }
      }
    }
    if constexpr (BatchedWindow<Window>) {
      const LConvertRateBase::Group* groups = filter.Groups();
      if (channelCount == 2 && scale.outShift >= 2 && groups) {
        // Four outputs a pass, their rows and windows looked up by the first one's phase. The
        // table's start is read once: the stores of the output could otherwise make the compiler
        // read it again for every pass.
        const int16_t* const rowBase = filter.Row(0);
        for (; frame + 4 <= frames; frame += 4, buffer += 8) {
          const LConvertRateBase::Group& group = groups[phase];
          if (position + group.frame[3] >= end) break;
          Window::Stereo4(left + position, right + position, group, rowBase, scale, buffer);
          position += group.advance;
          phase = group.nextPhase;
        }
      }
    }
    for (; frame < frames; ++frame) {
      while (phase >= numPhases) {
        phase -= numPhases;
        ++position;
      }
      if (position >= end) break;
      const int16_t* row = filter.Row(phase);
      const int32_t* centre = filter.Centre(phase);
      if (channelCount == 2) {
        Window::Stereo(left + position, right + position, row, centre, scale, buffer);
        buffer += 2;
      } else if (channelCount == 1) {
        *buffer++ = Window::Mono(left + position, row, centre, scale);
      } else {
        int channel = 0;
        for (; channel + 1 < channelCount; channel += 2, buffer += 2)
          Window::Stereo(Plane(channel) + position, Plane(channel + 1) + position, row, centre, scale, buffer);
        if (channel < channelCount) *buffer++ = Window::Mono(Plane(channel) + position, row, centre, scale);
      }
      phase += step;
    }
  }
  pos = position;
  phaseAcc = phase;
}

void LSRCConvertRate::ProducePortable(int32_t* buffer, int frames) { Produce<PortableWindow>(buffer, frames); }

#if defined(__x86_64__)
void LSRCConvertRate::ProduceSSE2(int32_t* buffer, int frames) { Produce<SSE2Window>(buffer, frames); }

// Flattened, so that the window sums are inlined into a loop compiled for AVX2.
__attribute__((target("avx2"), flatten)) void LSRCConvertRate::ProduceAVX2(int32_t* buffer, int frames) {
  Produce<AVX2Window>(buffer, frames);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), flatten)) void LSRCConvertRate::ProduceAVX512(
    int32_t* buffer, int frames) {
  Produce<AVX512Window>(buffer, frames);
}
#else
void LSRCConvertRate::ProduceSSE2(int32_t* buffer, int frames) { ProducePortable(buffer, frames); }
void LSRCConvertRate::ProduceAVX2(int32_t* buffer, int frames) { ProducePortable(buffer, frames); }
void LSRCConvertRate::ProduceAVX512(int32_t* buffer, int frames) { ProducePortable(buffer, frames); }
#endif

void LSRCConvertRate::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  if (!filter.IsValid()) {
    std::fill(buffer, buffer + size_t(frames) * channels, 0);
    return;
  }
  LVectorPath path = filter.VectorSumsExact() ? LVectorPathInUse() : LVectorPath::kPortable;
  if (path == LVectorPath::kAVX512) return ProduceAVX512(buffer, frames);
  if (path == LVectorPath::kAVX2) return ProduceAVX2(buffer, frames);
  if (path == LVectorPath::kSSE2) return ProduceSSE2(buffer, frames);
  ProducePortable(buffer, frames);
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
  ReadSource(31);
  std::fill_n(carried.begin(), size_t(32) * channels, 0);
  std::copy(scratch.begin(), scratch.end(), carried.begin() + ptrdiff_t(32) * channels);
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
