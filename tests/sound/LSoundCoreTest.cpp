// Handles, error objects, the gain effect, buffer measurements and sound time text.

#include <gtest/gtest.h>

#include <vector>

#include "sound/LSoundBuffer.h"
#include "sound/LSoundProcess.h"
#include "sound/LSoundSource.h"
#include "sound/LSoundTime.h"

namespace {

// A source of a fixed block of values, counting its deletion.
class FixedSource : public LSoundSourceBase {
 public:
  // Passes a 48000 Hz rate, one channel and kSoundFullScale as the range to the base. `deleted`
  // points at a counter the caller owns, and that counter must outlive the source.
  FixedSource(std::vector<int32_t> values, int* deleted)
      : LSoundSourceBase(48000, 1, kSoundFullScale), values(std::move(values)), deleted(deleted) {}
  // Increments the caller's counter, so a test can see exactly when the last handle let go of the
  // object.
  ~FixedSource() override { ++*deleted; }
  void Read(int32_t* buffer, int frames) override {
    // Cycles through `values` with the index taken modulo their count, one value per mono frame.
    // For example, {1, 2, 3} read for 4 frames gives 1, 2, 3, 1. `values` must not be empty.
    for (int i = 0; i < frames; ++i) buffer[i] = values[size_t(i) % values.size()];
  }
  int64_t GetPositionSample() const override { return 0; }
  // The end is the block's length, so the gain test below expects 5 for its five values.
  int64_t GetEndSample() const override { return int64_t(values.size()); }
  std::vector<int32_t> values;
  int* deleted;
};

}  // namespace

TEST(LSoundSource, HandlesCountTheirObjectsAndNeverHoldNull) {
  int deleted = 0;
  {
    LSoundSource source(new FixedSource({1, 2, 3}, &deleted));
    std::vector<LSoundSource> copies(70000, source);  // past what a 16-bit count holds
    // The 70000 copies plus the original make 70001 holders, which is more than 65535.
    EXPECT_EQ(source->refCount, 70001u);
    copies.clear();
    EXPECT_EQ(deleted, 0);
    LSoundSource other;
    // A default handle already holds an object. Assigning to it shares source's object, so the
    // count becomes 2.
    other = source;
    other = other;  // self-assignment keeps the object
    EXPECT_EQ(source->refCount, 2u);
    // Both calls leave source reaching an object that reports kClosed and reads zeros. The
    // FixedSource itself lives on because `other` still holds it.
    source.Close();
    source.Close();
    EXPECT_EQ(source->error, LSoundSourceBase::kClosed);
    // The buffer is prefilled with 9s so the test can see that Read overwrote every value.
    int32_t silence[4] = {9, 9, 9, 9};
    source->Read(silence, 4);
    EXPECT_EQ(std::vector<int32_t>(silence, silence + 4), std::vector<int32_t>(4, 0));
    EXPECT_EQ(deleted, 0) << "other still holds it";
  }
  // Leaving the scope drops `other`, the last holder, so the destructor ran exactly once.
  EXPECT_EQ(deleted, 1);

  // An error source given a rate and channel count of zero reports 44100 Hz and one channel
  // instead.
  LSoundSourceError badRate(0, 0);
  EXPECT_EQ(badRate.sampleRate, 44100);
  EXPECT_EQ(badRate.channels, 1);
  // A default sink holds an error sink that reports kFailed, so Write leaves framesWritten at 0.
  LSoundSink sink;
  EXPECT_EQ(sink->error, LSoundSinkBase::kFailed);
  int32_t value = 1;
  sink->Write(&value, 1);
  EXPECT_EQ(sink->framesWritten, 0) << "an error sink drops what it is given";
}

