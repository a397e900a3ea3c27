#pragma once
// The packed RGB conversions that only reorder the bytes of 32-bit pixels (B8G8R8A8 and
// R8G8B8A8, either way) with AVX-512: sixteen pixels a load, one byte shuffle, one store, each store within one cache line. The other
// pairs convert field by field, which the AVX2 loops do at the speed of memory already.

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/LPixelTraits.h"

// Whether the pair has an AVX-512 loop.
template <class Dst, class Src>
constexpr bool kLSwapsRB = (Dst::kFormat == PF_B8G8R8A8 && Src::kFormat == PF_R8G8B8A8) ||
                           (Dst::kFormat == PF_R8G8B8A8 && Src::kFormat == PF_B8G8R8A8);

#if defined(__x86_64__)
// Converts whole groups of sixteen pixels and returns how many it converted (the rest is left to
// the narrower loops).
template <class Dst, class Src>
__attribute__((target("avx512f,avx512bw"))) int LConvertPixelsAVX512(uint8_t* dst, const uint8_t* src, int count) {
  static_assert(kLSwapsRB<Dst, Src>);
  // Within each pixel, bytes 0 and 2 change places (byte order 2, 1, 0, 3 in every 32-bit lane).
  const __m512i swap = _mm512_set4_epi32(0x0F0C0D0E, 0x0B08090A, 0x07040506, 0x03000102);
  int i = 0;
  // A 64-byte store across two cache lines costs about two: the first pixels up to the
  // destination's next 64-byte boundary go under a mask, so that every store after them is whole.
  const uintptr_t at = reinterpret_cast<uintptr_t>(dst);
  const int head = int((-at & 63) / 4);
  if (at % 4 == 0 && head > 0 && head + 16 <= count) {
    const __mmask16 first = __mmask16((1u << head) - 1);
    _mm512_mask_storeu_epi32(dst, first, _mm512_shuffle_epi8(_mm512_maskz_loadu_epi32(first, src), swap));
    i = head;
  }
#pragma GCC unroll 4
  for (; i + 16 <= count; i += 16)
    _mm512_storeu_si512(dst + 4 * i, _mm512_shuffle_epi8(_mm512_loadu_si512(src + 4 * i), swap));
  return i;
}
#else
template <class Dst, class Src>
int LConvertPixelsAVX512(uint8_t*, const uint8_t*, int) {
  return 0;
}
#endif
