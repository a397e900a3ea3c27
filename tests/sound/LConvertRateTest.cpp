// Sample-rate and channel conversion: phases and steps, the stages chosen, the filter's measured
// response, loud input against a floating-point model of the same filter, seeking and positions,
// any channel count, and the mono/stereo conversions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "sound/LConvertChannels.h"
#include "sound/LConvertRate.h"
#include "tests/sound/SynthSource.h"
#include "tests/support/LOutputHash.h"
#include "tests/support/LToneFit.h"
#include "tests/support/LVectorPaths.h"

namespace {

constexpr double kFullScale = 524272;

LSoundSource Converted(LSoundSource source, int32_t rate, bool approximate = false) {
  LSPConvertRate(rate, approximate).OpenSource(source);
  return source;
}

// The rates of the stages between the source and the converted source, first stage first.
std::vector<int32_t> StageRates(const LSoundSource& converted) {
  std::vector<int32_t> rates;
  for (const LSoundSourceBase* at = converted.Get(); auto stage = dynamic_cast<const LSRCConvertRate*>(at);
       at = stage->Wrapped().Get())
    rates.insert(rates.begin(), stage->sampleRate);
  return rates;
}

}  // namespace

TEST(LConvertRate, PhasesStepsAndStages) {
  struct Case {
    int32_t in, out;
    bool approximate;
    int32_t numPhases, step;
  } cases[] = {
      {44100, 48000, false, 160, 147}, {48000, 44100, false, 147, 160}, {32000, 16000, false, 1, 2},
      {8000, 96000, false, 12, 1},     {96000, 95999, false, 95999, 96000}, {1, 196000, false, 196000, 1},
      {44100, 48000, true, 160, 147},  {11025, 8000, true, 201, 277},   {44100, 44099, true, 1, 1},
      {1, 196000, true, 1, 1},         // a step of 0 becomes 1
      {22050, 96000, true, 209, 48},
  };
  for (const Case& c : cases) {
    int32_t numPhases = 0, step = 0;
    LConvertRateBase::FindPhases(c.in, c.out, c.approximate, numPhases, step);
    EXPECT_EQ(numPhases, c.numPhases) << c.in << " → " << c.out << (c.approximate ? " approximate" : "");
    EXPECT_EQ(step, c.step) << c.in << " → " << c.out;
  }

  struct Stages {
    int32_t in, out;
    std::vector<int32_t> rates;
  } stages[] = {
      {44100, 48000, {48000}},
      {48000, 12000, {12000}},
      {48000, 8000, {16000, 8000}},  // below a quarter: through twice the target
      {44100, 1100, {2200, 1100}},
      // where the first of two stages would get a cut-off at or below zero: stages of 4:1 at most
      {44100, 1000, {16000, 4000, 1000}},
      {196000, 4000, {64000, 16000, 4000}},
      {64000, 1500, {24000, 6000, 1500}},
  };
  for (const Stages& c : stages) {
    LSoundSource converted = Converted(Synth(c.in, 1, 1000, Sine(100, c.in, 1000)), c.out);
    EXPECT_EQ(StageRates(converted), c.rates) << c.in << " → " << c.out;
    EXPECT_EQ(converted->error, 0);
  }
  // A single stage of such a ratio is refused rather than built on a cut-off of zero.
  LConvertRateBase zeroCutOff(64000, 3000, LConvertRateBase::kTaps, false, false);
  EXPECT_FALSE(zeroCutOff.IsValid()) << "64000 → 3000 has a cut-off of exactly 0";
  LSRCConvertRate refused(Synth(64000, 1, 1000, Sine(100, 64000, 1000)), 3000, false, false);
  EXPECT_EQ(refused.error, LSoundSourceBase::kBadFormat);
}