TEST(LSoundProcess, GainLeavesUnityAloneAndScalesOtherwise) {
  int deleted = 0;
  std::vector<int32_t> values = {524272, -524288, 1000, -1, 0};
  struct Case {
    int32_t gain;
    std::vector<int32_t> expected;
    int32_t range;
  } cases[] = {
      {LSRCGain::kUnity, values, kSoundFullScale},
      {LSRCGain::kUnity * 2, {1048544, -1048576, 2000, -2, 0}, kSoundRangeDefault},
      {LSRCGain::kUnity / 4, {131068, -131072, 250, -1, 0}, kSoundFullScale},
  };
  // Each case checks exact outputs. Doubling 524272 gives 1048544. A quarter of 1000 is 250, and a
  // quarter of -1 is -1, so the scaling rounds toward negative infinity. Only the doubled case
  // changes the reported range.
  for (const Case& c : cases) {
    LSoundSource source(new FixedSource(values, &deleted));
    LSPGain gain(c.gain);
    // After this call, reads through `source` come out scaled, so the gain now sits between the
    // handle and the FixedSource.
    gain.OpenSource(source);
    std::vector<int32_t> out(values.size());
    source->Read(out.data(), int(out.size()));
    EXPECT_EQ(out, c.expected) << c.gain;
    EXPECT_EQ(source->range, c.range);
    EXPECT_EQ(source->GetEndSample(), 5) << "forwarded to the wrapped source";
  }
  // Parameter 0 is a percentage. Setting it to 300 matches preset index 3, and the value stays 300
  // after the failed attempt with 1e9.
  LSPGain gain;
  double percentage = 300;
  ASSERT_TRUE(gain.SetParameterByIndex(0, &percentage));
  EXPECT_EQ(gain.GetIndexInPreset(), 3) << "Triple Volume";
  char name[64];
  ASSERT_TRUE(gain.GetPresetsName(1, name));
  EXPECT_STREQ(name, "Half Volume");
  percentage = 1e9;
  EXPECT_FALSE(gain.SetParameterByIndex(0, &percentage)) << "beyond what the gain holds";
  LSoundProcessParameter parameter;
  ASSERT_TRUE(gain.GetParameterByIndex(0, &parameter));
  EXPECT_STREQ(parameter.name, "Gain Percentage");
  EXPECT_DOUBLE_EQ(parameter.value, 300);
}

TEST(LSoundBuffer, MeasuresAndLimitsWithoutOverflow) {
  std::vector<int32_t> block = {5, -7, 3, INT32_MIN, 2, 9};
  // Three stereo frames are read. Channel 1 holds INT32_MIN, whose magnitude is held at INT32_MAX,
  // while channel 0's largest magnitude is 5.
  EXPECT_EQ(GetBufferPeak(block.data(), 3, 2), INT32_MAX) << "the negated least value does not overflow";
  EXPECT_EQ(GetBufferPeakChan(0, block.data(), 3, 2), 5);
  EXPECT_EQ(GetBufferPeakChan(1, block.data(), 3, 2), INT32_MAX);
  EXPECT_EQ(GetBufferPeak(block.data(), 0, 2), 0);

  std::vector<int32_t> loud(1 << 20, -524288);  // a million full-scale values
  // Each value is divided by 32 before squaring: 524288 / 32 = 16384, so the mean is 16384². The
  // 2^20 squares sum to 2^48, which fits in 64 bits.
  EXPECT_EQ(GetBufferMeanSquare(loud.data(), int64_t(loud.size()), 1), 16384ull * 16384);
  EXPECT_EQ(GetBufferMeanSquare(loud.data(), 0, 1), 0u);
  std::vector<int32_t> mixed = {32 * 3, 32 * 100, 32 * 4, 32 * 100};
  // Channel 0 holds 96 and 128. Divided by 32 they are 3 and 4, and (9 + 16) / 2 is 12 in integer
  // division.
  EXPECT_EQ(GetBufferMeanSquareChan(0, mixed.data(), 2, 2), 12u) << "(9 + 16) / 2";

  std::vector<int32_t> gained = {524272, -524288, 3, 2000000000};
  // 512 is unity, so 1536 triples: 524272 × 3 = 1572816. 2000000000 × 3 does not fit and is held
  // at INT32_MAX.
  GainAudioBufferQuick(1536, gained.data(), 4);  // three times
  EXPECT_EQ(gained, (std::vector<int32_t>{1572816, -1572864, 9, INT32_MAX})) << "64-bit products, held to 32 bits";
  std::vector<int32_t> stereo = {1, 1, 1, 1};
  // 1024 is twice unity. It is applied only to channel 1 of two stereo frames.
  GainAudioBufferQuickChan(1, 1024, stereo.data(), 2, 2);
  EXPECT_EQ(stereo, (std::vector<int32_t>{1, 2, 1, 2}));

  std::vector<int32_t> limited = {524272, 524273, -524288, -524289, INT32_MAX, INT32_MIN};
  LSoundPeakLimit(limited.data(), 6);
  // Values are clamped to the range [-524288, 524272].
  EXPECT_EQ(limited, (std::vector<int32_t>{524272, 524272, -524288, -524288, 524272, -524288}));
}

