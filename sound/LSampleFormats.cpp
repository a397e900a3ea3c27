#include "sound/LSampleFormats.h"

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

int32_t LSFULAW::Get(uint8_t b) {
  uint8_t inverted = uint8_t(~b);
  int e = inverted >> 4 & 7;
  int32_t magnitude = ((inverted & 15) << (e + 7)) + kULawDecodeBase[e];
  return b < 128 ? -magnitude : magnitude;
}

uint8_t LSFULAW::Set(int32_t v) {
  int sign = 0;
  int64_t magnitude = v;
  if (v < 0) {
    sign = 128;
    magnitude = -int64_t(v);
  }
  int e = 0;
  while (e < 7 && magnitude >= kULawEncodeBase[e + 1]) ++e;
  int64_t q = (magnitude - kULawEncodeBase[e]) >> (e + 7);
  if (q > 15) q = 15;
  return uint8_t(~(sign | e << 4 | int(q)));
}

int32_t LSFALAW::Get(uint8_t b) {
  int e = ((b ^ 0x50) >> 4) & 7;
  int32_t magnitude = ((b & 15) ^ 5) * kALawStep[e] + kALawDecodeBase[e];
  return (b ^ 0x55) < 128 ? -magnitude : magnitude;
}

uint8_t LSFALAW::Set(int32_t v) {
  int sign = v >= 0 ? 128 : 0;
  int64_t magnitude = v >= 0 ? int64_t(v) : -int64_t(v);
  int e = 0;
  while (e < 7 && magnitude >= kALawBase[e + 1]) ++e;
  int64_t q = (magnitude - kALawBase[e]) / kALawStep[e];
  if (q > 15) q = 15;
  return uint8_t((sign | e << 4 | int(q)) ^ 0x55);
}