// The response measured with tones, against the figures of the filter's design (within 1 dB).
TEST(LConvertRate, MeasuredResponse) {
  struct Case {
    int32_t in, out;
    double passbandLow, passbandHigh;  // dB over the passband tones
    std::vector<double> passband;
    std::vector<std::pair<double, double>> rejection;  // tone in, where its image or alias lands
    double rejectionDb;
    std::vector<std::pair<double, double>> residuals;  // tone, residual of a −6 dBFS tone against it, dB
  } cases[] = {
      {44100, 48000, -0.08, 0.11, {100, 1000, 5000, 10000, 15000, 19800},
       {{20000, 24100}, {21000, 23100}, {19000, 25100}}, 32.4, {{1000, -59.6}, {10000, -52.6}, {18000, -60.5}}},
      {48000, 44100, -0.02, 0.02, {100, 1000, 5000, 10000, 15000, 19800},
       {{23000, 21100}, {25000, 19100}, {30000, 14100}}, 49.1, {{1000, -76.1}, {10000, -79.4}, {18000, -67.9}}},
  };
  for (const Case& c : cases) {
    const int64_t frames = c.in;  // one second
    for (double tone : c.passband) {
      LSoundSource converted = Converted(Synth(c.in, 1, frames, Sine(tone, c.in, kFullScale / 2)), c.out);
      ToneFit fit = FitTone(ReadFrames(converted, c.out), 1, 0, tone, c.out, 200);
      double gain = fit.levelDb + 6.0206;
      EXPECT_GE(gain, c.passbandLow - 1) << c.in << " → " << c.out << " at " << tone << " Hz";
      EXPECT_LE(gain, c.passbandHigh + 1) << c.in << " → " << c.out << " at " << tone << " Hz";
      EXPECT_LE(std::fabs(gain), 0.2) << "the passband is flat to a fraction of a dB";
    }
    for (auto [tone, lands] : c.rejection) {
      LSoundSource converted = Converted(Synth(c.in, 1, frames, Sine(tone, c.in, kFullScale / 2)), c.out);
      std::vector<int32_t> out = ReadFrames(converted, c.out);
      double wanted = c.in < c.out ? FitTone(out, 1, 0, tone, c.out, 200).levelDb : -6.0206;
      double unwanted = FitTone(out, 1, 0, lands, c.out, 200).levelDb;
      EXPECT_GE(wanted - unwanted, c.rejectionDb - 1) << c.in << " → " << c.out << ": " << tone << " Hz at " << lands;
    }
    for (auto [tone, residualDb] : c.residuals) {
      LSoundSource converted = Converted(Synth(c.in, 1, frames, Sine(tone, c.in, kFullScale / 2)), c.out);
      ToneFit fit = FitTone(ReadFrames(converted, c.out), 1, 0, tone, c.out, 200);
      EXPECT_NEAR(fit.residualDb - fit.levelDb, residualDb, 1) << c.in << " → " << c.out << " at " << tone << " Hz";
    }
  }
}

// Extreme ratios give clean tones of the right length.
TEST(LConvertRate, ExtremeRatiosGiveCleanTones) {
  struct Case {
    int32_t in, out;
    double tone;
  } cases[] = {{44100, 1000, 200}, {8000, 96000, 1000}, {196000, 4000, 440}, {64000, 1500, 300}, {1000, 44100, 150}};
  for (const Case& c : cases) {
    LSoundSource converted = Converted(Synth(c.in, 1, c.in * 2, Sine(c.tone, c.in, kFullScale / 2)), c.out);
    ASSERT_EQ(converted->error, 0);
    EXPECT_EQ(converted->GetEndSample(), c.out * 2) << c.in << " → " << c.out;
    ToneFit fit = FitTone(ReadFrames(converted, c.out * 2), 1, 0, c.tone, c.out, size_t(c.out / 10));
    EXPECT_NEAR(fit.levelDb, -6.02, 0.3) << c.in << " → " << c.out;
    EXPECT_LT(fit.residualDb, -45) << c.in << " → " << c.out;
  }
}