TEST(LSoundTime, TextLayoutsParsingAndValidation) {
  LSoundTime t{3723456};
  // 3723456 ms is 1 h 2 min 3.456 s. Two digits round to .46, one digit to .5, and zero digits
  // drop .456 without carrying.
  EXPECT_EQ(t._GetText(), "1:02:03.456");
  EXPECT_EQ(t._GetText2(), "1:02:03.46");
  EXPECT_EQ(t._GetText1(), "1:02:03.5");
  EXPECT_EQ(t._GetText0(), "1:02:03");
  EXPECT_EQ(t._GetTextMMSS(), "02:03");
  EXPECT_EQ(t._GetTextMMSSF(), "02:03.5");
  EXPECT_EQ(t._GetTextMMSSFF(), "02:03.46");
  EXPECT_EQ(t._GetTextHMMSS(), "1:02:03");
  EXPECT_EQ(t._GetTextHMMSSF(), "1:02:03.5");
  EXPECT_EQ(t._GetTextHMMSSFF(), "1:02:03.46");
  EXPECT_EQ(t._GetTextHMMSSFFF(), "1:02:03.456");
  // 59.999 s rounded to whole seconds carries into the minutes.
  EXPECT_EQ(LSoundTime{59999}._GetText0(), "0:01:00");
  EXPECT_EQ(LSoundTime{59999}._GetText(), "0:00:59.999");
  EXPECT_EQ(LSoundTime{-1500}._GetText(), "-0:00:01.500");
  // INT32_MIN's magnitude is 2147483648 ms, which is 596 h 31 min 23.648 s.
  EXPECT_EQ(LSoundTime{INT32_MIN}._GetText(), "-596:31:23.648") << "the most negative time has a magnitude";
  EXPECT_EQ(LSoundTime{INT32_MAX}._GetText0(), "596:31:24");

  struct Parse {
    const char* text;
    int32_t ms;
  } parses[] = {{"1:02:03.5", 3723500},      {"90", 90000},        {"-2.25", -2250},
                {"0:00:00.1239", 123},       {"1:2:3:4", 3723400}, {"", 0},
                {"99999999999999999999", INT32_MAX}, {"-99999999999:99999999:9999999", INT32_MIN},
                {"596:31:23.647", INT32_MAX}};
  for (const Parse& p : parses) {
    LSoundTime parsed;
    parsed.SetText(p.text);
    // Fractions are truncated, as .1239 gives 123. Four fields give the same 3723400 as 1:02:03.4.
    // Out-of-range text saturates at INT32_MAX or INT32_MIN.
    EXPECT_EQ(parsed.ms, p.ms) << p.text;
  }
  struct Valid {
    const char* text;
    bool allowNegative, valid;
  } valids[] = {{"", false, true},        {"1:2:3:4", false, true}, {"1:2:3:4:5", false, false},
                {"1.5:3", false, false},  {"-1", false, false},     {"-1", true, true},
                {"1-", true, false},      {"1.2.3", false, false},  {"1a", false, false}};
  // The empty text and four fields are accepted. Five fields, a fraction before the last field, a
  // sign that is not allowed or not leading, two dots and letters are all refused.
  for (const Valid& v : valids) EXPECT_EQ(LSoundTime::IsValid(v.text, v.allowNegative), v.valid) << v.text;
}
