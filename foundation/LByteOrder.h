#pragma once
// Little-endian reads and writes of the fixed wire images of records, whatever the machine's order
// (and the big-endian read of the fields of MPEG headers).

#include <cstdint>
#include <cstring>

inline void LPutLE16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value);
  out[1] = uint8_t(value >> 8);
}
inline uint16_t LGetLE16(const uint8_t* in) { return uint16_t(in[0] | in[1] << 8); }
inline void LPutLE32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}
inline uint32_t LGetLE32(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}
inline void LPutLE64(uint8_t* out, uint64_t value) {
  LPutLE32(out, uint32_t(value));
  LPutLE32(out + 4, uint32_t(value >> 32));
}
inline uint32_t LGetBE32(const uint8_t* in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}
inline uint64_t LGetLE64(const uint8_t* in) { return LGetLE32(in) | uint64_t(LGetLE32(in + 4)) << 32; }
inline void LPutLEDouble(uint8_t* out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  LPutLE64(out, bits);
}
inline double LGetLEDouble(const uint8_t* in) {
  uint64_t bits = LGetLE64(in);
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}