// Full-scale input at the Nyquist frequency and full-scale squares overflowed 32-bit half-sums:
// the result stays within 2 LSB (16-bit) of the same filter computed in floating point.
TEST(LConvertRate, LoudInputFollowsAFloatingPointModel) {
  struct Case {
    int32_t in, out;
    SynthSource::Function signal;
  } cases[] = {
      {44100, 48000, [](int64_t n, int) { return n % 2 ? int32_t(-kFullScale) : int32_t(kFullScale); }},
      {48000, 44100, [](int64_t n, int) { return (n / 7) % 2 ? int32_t(-kFullScale) : int32_t(kFullScale); }},
      {48000, 44100, [](int64_t n, int) { return n % 2 ? -524288 : 524272; }},
  };
  for (const Case& c : cases) {
    LSoundSource converted = Converted(Synth(c.in, 1, c.in, c.signal), c.out);
    auto* stage = dynamic_cast<LSRCConvertRate*>(converted.Get());
    ASSERT_NE(stage, nullptr);
    const LConvertRateBase& filter = stage->Filter();
    std::vector<int32_t> out = ReadFrames(converted, c.out / 2);
    double worst = 0;
    for (int64_t m = 100; m < c.out / 2; ++m) {
      int64_t travelled = m * filter.step;
      int64_t centre = travelled / filter.numPhases;
      int64_t phase = travelled % filter.numPhases;
      double model = 0;
      for (int k = 0; k < LConvertRateBase::kTaps; ++k)
        model += double(c.signal(centre + k - 31, 0)) * filter.Tap(phase, k);
      worst = std::max(worst, std::fabs(model / 65536 - out[size_t(m)]));
    }
    EXPECT_LE(worst, 2 * 16) << c.in << " → " << c.out;
  }
}

TEST(LConvertRate, SeekingAndPositionsAreExact) {
  const int32_t in = 44100, out = 48000;
  auto tone = Sine(1234, in, 300000);
  LSoundSource straight = Converted(Synth(in, 2, in * 3, tone), out);
  EXPECT_EQ(straight->GetEndSample(), out * 3);
  std::vector<int32_t> all = ReadFrames(straight, out * 3);
  EXPECT_EQ(straight->GetPositionSample(), out * 3);
  LSoundSource seeking = Converted(Synth(in, 2, in * 3, tone), out);
  for (int64_t frame : {int64_t(0), int64_t(1), int64_t(159), int64_t(160), int64_t(70001), int64_t(out * 2 + 5),
                        int64_t(33)}) {
    seeking->Seek(frame);
    EXPECT_EQ(seeking->GetPositionSample(), frame);
    std::vector<int32_t> got = ReadFrames(seeking, 1000);
    EXPECT_EQ(seeking->GetPositionSample(), frame + 1000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + frame * 2)) << "after a seek to " << frame;
  }
  // Seeking to 0 puts the source 32 frames before its start.
  auto* stage = static_cast<LSRCConvertRate*>(seeking.Get());
  seeking->Seek(0);
  EXPECT_EQ(stage->Wrapped()->GetPositionSample(), -32 + 31);

  // 96000 → 95999 has 95,999 phases: the position arithmetic passes 2^32 within the first hours.
  LSoundSource longOne = Converted(Synth(96000, 1, int64_t(1) << 36, Sine(100, 96000, 1000)), 95999);
  EXPECT_EQ(longOne->GetEndSample(), (int64_t(1) << 36) / 96000 * 95999 + 95999 * ((int64_t(1) << 36) % 96000) / 96000);
  for (int64_t frame : {int64_t(5000000000), int64_t(95999) * 96000 + 17}) {
    longOne->Seek(frame);
    EXPECT_EQ(longOne->GetPositionSample(), frame);
    ReadFrames(longOne, 100);
    EXPECT_EQ(longOne->GetPositionSample(), frame + 100);
  }
}

// After a seek, frames left over from loud sound before it must not lower the precision of the
// quiet sound after it: the result equals that of a converter that only ever saw the quiet part.
TEST(LConvertRate, NoStaleSamplesAfterASeek) {
  auto loudThenQuiet = [](int64_t n, int) {
    return n < 48000 ? (n % 2 ? 524272 : -524272) : int32_t(std::lround(100 * std::sin(n * 0.01)));
  };
  LSoundSource used = Converted(Synth(48000, 1, 200000, loudThenQuiet), 44100);
  ReadFrames(used, 40000);
  used->Seek(90000);
  LSoundSource fresh = Converted(Synth(48000, 1, 200000, loudThenQuiet), 44100);
  fresh->Seek(90000);
  EXPECT_EQ(ReadFrames(used, 20000), ReadFrames(fresh, 20000));
}

