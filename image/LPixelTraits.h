#pragma once
// How each packed RGB pixel format stores a colour. Load gives 8-bit channels (5- and 6-bit
// fields widened by repeating their top bits) and an alpha (255 for formats without one); Store
// keeps the top bits of each channel.

#include <cstdint>
#include <cstring>

#include "foundation/LImageFormat.h"

struct LRGBA {
  int r, g, b, a;
};

inline int LWiden5(int v) { return (v << 3) | (v >> 2); }
inline int LWiden6(int v) { return (v << 2) | (v >> 4); }
inline uint16_t LLoad16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void LStore16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline uint32_t LLoad32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void LStore32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Stored as one little-endian word, which the compiler handles best.
struct LPFB8G8R8A8 {
  static constexpr pixelformat_t kFormat = PF_B8G8R8A8;
  static constexpr int kBytes = 4;
  static LRGBA Load(const uint8_t* p) { return {p[2], p[1], p[0], p[3]}; }
  static void Store(uint8_t* p, LRGBA c) {
    LStore32(p, uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16 | uint32_t(c.a) << 24);
  }
};

struct LPFR8G8B8A8 {
  static constexpr pixelformat_t kFormat = PF_R8G8B8A8;
  static constexpr int kBytes = 4;
  static LRGBA Load(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }
  static void Store(uint8_t* p, LRGBA c) {
    p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = uint8_t(c.a);
  }
};

struct LPFB8G8R8 {
  static constexpr pixelformat_t kFormat = PF_B8G8R8;
  static constexpr int kBytes = 3;
  static LRGBA Load(const uint8_t* p) { return {p[2], p[1], p[0], 255}; }
  static void Store(uint8_t* p, LRGBA c) { p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r); }
};

struct LPFB5G6R5 {
  static constexpr pixelformat_t kFormat = PF_B5G6R5;
  static constexpr int kBytes = 2;
  static LRGBA Load(const uint8_t* p) {
    unsigned w = LLoad16(p);
    return {LWiden5(int(w >> 11) & 31), LWiden6(int(w >> 5) & 63), LWiden5(int(w) & 31), 255};
  }
  static void Store(uint8_t* p, LRGBA c) { LStore16(p, unsigned((c.r & 0xF8) << 8 | (c.g & 0xFC) << 3 | c.b >> 3)); }
};

struct LPFB5G5R5A1 {
  static constexpr pixelformat_t kFormat = PF_B5G5R5A1;
  static constexpr int kBytes = 2;
  static LRGBA Load(const uint8_t* p) {
    unsigned w = LLoad16(p);
    return {LWiden5(int(w >> 10) & 31), LWiden5(int(w >> 5) & 31), LWiden5(int(w) & 31), (w & 0x8000) ? 255 : 0};
  }
  static void Store(uint8_t* p, LRGBA c) {
    LStore16(p, unsigned((c.r & 0xF8) << 7 | (c.g & 0xF8) << 2 | c.b >> 3 | (c.a & 0x80) << 8));
  }
};

// The alpha bit is ignored when read; when written, the bit the destination word had stays.
struct LPFB5G5R5X1 {
  static constexpr pixelformat_t kFormat = PF_B5G5R5X1;
  static constexpr int kBytes = 2;
  static LRGBA Load(const uint8_t* p) {
    LRGBA c = LPFB5G5R5A1::Load(p);
    c.a = 255;
    return c;
  }
  static void Store(uint8_t* p, LRGBA c) {
    LStore16(p, unsigned((c.r & 0xF8) << 7 | (c.g & 0xF8) << 2 | c.b >> 3) | (LLoad16(p) & 0x8000u));
  }
};
