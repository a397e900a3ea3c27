#pragma once
// A 64-bit FNV-1a hash of values as they lie in memory (little-endian here), for tests that pin a
// converter's exact output: any change of any value changes the hash.

#include <cstddef>
#include <cstdint>
#include <cstring>

class LOutputHash {
 public:
  void Add(const void* bytes, size_t length) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) value = (value ^ at[i]) * 0x100000001B3ull;
  }
  uint64_t Value() const { return value; }

 private:
  uint64_t value = 0xCBF29CE484222325ull;
};
