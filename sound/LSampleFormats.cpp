#include "sound/LSampleFormats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A float sample on a scale, truncated toward zero and held to what 32-bit arithmetic on internal
// samples can carry (±2^24, far beyond full scale); NaN is silence.
int32_t FloatToInternal(float f, double scale) {
  if (std::isnan(f)) return 0;
  double value = double(f) * scale;
  constexpr double kLimit = 16777216.0;
  if (value > kLimit) return int32_t(kLimit);
  if (value < -kLimit) return -int32_t(kLimit);
  return int32_t(value);
}

uint32_t Swap32(uint32_t s) { return s >> 24 | (s >> 8 & 0xFF00) | (s << 8 & 0xFF0000) | s << 24; }

// G.711 segment tables on the internal scale (16 × the 16-bit values of the standard).
constexpr int32_t kULawDecodeBase[8] = {0, 2112, 6336, 14784, 31680, 65472, 133056, 268224};
constexpr int32_t kULawEncodeBase[8] = {0, 1984, 6080, 14272, 30656, 63424, 128960, 260032};
constexpr int32_t kALawDecodeBase[8] = {128, 4224, 8448, 16896, 33792, 67584, 135168, 270336};
constexpr int32_t kALawStep[8] = {256, 256, 512, 1024, 2048, 4096, 8192, 16384};
constexpr int32_t kALawBase[8] = {0, 4096, 8192, 16384, 32768, 65536, 131072, 262144};

}  // namespace

int32_t LSFF32::Get(float f) { return FloatToInternal(f, 524288.0); }

int32_t LSFFRE32::Get(uint32_t s) {
  uint32_t bits = Swap32(s);
  float f;
  std::memcpy(&f, &bits, 4);
  return FloatToInternal(f, 524272.0);
}

uint32_t LSFFRE32::Set(int32_t v) {
  float f = float(double(v) / 524272.0);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return Swap32(bits);
}

constexpr LG711Tables::LG711Tables() {
  for (int b = 0; b < 256; ++b) {
    uint8_t inverted = uint8_t(~b);
    int e = inverted >> 4 & 7;
    int32_t magnitude = ((inverted & 15) << (e + 7)) + kULawDecodeBase[e];
    uLawDecode[b] = b < 128 ? -magnitude : magnitude;
    e = ((b ^ 0x50) >> 4) & 7;
    magnitude = ((b & 15) ^ 5) * kALawStep[e] + kALawDecodeBase[e];
    aLawDecode[b] = (b ^ 0x55) < 128 ? -magnitude : magnitude;
  }
  for (uint32_t slot = 0; slot < kULawSlots; ++slot) {
    int32_t magnitude = int32_t(slot << kULawShift);
    int e = 0;
    while (e < 7 && magnitude >= kULawEncodeBase[e + 1]) ++e;
    uLawCode[slot] = uint8_t(e << 4 | std::min((magnitude - kULawEncodeBase[e]) >> (e + 7), 15));
  }
  for (uint32_t slot = 0; slot < kALawSlots; ++slot) {
    int32_t magnitude = int32_t(slot << kALawShift);
    int e = 0;
    while (e < 7 && magnitude >= kALawBase[e + 1]) ++e;
    aLawCode[slot] = uint8_t(e << 4 | std::min((magnitude - kALawBase[e]) / kALawStep[e], 15));
  }
}

constexpr LG711Tables kLG711Tables;
