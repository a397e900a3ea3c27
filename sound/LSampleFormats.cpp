/*
 * Builds the G.711 decode and encode tables at compile time and converts G.711 blocks and
 * big-endian float samples. Decoding looks up one byte in a 256-entry table. Encoding looks up the
 * code of the magnitude's slot (its high bits), then adds the sign and the format's bit flipping.
 * On x86-64 with AVX2, eight values at a time go through gathers, and the scalar F::Get / F::Set
 * finish the rest, so both paths must produce the same bytes.
 */
#include "sound/LSampleFormats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/LVectorPath.h"

namespace {

// G.711 segment tables on the internal scale (16 × the 16-bit values of the standard).
constexpr int32_t kULawDecodeBase[8] = {0, 2112, 6336, 14784, 31680, 65472, 133056, 268224};
constexpr int32_t kULawEncodeBase[8] = {0, 1984, 6080, 14272, 30656, 63424, 128960, 260032};
constexpr int32_t kALawDecodeBase[8] = {128, 4224, 8448, 16896, 33792, 67584, 135168, 270336};
constexpr int32_t kALawStep[8] = {256, 256, 512, 1024, 2048, 4096, 8192, 16384};
constexpr int32_t kALawBase[8] = {0, 4096, 8192, 16384, 32768, 65536, 131072, 262144};

}  // namespace


// The bytes are swapped to native order and reinterpreted as a float, which is then scaled with
// the same clamping and NaN handling as the other float formats.
int32_t LSFFRE32::Get(uint32_t s) {
  uint32_t bits = __builtin_bswap32(s);
  float f;
  std::memcpy(&f, &bits, 4);
  return LFloatToInternal(double(f), 524272.0);
}

uint32_t LSFFRE32::Set(int32_t v) {
  // No clamping is needed: a float can hold the magnitude of any int32, rounded above 2^24.
  float f = float(double(v) / 524272.0);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return __builtin_bswap32(bits);
}

constexpr LG711Tables::LG711Tables() {
  for (int b = 0; b < 256; ++b) {
    // In µ-law, bits 4–6 of the inverted byte give the segment and its low four bits give the
    // step, so the magnitude is the step shifted by segment + 7 plus the segment base; bytes below
    // 128 decode as negative.
    uint8_t inverted = uint8_t(~b);
    int e = inverted >> 4 & 7;
    int32_t magnitude = ((inverted & 15) << (e + 7)) + kULawDecodeBase[e];
    uLawDecode[b] = b < 128 ? -magnitude : magnitude;
    // In A-law, the segment is bits 4–6 of b ^ 0x50 and the step is the low four bits of b ^ 5,
    // scaled by that segment's step size; a value of b ^ 0x55 below 128 is negative.
    e = ((b ^ 0x50) >> 4) & 7;
    magnitude = ((b & 15) ^ 5) * kALawStep[e] + kALawDecodeBase[e];
    aLawDecode[b] = (b ^ 0x55) < 128 ? -magnitude : magnitude;
  }
  // Each slot stands for magnitudes starting at slot << kULawShift. The segment is the last one
  // whose encode base that magnitude reaches. The step is capped at 15, so the top slot, which
  // also takes every larger magnitude, gets the loudest code.
  for (uint32_t slot = 0; slot < kULawSlots; ++slot) {
    int32_t magnitude = int32_t(slot << kULawShift);
    int e = 0;
    while (e < 7 && magnitude >= kULawEncodeBase[e + 1]) ++e;
    uLawCode[slot] = uint8_t(e << 4 | std::min((magnitude - kULawEncodeBase[e]) >> (e + 7), 15));
  }
  // The same search for A-law divides by the step size instead of shifting, because segments 0 and
  // 1 share a step of 256.
  for (uint32_t slot = 0; slot < kALawSlots; ++slot) {
    int32_t magnitude = int32_t(slot << kALawShift);
    int e = 0;
    while (e < 7 && magnitude >= kALawBase[e + 1]) ++e;
    aLawCode[slot] = uint8_t(e << 4 | std::min((magnitude - kALawBase[e]) / kALawStep[e], 15));
  }
}

