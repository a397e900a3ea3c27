#pragma once
// The packed RGB conversions with AVX2: eight pixels at a time are loaded as B8G8R8A8 words
// (widening 5- and 6-bit fields by repeating their top bits, alpha 255 where the format has none)
// and stored from them (keeping the top bits) exactly as LPixelTraits.h does pixel by pixel.

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/LPixelTraits.h"

#if defined(__x86_64__)
namespace lrgbavx2 {

#define LRGB_AVX2 __attribute__((target("avx2"), always_inline)) inline

LRGB_AVX2 __m256i Load32(const uint8_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
LRGB_AVX2 void Store32(uint8_t* at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v); }
LRGB_AVX2 __m256i Words(const uint8_t* at) {  // eight 16-bit pixels in 32-bit lanes
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}
LRGB_AVX2 __m256i Field(__m256i words, int shift, int mask) {
  return _mm256_and_si256(_mm256_srli_epi32(words, shift), _mm256_set1_epi32(mask));
}
LRGB_AVX2 __m256i Widen5(__m256i v) { return _mm256_or_si256(_mm256_slli_epi32(v, 3), _mm256_srli_epi32(v, 2)); }
LRGB_AVX2 __m256i Widen6(__m256i v) { return _mm256_or_si256(_mm256_slli_epi32(v, 2), _mm256_srli_epi32(v, 4)); }
LRGB_AVX2 __m256i Pack(__m256i r, __m256i g, __m256i b, __m256i a) {
  return _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                         _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(a, 24)));
}
LRGB_AVX2 __m256i SwapRB() {  // within each pixel, bytes 0 and 2 change places
  return _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14,
                          13, 12, 15);
}
// Eight 32-bit lanes whose values fit 16 bits into eight words in pixel order.
LRGB_AVX2 void StoreWords(uint8_t* at, __m256i lanes) {
  __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lanes, lanes), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
}

// Pixels a loop may leave to the portable kernel at the end of a row: 24-bit loads and stores
// reach four bytes past their eight pixels.
template <class Format>
constexpr int kRoom = Format::kBytes == 3 ? 2 : 0;

template <class Src>
LRGB_AVX2 __m256i LoadBGRA(const uint8_t* at) {
  if constexpr (Src::kFormat == PF_B8G8R8A8) {
    return Load32(at);
  } else if constexpr (Src::kFormat == PF_R8G8B8A8) {
    return _mm256_shuffle_epi8(Load32(at), SwapRB());
  } else if constexpr (Src::kFormat == PF_B8G8R8) {
    // Pixels 0-3 from bytes 0-11, pixels 4-7 from bytes 12-23.
    __m256i both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), 1);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                            -1, 6, 7, 8, -1, 9, 10, 11, -1);
    return _mm256_or_si256(_mm256_shuffle_epi8(both, spread), _mm256_set1_epi32(int(0xFF000000u)));
  } else if constexpr (Src::kFormat == PF_B5G6R5) {
    __m256i w = Words(at);
    return Pack(Widen5(Field(w, 11, 31)), Widen6(Field(w, 5, 63)), Widen5(Field(w, 0, 31)), _mm256_set1_epi32(255));
  } else {
    __m256i w = Words(at);
    __m256i alpha = Src::kFormat == PF_B5G5R5A1 ? _mm256_and_si256(_mm256_sub_epi32(_mm256_setzero_si256(), Field(w, 15, 1)),
                                                                   _mm256_set1_epi32(255))
                                                : _mm256_set1_epi32(255);
    return Pack(Widen5(Field(w, 10, 31)), Widen5(Field(w, 5, 31)), Widen5(Field(w, 0, 31)), alpha);
  }
}

// The 16-bit pixel words of a 16-bit format from channels of 0-255, one pixel per 16 bits (or per
// 32 bits with the upper halves zero). `alphaBit` is 0x8000 where B5G5R5A1's alpha bit is set;
// `before` holds the words the destination had, whose spare bit B5G5R5X1 keeps.
template <class Dst>
LRGB_AVX2 __m256i Word16(__m256i r, __m256i g, __m256i b, __m256i alphaBit, __m256i before) {
  if constexpr (Dst::kFormat == PF_B5G6R5) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, _mm256_set1_epi16(0xF8)), 8),
                                           _mm256_slli_epi16(_mm256_and_si256(g, _mm256_set1_epi16(0xFC)), 3)),
                           _mm256_srli_epi16(b, 3));
  } else {
    __m256i word = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, _mm256_set1_epi16(0xF8)), 7),
                                                   _mm256_slli_epi16(_mm256_and_si256(g, _mm256_set1_epi16(0xF8)), 2)),
                                   _mm256_srli_epi16(b, 3));
    __m256i top = Dst::kFormat == PF_B5G5R5A1 ? alphaBit : _mm256_and_si256(before, _mm256_set1_epi16(int16_t(0x8000)));
    return _mm256_or_si256(word, top);
  }
}

template <class Dst>
LRGB_AVX2 void StoreBGRA(uint8_t* at, __m256i pixels) {
  if constexpr (Dst::kFormat == PF_B8G8R8A8) {
    Store32(at, pixels);
  } else if constexpr (Dst::kFormat == PF_R8G8B8A8) {
    Store32(at, _mm256_shuffle_epi8(pixels, SwapRB()));
  } else if constexpr (Dst::kFormat == PF_B8G8R8) {
    // Each half's four pixels lose their alpha bytes; the second 16-byte store overwrites the four
    // spare bytes of the first, and the caller leaves room after the last.
    const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256i packed = _mm256_shuffle_epi8(pixels, drop);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 12), _mm256_extracti128_si256(packed, 1));
  } else {
    __m256i r = Field(pixels, 16, 255), g = Field(pixels, 8, 255), b = Field(pixels, 0, 255);
    __m256i top = _mm256_and_si256(_mm256_srli_epi32(pixels, 24), _mm256_set1_epi32(0x80));
    StoreWords(at, Word16<Dst>(r, g, b, _mm256_slli_epi32(top, 8), Words(at)));
  }
}

#undef LRGB_AVX2

}  // namespace lrgbavx2

// Converts whole groups of eight pixels and returns how many it converted (the rest is the
// portable kernel's).
template <class Dst, class Src>
__attribute__((target("avx2"))) int LConvertPixelsAVX2(uint8_t* dst, const uint8_t* src, int count) {
  constexpr int room = lrgbavx2::kRoom<Dst> > lrgbavx2::kRoom<Src> ? lrgbavx2::kRoom<Dst> : lrgbavx2::kRoom<Src>;
  int i = 0;
#pragma GCC unroll 4
  for (; i + 8 + room <= count; i += 8)
    lrgbavx2::StoreBGRA<Dst>(dst + i * Dst::kBytes, lrgbavx2::LoadBGRA<Src>(src + i * Src::kBytes));
  return i;
}
#else
template <class Dst, class Src>
int LConvertPixelsAVX2(uint8_t*, const uint8_t*, int) {
  return 0;
}
#endif
