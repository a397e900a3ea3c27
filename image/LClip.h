#pragma once
// Clamps a converter's intermediate value to 0...255. The formulas produce values from -1024 to
// 1279; min/max gives the same result as a lookup table over that range and lets the compiler
// vectorise the row loops, with no shared table to fill.

#include <algorithm>
#include <cstdint>

inline uint8_t LClip(int value) { return uint8_t(std::min(255, std::max(0, value))); }