// Being constexpr, this object is filled at compile time; the header declares it extern so the
// inline Get/Set there all read it.
constexpr LG711Tables kLG711Tables;

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t DecodeAVX2(int32_t* out, const uint8_t* in, size_t count, const int32_t* table) {
  size_t i = 0;
  // Each gather reads table[byte] with a 4-byte scale. The return value is the count done, a
  // multiple of 8, and the caller converts the tail.
  for (; i + 8 <= count; i += 8) {
    __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_i32gather_epi32(table, index, 4));
  }
  return i;
}

// The same steps as LSFULAW::Set / LSFALAW::Set on eight values: sign, magnitude, slot, code.
template <class F>
__attribute__((target("avx2"))) size_t EncodeAVX2(uint8_t* out, const int32_t* in, size_t count) {
  constexpr bool kMuLaw = std::is_same_v<F, LSFULAW>;
  constexpr int kShift = kMuLaw ? LG711Tables::kULawShift : LG711Tables::kALawShift;
  constexpr uint32_t kSlots = kMuLaw ? LG711Tables::kULawSlots : LG711Tables::kALawSlots;
  const uint8_t* codes = kMuLaw ? kLG711Tables.uLawCode : kLG711Tables.aLawCode;
  const __m256i lastSlot = _mm256_set1_epi32(int(kSlots - 1));
  const __m256i signBit = _mm256_set1_epi32(128);
  const __m256i lowByte = _mm256_set1_epi32(0xFF);
  const __m256i flip = _mm256_set1_epi32(kMuLaw ? 0xFF : 0x55);
  // Byte 0 of each 32-bit value to the front of its lane, then the two lanes' fronts together.
  const __m256i firstBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                              12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i lanesTogether = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i sign = _mm256_srai_epi32(v, 31);
    __m256i magnitude = _mm256_sub_epi32(_mm256_xor_si256(v, sign), sign);
    __m256i slot = _mm256_min_epu32(_mm256_srli_epi32(magnitude, kShift), lastSlot);
    // The gather uses scale 1 and loads 4 bytes at each code's address, which is why the code
    // tables have kGatherPadding extra bytes; only the low byte is kept.
    __m256i code = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(codes), slot, 1), lowByte);
    // µ-law sets the sign bit for negative values and then inverts the byte with 0xFF, while A-law
    // sets it for non-negative values and then XORs with 0x55, matching LSFULAW::Set and
    // LSFALAW::Set.
    __m256i signed_ = kMuLaw ? _mm256_and_si256(sign, signBit) : _mm256_andnot_si256(sign, signBit);
    __m256i bytes = _mm256_xor_si256(_mm256_or_si256(signed_, code), flip);
    // The shuffle moves each value's low byte into the first four bytes of its 128-bit lane, and
    // the permute joins both lanes' four bytes, so the low 8 bytes hold the eight codes in order.
    __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, firstBytes), lanesTogether);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
  }
  return i;
}
#else
// Without x86-64, both helpers do nothing and return 0, so the scalar loop converts every value.
size_t DecodeAVX2(int32_t*, const uint8_t*, size_t, const int32_t*) { return 0; }
template <class>
size_t EncodeAVX2(uint8_t*, const int32_t*, size_t) { return 0; }
#endif

}  // namespace

template <class F>
void LConvertG711In(int32_t* out, const uint8_t* in, size_t count) {
  const int32_t* table = std::is_same_v<F, LSFULAW> ? kLG711Tables.uLawDecode : kLG711Tables.aLawDecode;
  // LUseAVX2 is checked at run time; when it is false, done is 0 and F::Get converts the whole
  // block.
  size_t done = LUseAVX2() ? DecodeAVX2(out, in, count, table) : 0;
  ConvertEightAtATime(out + done, in + done, count - done, [](uint8_t b) { return F::Get(b); });
}

template <class F>
void LConvertG711Out(uint8_t* out, const int32_t* in, size_t count) {
  size_t done = LUseAVX2() ? EncodeAVX2<F>(out, in, count) : 0;
  ConvertEightAtATime(out + done, in + done, count - done, [](int32_t v) { return F::Set(v); });
}

// ConvertSamplesIn and ConvertSamplesOut call these only for the two G.711 formats, so these four
// instantiations cover every use.
template void LConvertG711In<LSFULAW>(int32_t*, const uint8_t*, size_t);
template void LConvertG711In<LSFALAW>(int32_t*, const uint8_t*, size_t);
template void LConvertG711Out<LSFULAW>(uint8_t*, const int32_t*, size_t);
template void LConvertG711Out<LSFALAW>(uint8_t*, const int32_t*, size_t);
