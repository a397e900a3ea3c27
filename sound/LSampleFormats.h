#pragma once
// The internal sample scale of the sound pipeline and the stored sample formats it converts to and
// from. Internal samples are signed 32-bit integers holding 20-bit values: a 16-bit sample s is
// s × 16, nominal full scale is −524288 … 524272. Blocks are interleaved by channel.
//
// ConvertSamplesIn / ConvertSamplesOut convert count values (frames × channels), eight at a time
// with a scalar tail. Conversions into narrower formats wrap values outside the nominal range:
// writers clip first (LSoundPeakLimit). Float input is clamped to what the internal scale holds
// and NaN becomes 0.

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr int32_t kSoundFullScale = 0x7FFF0;       // 524272
constexpr int32_t kSoundFullScaleNegative = -0x80000;  // -524288
constexpr int32_t kSoundRangeDefault = 0x200000;   // what most sources may produce
constexpr int32_t kSoundRangeDouble = 0xFFFE0;

// Fine samples carry a format's whole precision as doubles, 1.0 = full scale (internal 524288):
// every integer and float format converts to them and back exactly. Integer formats round the
// other way to the nearest step, half up, and clip.
constexpr double kFineScale = 524288.0;
inline int64_t LFineToSteps(double fine, double steps, double lowest, double highest) {
  double value = fine * steps + 0.5;
  value = value == value ? value : 0.0;  // NaN is silence
  value = value < lowest ? lowest : value >= highest + 1 ? highest : value;
  int64_t whole = int64_t(value);  // toward zero; one less below zero where a fraction was cut
  return whole - (double(whole) > value);
}

// A float sample on a scale, truncated toward zero and held to what 32-bit arithmetic on internal
// samples can carry (±2^24, far beyond full scale); NaN is silence. Without branches, so that a
// block converts in vector registers.
template <class Float>
inline int32_t LFloatToInternal(Float f, Float scale) {
  constexpr Float kLimit = 16777216;
  Float value = f * scale;
  value = value == value ? value : Float(0);
  value = value > kLimit ? kLimit : value;
  value = value < -kLimit ? -kLimit : value;
  return int32_t(value);
}

