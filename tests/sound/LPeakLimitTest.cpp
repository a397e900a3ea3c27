// The peak limiter: its block sizes and gains, the threshold held for steps, spikes and overloads,
// sound under the threshold passed bit for bit without delay, and positions and seeking.

#include <gtest/gtest.h>

#include <random>

#include "sound/LPeakLimit.h"
#include "tests/sound/SynthSource.h"

TEST(LPeakLimit, BlocksAndGains) {
  struct Case {
    int32_t rate, blockLen;
  } cases[] = {{44100, 1260}, {8000, 228}, {286755, 8192}, {286719, 8191}, {500, 16}};
  for (const Case& c : cases) {
    LSRCPeakLimit limiter(Synth(c.rate, 1, 10, Sine(1, c.rate, 1)), 100000);
    EXPECT_EQ(limiter.BlockLength(), c.blockLen) << c.rate;
  }
  LSRCPeakLimit limiter(Synth(44100, 1, 10, Sine(1, 44100, 1)), 100000);
  EXPECT_NEAR(limiter.BlockGain(200000), 1 << 23, (1 << 23) / 1000) << "twice the threshold: half";
  EXPECT_EQ(limiter.BlockGain(100000), 1 << 24);
  LSRCPeakLimit clamped(Synth(44100, 1, 10, Sine(1, 44100, 1), 0x7FFFFFFF), 0x7FFFFFFF);
  EXPECT_EQ(clamped.range, LSRCPeakLimit::kMaxThreshold) << "a threshold that would overflow t << 9";
  EXPECT_GT(clamped.BlockGain(INT32_MAX), 0);
}

TEST(LPeakLimit, HoldsTheThreshold) {
  const int32_t rate = 44100, threshold = 300000;
  std::mt19937 random(7);
  std::vector<int32_t> noise(size_t(rate) * 4);
  for (int32_t& value : noise) value = int32_t(random() % 2400001) - 1200000;
  struct Case {
    const char* name;
    SynthSource::Function signal;
  } cases[] = {
      {"step to 4×", [](int64_t n, int c) { return n < 30000 ? 1000 * (c + 1) : (c ? -1200000 : 1200000); }},
      {"spikes", [](int64_t n, int) { return n % 5000 == 77 ? (n % 2 ? 1200000 : -1200000) : 0; }},
      {"4× tone", Sine(1000, rate, 1200000)},
      {"bursts of noise",
       [&](int64_t n, int c) { return (n / 10000) % 2 ? noise[size_t(n * 2 + c) % noise.size()] : 5000; }},
      {"full-scale square", [](int64_t n, int) { return (n / 50) % 2 ? INT32_MIN / 2 : INT32_MAX / 2; }},
  };
  for (const Case& c : cases) {
    LSoundSource source = Synth(rate, 2, rate * 3, c.signal, 0x7FFFFFFF);
    LSPPeakLimit(threshold).OpenSource(source);
    ASSERT_NE(dynamic_cast<LSRCPeakLimit*>(source.Get()), nullptr);
    std::vector<int32_t> out = ReadFrames(source, rate * 3);
    int32_t highest = *std::max_element(out.begin(), out.end());
    int32_t lowest = *std::min_element(out.begin(), out.end());
    EXPECT_LE(highest, threshold) << c.name;
    EXPECT_GE(lowest, -threshold - 2) << c.name;
    EXPECT_GT(highest, threshold / 4) << c.name << ": limited, not silenced";
  }
}

TEST(LPeakLimit, QuietSoundPassesUnchangedAndUndelayed) {
  const int32_t rate = 48000, threshold = 400000;
  auto quiet = [](int64_t n, int c) { return int32_t((n * 7919 + c * 104729) % 799999) - 399999; };
  // A source whose range is within the threshold is not wrapped at all.
  LSoundSource narrow = Synth(rate, 2, rate, quiet, threshold);
  LSoundSourceBase* before = narrow.Get();
  LSPPeakLimit(threshold).OpenSource(narrow);
  EXPECT_EQ(narrow.Get(), before);

  // One that could exceed it but does not is passed bit for bit, frame for frame.
  LSoundSource wide = Synth(rate, 2, rate * 2, quiet, 0x200000);
  LSPPeakLimit(threshold).OpenSource(wide);
  ASSERT_NE(wide.Get(), before);
  LSoundSource reference = Synth(rate, 2, rate * 2, quiet, 0x200000);
  EXPECT_EQ(ReadFrames(wide, rate * 2), ReadFrames(reference, rate * 2));

  // Positions are those of the output; a seek goes on at that frame.
  wide->Seek(12345);
  EXPECT_EQ(wide->GetPositionSample(), 12345);
  std::vector<int32_t> after = ReadFrames(wide, 500);
  EXPECT_EQ(wide->GetPositionSample(), 12845);
  reference->Seek(12345);
  EXPECT_EQ(after, ReadFrames(reference, 500));
  long ahead = 0;
  EXPECT_TRUE(wide->ControlMessage(4, &ahead));
  EXPECT_EQ(ahead, 3 * 1371 - 12345 % 1371 - 500) << "read ahead to the end of the look-ahead";
}

// A cut equals the same frames of a straight read from the start, byte for byte: the gain after a
// seek is the one a straight read has there, through rising and falling bursts.
TEST(LPeakLimit, ACutEqualsTheSameFramesOfTheWhole) {
  const int32_t rate = 44100, threshold = 200000;  // blocks of 1260 frames
  auto bursts = [](int64_t n, int c) {
    double envelope = 0.2 + 4 * std::fabs(std::sin(double(n) / 9000));  // rising and falling past 4× the threshold
    return int32_t(envelope * 200000 * std::sin(double(n) * (0.05 + 0.01 * c)));
  };
  const int64_t length = rate * 3;
  LSoundSource whole = Synth(rate, 2, length, bursts, 0x7FFFFFFF);
  LSPPeakLimit(threshold).OpenSource(whole);
  std::vector<int32_t> all = ReadFrames(whole, length);
  struct Cut {
    int64_t start, frames;
  } cuts[] = {{1259, 3000}, {2 * 1260 + 17, 5000}, {55555, 40000}};
  for (const Cut& cut : cuts) {
    LSoundSource part = Synth(rate, 2, length, bursts, 0x7FFFFFFF);
    LSPPeakLimit(threshold).OpenSource(part);
    part->Seek(cut.start);
    std::vector<int32_t> got = ReadFrames(part, cut.frames);
    std::vector<int32_t> expected(all.begin() + cut.start * 2, all.begin() + (cut.start + cut.frames) * 2);
    EXPECT_EQ(got, expected) << "cut at " << cut.start;
    EXPECT_EQ(part->GetPositionSample(), cut.start + cut.frames);
  }
}
