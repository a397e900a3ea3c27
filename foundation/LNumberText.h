#pragma once
// Numbers read from settings texts as the stores have always read them: strtol base 10 (leading
// digits count, garbage gives 0), clamped to the range of int as a 32-bit long was.

#include <climits>
#include <cstdlib>

inline int LTextToInt(const char* text) {
  long value = std::strtol(text ? text : "", nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}