// Each format: its stored type and the conversion of one value each way; formats with GetFine /
// SetFine convert fine samples too (the others go through the internal scale).
struct LSF16 {  // signed 16-bit, native (little-endian) order
  using Stored = int16_t;
  static int32_t Get(Stored s) { return int32_t(s) * 16; }
  static Stored Set(int32_t v) { return Stored(uint16_t(uint32_t(v + 8) >> 4)); }
  static double GetFine(Stored s) { return s / 32768.0; }
  static Stored SetFine(double f) { return Stored(LFineToSteps(f, 32768.0, -32768.0, 32767.0)); }
};
struct LSFBE16 {  // signed 16-bit, big-endian
  using Stored = uint16_t;
  static int32_t Get(Stored s) { return int32_t(int16_t(__builtin_bswap16(s))) * 16; }
  static Stored Set(int32_t v) { return __builtin_bswap16(uint16_t(uint32_t(v + 8) >> 4)); }
};
struct LSFU8 {  // unsigned 8-bit, 128 = silence
  using Stored = uint8_t;
  static int32_t Get(Stored s) { return (int32_t(s) - 128) * 4096; }
  static Stored Set(int32_t v) {
    int32_t stored = ((v + 2048) >> 12) + 128;
    return Stored(stored > 255 ? 255 : stored);
  }
  static double GetFine(Stored s) { return (int32_t(s) - 128) / 128.0; }
  static Stored SetFine(double f) { return Stored(LFineToSteps(f, 128.0, -128.0, 127.0) + 128); }
};
struct LSFS8 {  // signed 8-bit
  using Stored = int8_t;
  static int32_t Get(Stored s) { return int32_t(s) * 4096; }
  static Stored Set(int32_t v) {
    int32_t stored = (v + 2048) >> 12;
    return Stored(stored > 127 ? 127 : stored);
  }
};
struct LSFBE24 {  // signed 24-bit, big-endian: the 20 bits fill the top of the 24
  struct Stored {
    uint8_t bytes[3];
  };
  static Stored Set(int32_t v) { return {{uint8_t(v >> 12), uint8_t(v >> 4), uint8_t(v << 4)}}; }
};
struct LSFS24 {  // signed 24-bit, little-endian; rounded to the internal 20 bits
  struct Stored {
    uint8_t bytes[3];
  };
  static int32_t Value(Stored s) { return int32_t(uint32_t(s.bytes[0] | s.bytes[1] << 8 | s.bytes[2] << 16) << 8) >> 8; }
  static int32_t Get(Stored s) { return (Value(s) + 8) >> 4; }
  static Stored Set(int32_t v) {
    uint32_t u = uint32_t(v) << 4;
    return {{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)}};
  }
  static double GetFine(Stored s) { return Value(s) / 8388608.0; }
  static Stored SetFine(double f) {
    uint32_t u = uint32_t(int32_t(LFineToSteps(f, 8388608.0, -8388608.0, 8388607.0)));
    return {{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)}};
  }
};
struct LSF32 {  // signed 32-bit, native (little-endian) order; rounded to the internal 20 bits
  using Stored = int32_t;
  static int32_t Get(Stored s) { return (s >> 12) + (s >> 11 & 1); }  // (s + 2048) >> 12 without overflow
  static Stored Set(int32_t v) { return Stored(uint32_t(v) << 12); }
  static double GetFine(Stored s) { return s / 2147483648.0; }
  static Stored SetFine(double f) { return Stored(LFineToSteps(f, 2147483648.0, -2147483648.0, 2147483647.0)); }
};
struct LSFBE32 {  // signed 32-bit, big-endian
  using Stored = uint32_t;
  static int32_t Get(Stored s) {
    return int32_t((int64_t(int32_t(__builtin_bswap32(s))) + 2048) >> 12);
  }
};
struct LSFF32 {  // 32-bit float, native order, ±1.0 full scale
  using Stored = float;
  static int32_t Get(Stored f) { return LFloatToInternal(f, 524288.0f); }
  static Stored Set(int32_t v) { return float(v) * 1.9073486e-6f; }
  static double GetFine(Stored f) { return f; }
  static Stored SetFine(double f) { return Stored(f); }
};
struct LSFF64 {  // 64-bit float, native order, ±1.0 full scale
  using Stored = double;
  static int32_t Get(Stored f) { return LFloatToInternal(f, 524288.0); }
  static Stored Set(int32_t v) { return v / kFineScale; }
  static double GetFine(Stored f) { return f; }
  static Stored SetFine(double f) { return f; }
};
struct LSFFRE32 {  // 32-bit float, big-endian, ±1.0 = ±524272
  using Stored = uint32_t;
  static int32_t Get(Stored s);
  static Stored Set(int32_t v);
};
// G.711 with the standard segment bases (ITU-T G.711 on the internal scale), through tables the
// compiler builds: decoding is one value per byte; encoding takes the code (without its sign) of
// the magnitude's high bits, which decide it exactly: every µ-law segment base and threshold is a
// multiple of 64 and every step of 128; every A-law one a multiple of 4096 and every step of 256.
struct LG711Tables {
  static constexpr int kULawShift = 6;
  static constexpr int kALawShift = 8;
  static constexpr uint32_t kULawSlots = (1u << (19 - kULawShift)) + 1;  // up to 2^19; larger take the last
  static constexpr uint32_t kALawSlots = (1u << (19 - kALawShift)) + 1;
  int32_t uLawDecode[256] = {};
  int32_t aLawDecode[256] = {};
  static constexpr uint32_t kGatherPadding = 3;  // 32-bit gathers read three bytes past a code
  uint8_t uLawCode[kULawSlots + kGatherPadding] = {};
  uint8_t aLawCode[kALawSlots + kGatherPadding] = {};
  constexpr LG711Tables();