// Any channel count converts, each channel as it would alone.
TEST(LConvertRate, AnyChannelCount) {
  const int channels = 5;
  auto multi = [](int64_t n, int c) { return int32_t(std::lround(200000 * std::sin(n * 0.003 * (c + 1)))); };
  LSoundSource together = Converted(Synth(32000, channels, 20000, multi), 44100);
  ASSERT_EQ(together->channels, channels);
  std::vector<int32_t> all = ReadFrames(together, 27000);
  for (int c = 0; c < channels; ++c) {
    LSoundSource alone =
        Converted(Synth(32000, 1, 20000, [&](int64_t n, int) { return multi(n, c); }), 44100);
    std::vector<int32_t> one = ReadFrames(alone, 27000);
    for (size_t n = 0; n < one.size(); ++n) ASSERT_EQ(all[n * channels + size_t(c)], one[n]) << "channel " << c;
  }
}

TEST(LConvertChannels, MonoStereoAndOtherPairs) {
  LSoundSource stereo = Synth(8000, 2, 3, [](int64_t n, int c) { return c == 0 ? 3 + 2 * int32_t(n) : -4; });
  LSPConvChannels(1).OpenSource(stereo);
  ASSERT_EQ(stereo->channels, 1);
  EXPECT_EQ(ReadFrames(stereo, 4), (std::vector<int32_t>{0, 0, 1, 0}))
      << "(3 - 4) / 2 and (5 - 4) / 2 truncate to 0; silence after the end";
  LSoundSource loud = Synth(8000, 2, 1, [](int64_t, int) { return INT32_MAX; });
  LSPConvChannels(1).OpenSource(loud);
  EXPECT_EQ(ReadFrames(loud, 1)[0], INT32_MAX) << "the sum does not wrap";

  LSoundSource mono = Synth(8000, 1, 20000, [](int64_t n, int) { return int32_t(n); });
  LSPConvChannels(2).OpenSource(mono);
  ASSERT_EQ(mono->channels, 2);
  std::vector<int32_t> both = ReadFrames(mono, 20000);  // more than one piece
  for (size_t n = 0; n < 20000; n += 997) {
    EXPECT_EQ(both[2 * n], int32_t(n));
    EXPECT_EQ(both[2 * n + 1], int32_t(n));
  }

  // What is not converted is an error source, not a source that merely reads silence.
  for (auto [from, to] : {std::pair<int, int>{9, 2}, {3, 5}, {8, 4}}) {
    LSoundSource other = Synth(8000, uint8_t(from), 100, [](int64_t, int) { return 1000; });
    LSPConvChannels(uint8_t(to)).OpenSource(other);
    EXPECT_EQ(other->channels, to);
    EXPECT_EQ(other->error, LSoundSourceBase::kUnsupported) << from << " → " << to;
    EXPECT_FALSE(LSPConvChannels(uint8_t(to)).Converts(uint8_t(from)));
  }

  // Rate and channels together: fewer channels before the rate changes, more after.
  LSoundSource source = Synth(44100, 2, 44100, Sine(500, 44100, 100000));
  LSPConvertSourceRateChannels(22050, 1, source);
  EXPECT_EQ(source->sampleRate, 22050);
  EXPECT_EQ(source->channels, 1);
  EXPECT_NE(dynamic_cast<LSRCConvertRate*>(source.Get()), nullptr) << "the mix comes first";
  source = Synth(22050, 1, 22050, Sine(500, 22050, 100000));
  LSPConvertSourceRateChannels(44100, 2, source);
  EXPECT_EQ(source->channels, 2);
  EXPECT_NE(dynamic_cast<LSRCConvMonoStereo*>(source.Get()), nullptr) << "the copy to both comes last";
  EXPECT_EQ(source->GetEndSample(), 44100);
}

