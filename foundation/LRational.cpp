#include "foundation/LRational.h"

#include <cmath>

namespace {

constexpr unsigned long long kNoLimit = 0xFFFFFFFFull;
constexpr unsigned long long kSignedLimit = 0x7FFFFFFFull;

unsigned long long UnsignedGCD(unsigned long long a, unsigned long long b) {
  while (b != 0) {
    unsigned long long r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Steps 3 to 6 of the reduction: lowest terms, then the convergent walk when over the limit.
bool ReduceWithLimit(unsigned long long num, unsigned long long den, unsigned long long limit, unsigned int& outNum,
                     unsigned int& outDen) {
  unsigned long long g = UnsignedGCD(num, den);
  if (g != 0) {
    num /= g;
    den /= g;
  }
  if (num <= limit && den <= limit) {
    outNum = (unsigned int)num;
    outDen = (unsigned int)den;
    return true;
  }
  // Convergents p/q; the terms are formed in 128 bits since x reaches 2^64-1.
  unsigned long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  for (;;) {
    unsigned long long x = num / den;
    unsigned __int128 p2 = (unsigned __int128)x * p1 + p0;
    if (p2 > limit) break;
    unsigned __int128 q2 = (unsigned __int128)x * q1 + q0;
    if (q2 > limit) break;
    unsigned long long r = num % den;
    p0 = p1, q0 = q1, p1 = (unsigned long long)p2, q1 = (unsigned long long)q2;
    num = den;
    den = r;
  }
  outNum = (unsigned int)p1;
  outDen = (unsigned int)q1;
  return false;
}

// Reduces a signed fraction by its magnitudes and puts the sign on the numerator.
LRational ReduceSigned(long long num, long long den, unsigned long long limit) {
  bool negative = (num < 0) != (den < 0);
  unsigned long long magnitudeNum = num < 0 ? 0ull - (unsigned long long)num : (unsigned long long)num;
  unsigned long long magnitudeDen = den < 0 ? 0ull - (unsigned long long)den : (unsigned long long)den;
  unsigned int n, d;
  ReduceWithLimit(magnitudeNum, magnitudeDen, limit, n, d);
  return {negative ? -int32_t(n) : int32_t(n), int32_t(d)};
}

}  // namespace

long long GCD(long long a, long long b) {
  while (b != 0) {
    long long r = b == -1 ? 0 : a % b;  // LLONG_MIN % -1 traps; the remainder is 0
    a = b;
    b = r;
  }
  return a;
}

bool LReduceFraction(unsigned long long num, unsigned long long den, unsigned long long max, unsigned int& resultNum,
                     unsigned int& resultDen) {
  if (den == 0) {
    resultNum = 0;
    resultDen = 1;
    return true;
  }
  return ReduceWithLimit(num, den, max ? max : kNoLimit, resultNum, resultDen);
}

LRational LDoubleToRational(double value, int max) {
  if (std::isnan(value)) return {0, 0};
  if (std::isinf(value)) return {value < 0 ? -1 : 1, 0};
  // Terms are signed 32-bit numbers: a larger limit would flip signs.
  unsigned long long limit = max > 0 ? (unsigned long long)max : kSignedLimit;
  double magnitude = std::fabs(value);
  // Beyond 2^61 the integer part alone exceeds every limit a 32-bit term allows.
  if (magnitude >= 0x1p61) return {value < 0 ? -1 : 1, 0};
  int e = int(std::log(magnitude + 1e-20) / 0.6931471805599453);
  if (e < 0) e = 0;
  long long den = 1ll << (61 - e);
  long long num = (long long)(magnitude * double(den) + 0.5);
  return ReduceSigned(value < 0 ? -num : num, den, limit);
}

LRational LMultiplyRational(LRational b, LRational c) {
  long long num = (long long)b.num * c.num;
  long long den = (long long)b.den * c.den;
  if (den == 0) return {0, 1};
  return ReduceSigned(num, den, kSignedLimit);
}

LRational LDivideRational(LRational b, LRational c) { return LMultiplyRational(b, {c.den, c.num}); }

int LCompareRationals(const LRational& a, const LRational& b) {
  long long t = (long long)a.num * b.den - (long long)b.num * a.den;
  if (t != 0) return ((t ^ a.den ^ b.den) < 0) ? -1 : 1;
  if (a.den != 0 && b.den != 0) return 0;
  if (a.num != 0 && b.num != 0) return (a.num < 0 ? -1 : 0) - (b.num < 0 ? -1 : 0);
  return kLRationalIncomparable;
}

long long LRescaleWithRounding(long long a, long long b, long long c, int rounding) {
  bool knownMode = rounding == kLRoundTowardZero || rounding == kLRoundAwayFromZero || rounding == kLRoundDown ||
                   rounding == kLRoundUp || rounding == kLRoundNearest;
  if (c <= 0 || b < 0 || !knownMode) return INT64_MIN;
  if (a < 0) {
    // The most negative value has no positive counterpart; it is taken as -INT64_MAX. A result
    // without a value stays INT64_MIN through the negation.
    unsigned long long magnitude = a == INT64_MIN ? (unsigned long long)INT64_MAX : (unsigned long long)-a;
    return (long long)(0ull - (unsigned long long)LRescaleWithRounding((long long)magnitude, b, c,
                                                                       rounding ^ ((rounding >> 1) & 1)));
  }
  long long r = 0;
  if (rounding == kLRoundNearest)
    r = c / 2;
  else if (rounding & 1)
    r = c - 1;

  if (b <= INT32_MAX && c <= INT32_MAX) {
    if (a <= INT32_MAX) return (a * b + r) / c;
    long long whole = 0, result = 0;
    if (__builtin_mul_overflow(a / c, b, &whole) || __builtin_add_overflow(whole, ((a % c) * b + r) / c, &result))
      return INT64_MIN;  // the true result does not fit
    return result;
  }
  // Exact 128-bit product; a quotient beyond 64 signed bits has no value.
  unsigned __int128 product = (unsigned __int128)(unsigned long long)a * (unsigned long long)b + (unsigned long long)r;
  unsigned __int128 quotient = product / (unsigned long long)c;
  return quotient > (unsigned __int128)INT64_MAX ? INT64_MIN : (long long)quotient;
}

long long LRescaleRational(long long a, LRational from, LRational to, int rounding) {
  return LRescaleWithRounding(a, (long long)from.num * to.den, (long long)to.num * from.den, rounding);
}

unsigned int LAspectRatio::GCD(unsigned int a, unsigned int b) {
  while (b != 0) {
    unsigned int r = a % b;
    a = b;
    b = r;
  }
  return a;
}

void LAspectRatio::Simplify() {
  unsigned int g = GCD((unsigned int)x, (unsigned int)y);
  if (g == 0) return;
  // Signed division by the unsigned divisor's value, as the terms are signed.
  x = int32_t((long long)x / (long long)g);
  y = int32_t((long long)y / (long long)g);
}

LRational LAspectRatioToFFMPEGSampleAspectRatio(LAspectRatio displayAspect, int width, int height) {
  if (displayAspect.x == 0 || displayAspect.y == 0) return {1, 1};
  LAspectRatio picture = {width, height};
  picture.Simplify();
  LAspectRatio display = displayAspect;
  display.Simplify();
  if (picture == display) return {1, 1};
  LRational sar = LDivideRational({displayAspect.x, displayAspect.y}, {width, height});
  if (sar.num <= 255 && sar.den <= 255) return sar;
  return {1, 1};
}

LRational LFrameDurationFor(double rate, LRational exact) {
  if (exact.num > 0 && exact.den > 0) {
    unsigned int num = 0, den = 0;
    LReduceFraction(uint64_t(exact.den), uint64_t(exact.num), INT32_MAX, num, den);
    if (num > 0 && den > 0) return {int32_t(num), int32_t(den)};
  }
  if (rate > 0 && rate <= double(INT32_MAX) / 1000) {
    // Whole rates, and the rates of 1000/1001 clocks (23.976, 29.97, 59.94 …) as editors round them.
    double whole = std::round(rate);
    if (whole >= 1 && std::fabs(rate - whole) <= rate * 1e-4) return {1, int32_t(whole)};
    double clocked = std::round(rate * 1.001);
    if (clocked >= 1 && std::fabs(rate * 1.001 - clocked) <= rate * 1e-4) return {1001, int32_t(clocked) * 1000};
  }
  // Any other rate as its closest fraction, to two decimals when that needs large terms.
  LRational duration = LDoubleToRational(1.0 / rate, 1000000);
  if (duration.den > 65535) duration = LDoubleToRational(1.0 / (double(int64_t(rate * 100.0)) / 100.0), 1000000);
  if (duration.num == 0 || duration.den == 0) duration = LDoubleToRational(1.0 / 30.0, 1000000);
  return duration;
}