  // sign: 0 for v >= 0, all ones below; the slot of |v| (INT32_MIN included).
  template <int kShift, uint32_t kSlots>
  static uint32_t Slot(int32_t v, uint32_t& sign) {
    sign = uint32_t(v >> 31);
    uint32_t slot = ((uint32_t(v) ^ sign) - sign) >> kShift;
    return slot < kSlots ? slot : kSlots - 1;
  }
};
extern const LG711Tables kLG711Tables;

struct LSFULAW {
  using Stored = uint8_t;
  static int32_t Get(Stored b) { return kLG711Tables.uLawDecode[b]; }
  static Stored Set(int32_t v) {
    uint32_t sign;
    uint32_t slot = LG711Tables::Slot<LG711Tables::kULawShift, LG711Tables::kULawSlots>(v, sign);
    return Stored(~((sign & 128) | kLG711Tables.uLawCode[slot]));
  }
};
struct LSFALAW {
  using Stored = uint8_t;
  static int32_t Get(Stored b) { return kLG711Tables.aLawDecode[b]; }
  static Stored Set(int32_t v) {
    uint32_t sign;
    uint32_t slot = LG711Tables::Slot<LG711Tables::kALawShift, LG711Tables::kALawSlots>(v, sign);
    return Stored(((~sign & 128) | kLG711Tables.aLawCode[slot]) ^ 0x55);
  }
};

// Bytes per stored value of a format.
template <class F>
constexpr size_t LSampleBytes() {
  return sizeof(typename F::Stored);
}

template <class F>
constexpr bool kLHasFine = requires(typename F::Stored s) { F::GetFine(s); };

// Eight values per step, then the tail one by one.
template <class Out, class In, class Convert>
void ConvertEightAtATime(Out* out, const In* in, size_t count, Convert convert) {
  size_t whole = count - count % 8;
  for (size_t i = 0; i < whole; i += 8)
    for (size_t j = 0; j < 8; ++j) out[i + j] = convert(in[i + j]);
  for (size_t i = whole; i < count; ++i) out[i] = convert(in[i]);
}

// G.711 blocks: eight at a time with AVX2 gathers where the processor has them (instantiated for
// LSFULAW and LSFALAW).
template <class F>
void LConvertG711In(int32_t* out, const uint8_t* in, size_t count);
template <class F>
void LConvertG711Out(uint8_t* out, const int32_t* in, size_t count);
template <class F>
constexpr bool kLIsG711 = std::is_same_v<F, LSFULAW> || std::is_same_v<F, LSFALAW>;

template <class F>
void ConvertSamplesIn(int32_t* out, const typename F::Stored* in, size_t count) {
  if constexpr (kLIsG711<F>)
    LConvertG711In<F>(out, in, count);
  else
    ConvertEightAtATime(out, in, count, [](typename F::Stored s) { return F::Get(s); });
}

template <class F>
void ConvertSamplesInFine(double* out, const typename F::Stored* in, size_t count) {
  if constexpr (kLHasFine<F>)
    ConvertEightAtATime(out, in, count, [](typename F::Stored s) { return F::GetFine(s); });
  else
    ConvertEightAtATime(out, in, count, [](typename F::Stored s) { return F::Get(s) / kFineScale; });
}

template <class F>
void ConvertSamplesOutFine(typename F::Stored* out, const double* in, size_t count) {
  ConvertEightAtATime(out, in, count, [](double f) { return F::SetFine(f); });
}

template <class F>
void ConvertSamplesOut(typename F::Stored* out, const int32_t* in, size_t count) {
  if constexpr (kLIsG711<F>)
    LConvertG711Out<F>(out, in, count);
  else
    ConvertEightAtATime(out, in, count, [](int32_t v) { return F::Set(v); });
}