// Up to 8 channels down to mono or stereo: the 5.1 layout by ITU-R BS.775 (scaled so that it
// cannot clip, or at its own level for a limiter), other counts with equal weights; mono and
// stereo copied up to any count.
TEST(LConvertChannels, DownmixesAndCopies) {
  const double c = std::sqrt(0.5);
  // Channel k of frame n holds (k + 1) × 1000, so every weight shows in the sum.
  auto ramp = [](int64_t, int channel) { return int32_t((channel + 1) * 1000); };
  struct Case {
    int from, to;
    uint32_t mask;
    bool scaled;
    std::vector<double> expected;  // one frame
  } cases[] = {
      {6, 2, kLChannelMask51Back, true,
       {(1000 + c * 3000 + c * 5000) / (1 + 2 * c), (2000 + c * 3000 + c * 6000) / (1 + 2 * c)}},
      {6, 2, kLChannelMask51Side, false, {1000 + c * 3000 + c * 5000, 2000 + c * 3000 + c * 6000}},
      {6, 1, kLChannelMask51Back, true, {(c * 1000 + c * 2000 + 3000 + 0.5 * 5000 + 0.5 * 6000) / (2 * c + 2)}},
      {6, 2, 0, true, {(1000 + 3000 + 5000) / 3.0, (2000 + 4000 + 6000) / 3.0}},  // no mask: equal weights
      {3, 2, 0, true, {(1000 + 3000) / 2.0, (2000 + 3000) / 2.0}},             // the odd one to both
      {8, 1, 0, true, {36000 / 8.0}},
      {8, 1, 0, false, {36000}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.from) + " → " + std::to_string(t.to) + (t.scaled ? " scaled" : " unscaled"));
    LSoundSource source = Synth(48000, uint8_t(t.from), 100, ramp, 524272);
    LSPConvChannels(uint8_t(t.to), t.mask, t.scaled).OpenSource(source);
    ASSERT_EQ(source->error, 0);
    ASSERT_EQ(source->channels, t.to);
    std::vector<int32_t> frame = ReadFrames(source, 1);
    for (size_t k = 0; k < t.expected.size(); ++k) EXPECT_EQ(frame[k], std::lround(t.expected[k])) << k;
    if (t.scaled) {
      EXPECT_EQ(source->range, 524272) << "scaled: no louder than its input";
    } else {
      EXPECT_GT(source->range, 524272) << "unscaled: a limiter after it sees the mix can exceed full scale";
    }
  }

  LSoundSource stereo = Synth(48000, 2, 10, ramp);
  LSPConvChannels(5).OpenSource(stereo);
  ASSERT_EQ(stereo->channels, 5);
  EXPECT_EQ(ReadFrames(stereo, 1), (std::vector<int32_t>{1000, 2000, 1000, 2000, 1000}));
  LSoundSource mono = Synth(48000, 1, 10, ramp);
  LSPConvChannels(6).OpenSource(mono);
  EXPECT_EQ(ReadFrames(mono, 1), std::vector<int32_t>(6, 1000));
}

