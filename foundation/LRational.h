#pragma once
// Exact fractions of two 32-bit integers (frame rates, time bases, aspect ratios) and the
// rescaling of 64-bit times between time bases. A zero denominator is a legal result: 1/0 and -1/0
// are plus and minus infinity, 0/0 is not a number. Every function is pure.

#include <cstdint>

struct LRational {
  int32_t num;
  int32_t den;
  friend bool operator==(const LRational&, const LRational&) = default;
};

// Rounding modes of LRescaleWithRounding and LRescaleRational.
enum LRescaleRounding {
  kLRoundTowardZero = 0,
  kLRoundAwayFromZero = 1,
  kLRoundDown = 2,     // toward minus infinity
  kLRoundUp = 3,       // toward plus infinity
  kLRoundNearest = 5,  // an exact half goes away from zero
};

long long GCD(long long a, long long b);

// Reduces num/den to lowest terms; when a term then exceeds max (0: 2^32-1) the last continued-
// fraction convergent within the limit is stored instead. True when the stored result is exact.
bool LReduceFraction(unsigned long long num, unsigned long long den, unsigned long long max, unsigned int& resultNum,
                     unsigned int& resultDen);

// The continued-fraction approximation of value with terms up to max (0 or less: 2^31-1); a
// value beyond the limit is ±1/0.
LRational LDoubleToRational(double value, int max);

LRational LMultiplyRational(LRational b, LRational c);
LRational LDivideRational(LRational b, LRational c);

// -1, 0 or 1; kLRationalIncomparable when a 0/0 is involved or zero meets an infinity.
constexpr int kLRationalIncomparable = INT32_MIN;
int LCompareRationals(const LRational& a, const LRational& b);

// a*b/c exactly, rounded by the mode. Needs c > 0, b >= 0 and a mode listed above; otherwise, and
// when the true result does not fit in 64 signed bits, the result is INT64_MIN (no value).
long long LRescaleWithRounding(long long a, long long b, long long c, int rounding);

// a counted in units of `from`, expressed in units of `to`.
long long LRescaleRational(long long a, LRational from, LRational to, int rounding);

// One frame's duration at a video rate: an exact rate given as a fraction, else the rate as a
// double (whole rates and those of 1000/1001 clocks, such as 29.97, exactly; others approximated).
// The encoder places each frame on the frame time nearest its position at this duration.
LRational LFrameDurationFor(double rate, LRational exactRate);

// A display aspect ratio such as 16:9; 0:0 means unknown.
struct LAspectRatio {
  int32_t x;
  int32_t y;

  static unsigned int GCD(unsigned int a, unsigned int b);
  void Simplify();
  friend bool operator==(const LAspectRatio&, const LAspectRatio&) = default;
};

// The sample (pixel) aspect ratio that makes a width x height picture show at displayAspect; 1/1
// for unknown ratios, square pixels, or ratios whose terms do not fit in a byte.
LRational LAspectRatioToFFMPEGSampleAspectRatio(LAspectRatio displayAspect, int width, int height);
