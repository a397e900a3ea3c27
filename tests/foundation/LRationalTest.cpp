#include "foundation/LRational.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

extern "C" {
#include <libavutil/mathematics.h>
}

// Prints an LRational as num/den in failure messages.
static std::ostream& operator<<(std::ostream& out, LRational r) { return out << r.num << "/" << r.den; }

namespace {

TEST(LRational, GCDFollowsEuclid) {
  struct Case { long long a, b, gcd; };
  const Case cases[] = {{12, 18, 6}, {7, 0, 7}, {0, 0, 0}, {0, 9, 9}, {-12, 18, 6}, {12, -18, -6},
                        {LLONG_MIN, -1, -1}};
  // The sign follows the last nonzero remainder: GCD(12, -18) is -6, and LLONG_MIN with -1 gives
  // -1.
  for (const Case& c : cases) EXPECT_EQ(GCD(c.a, c.b), c.gcd) << c.a << "," << c.b;
}

TEST(LRational, ReduceFraction) {
  struct Case { unsigned long long num, den, max; unsigned int n, d; bool exact; };
  const Case cases[] = {
      {6, 4, 0, 3, 2, true},
      {5, 0, 0, 0, 1, true},
      {0, 7, 0, 0, 1, true},
      {0x100000000ull, 1, 0, 1, 0, false},               // the integer part alone does not fit
      {3000000000ull * 3, 3, 0, 3000000000u, 1, true},    // fits once reduced
      {355, 113, 100, 22, 7, false},                      // last convergent within the limit
      {~0ull, 3, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    // n and d start at 99, so any case that leaves them unwritten fails.
    unsigned int n = 99, d = 99;
    EXPECT_EQ(LReduceFraction(c.num, c.den, c.max, n, d), c.exact) << c.num << "/" << c.den;
    EXPECT_EQ(n, c.n) << c.num << "/" << c.den;
    EXPECT_EQ(d, c.d) << c.num << "/" << c.den;
  }
}

TEST(LRational, DoubleToRational) {
  struct Case { double value; int max; LRational expected; };
  // 29.97002997 within 10^6 gives 30000/1001, while 29.97 with no limit is exactly 2997/100. π
  // gives 355/113 within 1000 and 22/7 within 100. Values too large for the limit become 1/0, and
  // values too small become 0/1.
  const Case cases[] = {
      {29.97002997, 1000000, {30000, 1001}},
      {30000.0 / 1001.0, 1000000, {30000, 1001}},
      {29.97, 0, {2997, 100}},
      {1 / 29.97, 0, {100, 2997}},
      {0.04, 0, {1, 25}},
      {1.0 / 25, 1000000, {1, 25}},
      {M_PI, 1000, {355, 113}},
      {M_PI, 100, {22, 7}},
      {1e9, 1000000, {1, 0}},
      {0.0, 0, {0, 1}},
      {1.0 / 30000, 10, {0, 1}},
      {25.0, 0, {25, 1}},
      {NAN, 0, {0, 0}},
      {INFINITY, 0, {1, 0}},
      {-INFINITY, 0, {-1, 0}},
      {-29.97, 0, {-2997, 100}},  // negative values keep their sign on the numerator
      {1e30, 0, {1, 0}},
      // Beyond 2^31 a term would flip the sign, and -INT32_MIN does not exist: ±1/0 instead.
      {3e9, 0, {1, 0}},
      {-3e9, 0, {-1, 0}},
      {-2147483648.0, 0, {-1, 0}},
      {2147483647.0, 0, {INT32_MAX, 1}},
      {-2147483647.0, 0, {-INT32_MAX, 1}},
      {1.0 / 3e9, 0, {0, 1}},
      {0.5, -5, {1, 2}},  // a negative limit is no limit beyond 32 signed bits
  };
  for (const Case& c : cases) EXPECT_EQ(LDoubleToRational(c.value, c.max), c.expected) << c.value << " max " << c.max;
}

TEST(LRational, MultiplyAndDivide) {
  struct Case { LRational b, c, product; };
  const Case cases[] = {
      {{2, 3}, {3, 4}, {1, 2}},
      {{1, 0}, {0, 5}, {0, 1}},  // denominator product zero
      {{-2, 3}, {3, 4}, {-1, 2}},
      {{2, -3}, {3, 4}, {-1, 2}},
      {{0x7FFFFFFF, 1}, {2, 1}, {1, 0}},  // the integer part exceeds the signed limit: infinity
      {{0x7FFFFFFF, 3}, {2, 5}, {286331153, 1}},  // 4294967294/15 approximated within the limit
  };
  // Products are reduced and the sign moves to the numerator: (2/-3) * (3/4) = -6/12 = -1/2.
  for (const Case& c : cases) EXPECT_EQ(LMultiplyRational(c.b, c.c), c.product) << c.b << " * " << c.c;
  // 16*480 / (9*720) = 7680/6480 = 32/27; dividing by 0/1 gives 0/1.
  EXPECT_EQ(LDivideRational({16, 9}, {720, 480}), (LRational{32, 27}));
  EXPECT_EQ(LDivideRational({1, 2}, {0, 1}), (LRational{0, 1}));
}

TEST(LRational, Compare) {
  struct Case { LRational a, b; int result; };
  const Case cases[] = {
      {{1, 2}, {2, 4}, 0},   {{1, 3}, {1, 2}, -1}, {{1, 2}, {1, 3}, 1},     {{1, -2}, {1, 3}, -1},
      {{-1, -2}, {1, 3}, 1}, {{1, 0}, {-1, 0}, 1}, {{-1, 0}, {1, 0}, -1},   {{1, 0}, {5, 0}, 0},
      {{0, 0}, {1, 2}, kLRationalIncomparable},   {{0, 1}, {1, 0}, -1},     {{0, 1}, {0, 0}, kLRationalIncomparable},
  };
  // Zero denominators compare as signed infinities that are equal whatever the numerator, and 0/0
  // cannot be compared with anything.
  for (const Case& c : cases) EXPECT_EQ(LCompareRationals(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(LRational, RescaleRoundingModesOnHalves) {
  // For 3/2 = 1.5 and -1.5: mode 0 rounds toward zero, 1 away from zero, 2 down, 3 up, and 5 to
  // nearest with halves away from zero.
  const int modes[] = {0, 1, 2, 3, 5};
  const long long positive[] = {1, 2, 1, 2, 2};
  const long long negative[] = {-1, -2, -2, -1, -2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(LRescaleWithRounding(3, 1, 2, modes[i]), positive[i]) << "mode " << modes[i];
    EXPECT_EQ(LRescaleWithRounding(-3, 1, 2, modes[i]), negative[i]) << "mode " << modes[i];
  }
  EXPECT_EQ(LRescaleWithRounding(1ll << 62, 3, 1ll << 33, 5), 3ll << 29);  // 128-bit path, exact
  EXPECT_EQ(LRescaleWithRounding(5, 1, 0, 5), INT64_MIN);                  // no value instead of a trap
  // Results beyond 64 signed bits have no value; they used to come back as wrapped low bits.
  struct Overflow { long long a, b, c; };
  // Each product divided by c exceeds 64 signed bits, for example INT64_MAX*2 or 2^62*2^33/3.
  const Overflow overflows[] = {{INT64_MAX, 2, 1}, {1ll << 62, 1ll << 33, 3}, {-(1ll << 62), 1ll << 33, 3},
                                {INT64_MAX, INT64_MAX, 1}, {4000000000ll, 3000000000ll, 1}, {1ll << 40, 1ll << 30, 2}};
  for (const Overflow& o : overflows)
    for (int mode : {0, 1, 2, 3, 5}) EXPECT_EQ(LRescaleWithRounding(o.a, o.b, o.c, mode), INT64_MIN) << o.a << "*" << o.b;
  // Any mode outside 0, 1, 2, 3 and 5 yields INT64_MIN, whatever the operands.
  for (int mode : {4, 6, -1, 8192, 8197}) EXPECT_EQ(LRescaleWithRounding(3, 1, 2, mode), INT64_MIN) << "mode " << mode;
  EXPECT_EQ(LRescaleWithRounding(INT64_MAX, 1, 1, 0), INT64_MAX);  // the largest value that fits
  EXPECT_EQ(LRescaleWithRounding(-INT64_MAX, 1, 1, 0), -INT64_MAX);
  // 3 * 1001/30000 s counted at 90000 per second is 3*1001*90000/30000 = 9009; frame 1 at 25 fps
  // is 40 ms.
  EXPECT_EQ(LRescaleRational(3, {1001, 30000}, {1, 90000}, 5), 9009);  // frame 3 at 29.97 fps, 90 kHz
  EXPECT_EQ(LRescaleRational(1, {1, 25}, {1, 1000}, 5), 40);
}

// libavutil's av_rescale_rnd has the same contract (modes 0, 1, 2, 3, 5; c > 0, b >= 0; INT64_MIN
// for no value, also when the result does not fit) and serves as the reference, including the
// operands above 2^31 that take the 128-bit path, results beyond 64 bits and bad modes.
TEST(LRational, RescaleAgreesWithLibavutil) {
  std::mt19937_64 random(2026);
  const long long boundaries[] = {0, 1, 2, 3, 999, 1000, 1001, 0x7FFFFFFF, 0x80000000ll, 0xFFFFFFFFll,
                                  0x100000000ll, (1ll << 62), INT64_MAX, INT64_MAX - 1, 90000, 27000000};
  const int modes[] = {0, 1, 2, 3, 4, 5, 6, 7};
  long long overflowsCompared = 0;
  // Skips operands outside the shared contract, and skips INT64_MIN because its magnitude has no
  // positive long long. The exact 128-bit quotient |a|*b/c tells which results cannot fit in 64
  // bits.
  auto check = [&](long long a, long long b, long long c) {
    if (c <= 0 || b < 0 || a == INT64_MIN) return;
    unsigned __int128 quotient = (unsigned __int128)(unsigned long long)(a < 0 ? -a : a) * (unsigned long long)b / c;
    for (int mode : modes) {
      long long ours = LRescaleWithRounding(a, b, c, mode);
      // A quotient of 2^64 or more has no value whatever the rounding mode.
      if (quotient >= (unsigned __int128)1 << 64) {
        ASSERT_EQ(ours, INT64_MIN) << a << " * " << b << " / " << c;
      }
      // Counts comparisons at or above INT64_MAX; the check at the end shows that the overflow
      // edge was reached often.
      overflowsCompared += quotient >= (unsigned __int128)INT64_MAX;
      ASSERT_EQ(ours, av_rescale_rnd(a, b, c, AVRounding(mode))) << a << " * " << b << " / " << c << " mode " << mode;
    }
  };
  for (long long a : boundaries)
    for (long long b : boundaries)
      for (long long c : boundaries) {
        check(a, b, c);
        check(-a, b, c);
      }
  // Random operands of random bit lengths, so that every path is taken often.
  auto bits = [&](int n) { return n == 0 ? 0ll : (long long)(random() >> (64 - n)); };
  // bits(n) keeps the top n bits of a random word, a value below 2^n; c draws at most 62 bits and
  // adds 1, so it is always positive.
  for (int i = 0; i < 200000; ++i) {
    long long a = bits(int(random() % 64)) * ((random() & 1) ? -1 : 1);
    long long b = bits(int(random() % 64));
    long long c = bits(int(random() % 63)) + 1;
    check(a, b, c);
  }
  EXPECT_GT(overflowsCompared, 1000) << "the overflow range between 2^63 and 2^64 was compared";
}

TEST(LAspectRatio, SimplifyAndSampleAspectRatio) {
  struct SimplifyCase { LAspectRatio in, out; };
  // Simplify divides out the common factor: 32:18 becomes 16:9, 7:0 becomes 1:0, and 0:0 stays as
  // it is.
  const SimplifyCase simplifications[] = {{{32, 18}, {16, 9}}, {{0, 0}, {0, 0}}, {{7, 0}, {1, 0}}, {{4, 3}, {4, 3}}};
  for (const auto& c : simplifications) {
    LAspectRatio ratio = c.in;
    ratio.Simplify();
    EXPECT_EQ(ratio, c.out) << c.in.x << ":" << c.in.y;
  }
  struct SarCase { LAspectRatio display; int width, height; LRational sar; };
  // 16:9 at 720x480 needs pixels of 32/27. When the display ratio already equals width:height, as
  // for 1920x1080, the result is 1/1, and zero components also fall back to 1/1.
  const SarCase cases[] = {
      {{16, 9}, 720, 480, {32, 27}},  {{4, 3}, 720, 576, {16, 15}}, {{16, 9}, 1920, 1080, {1, 1}},
      {{0, 0}, 720, 480, {1, 1}},     {{16, 0}, 720, 480, {1, 1}},  {{4, 3}, 640, 480, {1, 1}},
      {{16, 9}, 1001, 997, {1, 1}},  // 15952/9009: a term of 256 or more
  };
  for (const auto& c : cases)
    EXPECT_EQ(LAspectRatioToFFMPEGSampleAspectRatio(c.display, c.width, c.height), c.sar)
        << c.display.x << ":" << c.display.y << " at " << c.width << "x" << c.height;
}

TEST(LRational, FrameDurationsOfVideoRates) {
  struct Case {
    double rate;
    LRational fraction;  // what the editor may send besides
    LRational duration;
  };
  // Rates near 29.97, 23.976, 59.94 and 14.985 map to 1001 over 1000 times the rounded rate, and
  // 12.5 gives 2/25. Rate 0 falls back to 1/30. A usable fraction sent alongside takes precedence
  // over the double, as 50/2 giving 1/25 at 29.97 shows.
  const Case cases[] = {{29.97, {0, 0}, {1001, 30000}},     {30000.0 / 1001, {0, 0}, {1001, 30000}},
                        {23.976, {0, 0}, {1001, 24000}},    {59.94, {0, 0}, {1001, 60000}},
                        {14.985, {0, 0}, {1001, 15000}},    {25.0, {0, 0}, {1, 25}},
                        {12.5, {0, 0}, {2, 25}},            {0.0, {0, 0}, {1, 30}},
                        {30.0, {30000, 1001}, {1001, 30000}}, {29.97, {50, 2}, {1, 25}}};
  for (const Case& c : cases)
    EXPECT_EQ(LFrameDurationFor(c.rate, c.fraction), c.duration) << c.rate;
}

}  // namespace