// Rates from 1 Hz to 768 kHz convert with bounded tables: the exact ratio while its table fits in
// 32 MiB, a nearby one beyond, large rises in steps; rates outside the bounds are refused.
TEST(LConvertRate, AnyRateInBoundsWithBoundedTables) {
  struct Case {
    int32_t in, out;
    bool approximated;  // the exact table would not fit
  } cases[] = {
      {44100, 44099, false}, {768000, 767999, true}, {767999, 768000, true},
      {1, 768000, false},    {768000, 1, false},     {7, 767999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " → " + std::to_string(c.out));
    LSPConvertRate effect(c.out);
    std::vector<LRateStage> plan = effect.Plan(c.in);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.back().rate, c.out);
    EXPECT_EQ(std::any_of(plan.begin(), plan.end(), [](const LRateStage& s) { return s.approximate; }), c.approximated);
    EXPECT_LT(std::fabs(effect.RatioError(c.in)), 2e-5);
    LSoundSource source = Synth(c.in, 1, int64_t(c.in) * 2, Sine(0.2 * std::min(c.in, c.out), c.in, 100000));
    effect.OpenSource(source);
    ASSERT_EQ(source->error, 0);
    for (const LSoundSourceBase* at = source.Get(); auto stage = dynamic_cast<const LSRCConvertRate*>(at);
         at = stage->Wrapped().Get())
      EXPECT_LE(stage->Filter().numPhases, LConvertRateBase::kMaxPhases);
    EXPECT_NEAR(double(source->GetEndSample()), 2.0 * c.out, 2.0 * c.out * 1e-4 + 2);
    ReadFrames(source, std::min<int64_t>(source->GetEndSample(), 100000));
  }
  for (int32_t bad : {0, 768001}) {
    LSoundSource source = Synth(44100, 1, 100, Sine(100, 44100, 1000));
    LSPConvertRate(bad).OpenSource(source);
    EXPECT_EQ(source->error, LSoundSourceBase::kUnsupported) << bad;
    source = Synth(bad ? bad : 1, 1, 100, Sine(100, 44100, 1000));
    LSPConvertRate(44100).OpenSource(source);
    if (bad) {
      EXPECT_EQ(source->error, LSoundSourceBase::kUnsupported) << "from " << bad;
    }
  }
}

namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Sound of fixed integers (no library functions): two triangle waves and noise per channel, in
// stretches of 6000 frames from near silence to eight times full scale, so that every block shift
// of the normalisation comes up.
int32_t PinnedSignal(int64_t n, int channel) {
  uint32_t noise = uint32_t(n) * 2654435761u + uint32_t(channel) * 40503u;
  noise ^= noise >> 15;
  noise *= 2246822519u;
  noise ^= noise >> 13;
  int64_t first = (n * (37 + 11 * channel)) % 2000, second = (n * 3) % 180;
  int64_t wave = (first < 1000 ? first : 2000 - first) * 300 - 150000 + (second < 90 ? second : 180 - second) * 800;
  int64_t value = wave + (int64_t(noise >> 16) - 32768);
  static constexpr int kShifts[] = {-8, 0, 2, 5, -3, 1, 4};  // negative: quieter
  int shift = kShifts[(n / 6000) % 7];
  return int32_t(shift >= 0 ? value << shift : value / (int64_t(1) << -shift));
}

}  // namespace

// The output of fixed inputs, pinned by a hash of every sample: no change of speed or vector path
// may change a value. The cases cover both directions of 44.1/48 kHz, mono, stereo and three
// channels, two stages, the approximate ratio, and a seek into the middle.
TEST(LConvertRate, PinnedOutputs) {
  struct Case {
    int32_t in, out;
    uint8_t channels;
    bool approximate;
    int64_t seekTo;  // output frame, or -1 for none
    uint64_t hash;
  } cases[] = {
      {44100, 48000, 2, false, -1, 7093479719863726765ull},
      {48000, 44100, 2, false, -1, 5197022031725283555ull},
      {44100, 48000, 1, false, -1, 6276539810306597962ull},
      {48000, 44100, 1, false, -1, 9456291224841774412ull},
      {48000, 8000, 2, false, -1, 6650290751028045518ull},
      {22050, 48000, 3, false, -1, 17170095370900762353ull},
      {11025, 8000, 2, true, -1, 12141353352308130383ull},
      {48000, 44100, 2, false, 70001, 8759105765036575329ull},
  };
  for (LVectorPath path : AvailableVectorPaths()) {
    VectorPathLimit limit(path);
    for (const Case& c : cases) {
      LSoundSource converted = Converted(Synth(c.in, c.channels, int64_t(c.in) * 2, PinnedSignal), c.out, c.approximate);
      if (c.seekTo >= 0) converted->Seek(c.seekTo);
      std::vector<int32_t> out = ReadFrames(converted, int64_t(c.out) * 2 + 1000);
      LOutputHash hash;
      hash.Add(out.data(), out.size() * sizeof out[0]);
      EXPECT_EQ(hash.Value(), c.hash) << c.in << " → " << c.out << ", " << int(c.channels) << " channels"
                                      << (c.approximate ? ", approximate" : "") << " seek " << c.seekTo << ", "
                                      << LVectorPathName(path) << " path";
    }
  }
}

// The vector loops sum 16-bit products in 32 bits: inputs that drive each half-sum to its largest
// (full-scale values with the signs of the coefficients, full-scale alternation and squares, and
// noise of every loudness) give exactly the portable loop's values on every path.
TEST(LConvertRate, EveryVectorPathGivesThePortableValues) {
  // Around the centre of every output of the middle phase (whose taps have the largest
  // magnitudes), the signs of that phase's taps at ±32767 once normalised: those windows sum the
  // most their coefficients allow.
  auto signsOfMiddlePhase = [](int32_t in, int32_t out) {
    auto filter = std::make_shared<LConvertRateBase>(in, out, LConvertRateBase::kTaps, false, false);
    EXPECT_TRUE(filter->VectorSumsExact());
    int64_t phases = filter->numPhases, step = filter->step, phase = phases / 2, first = 0;
    while (first * step % phases != phase) ++first;
    int64_t centre = first * step / phases;  // of the first output of that phase; the next are step apart
    return [filter, phase, centre](int64_t n, int channel) {
      int64_t step = filter->step, tap = n - centre - FloorDiv(n - centre + step / 2, step) * step + 31;
      bool positive = tap >= 0 && tap < LConvertRateBase::kTaps ? filter->Tap(phase, int(tap)) >= 0 : n % 2 == 0;
      return positive != (channel == 1) ? 524272 : -524272;
    };
  };
  auto noise = [](int64_t n, int channel) {
    uint32_t x = uint32_t(n) * 747796405u + uint32_t(channel) * 2891336453u;
    x = ((x >> ((x >> 28) + 4)) ^ x) * 277803737u;
    int shift = int(n / 5000 % 12);  // from 20-bit sound to values beyond 30 bits
    return int32_t(int64_t(int32_t(x >> 12) - 524288) << shift >> 2);
  };
  struct Case {
    const char* what;
    int32_t in, out;
    uint8_t channels;
    SynthSource::Function signal;
  } cases[] = {
      {"coefficient signs", 44100, 48000, 2, signsOfMiddlePhase(44100, 48000)},
      {"coefficient signs", 44100, 48000, 1, signsOfMiddlePhase(44100, 48000)},
      {"coefficient signs", 48000, 44100, 1, signsOfMiddlePhase(48000, 44100)},
      {"coefficient signs", 48000, 44100, 3, signsOfMiddlePhase(48000, 44100)},
      {"alternation", 44100, 48000, 2, [](int64_t n, int) { return n % 2 ? -524288 : 524272; }},
      {"squares", 48000, 44100, 3, [](int64_t n, int c) { return (n / (7 + c)) % 2 ? INT32_MIN : INT32_MAX; }},
      {"noise", 44100, 48000, 2, noise},
      {"noise", 48000, 44100, 2, noise},
      {"noise", 32000, 8000, 1, noise},
      {"noise", 8000, 44100, 5, noise},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> portable;
    for (LVectorPath path : AvailableVectorPaths()) {
      VectorPathLimit limit(path);
      LSoundSource converted = Converted(Synth(c.in, c.channels, 60000, c.signal), c.out);
      std::vector<int32_t> out = ReadFrames(converted, int64_t(60000) * c.out / c.in);
      if (path == LVectorPath::kPortable) {
        portable = out;
        continue;
      }
      auto mismatch = std::mismatch(out.begin(), out.end(), portable.begin());
      EXPECT_TRUE(mismatch.first == out.end())
          << c.what << " " << c.in << " → " << c.out << ": the " << LVectorPathName(path) << " path gives "
          << *mismatch.first << " at value " << (mismatch.first - out.begin()) << ", the portable one "
          << *mismatch.second;
    }
  }
}
