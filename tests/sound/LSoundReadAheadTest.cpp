// The read-ahead stage: the same frames as reading the source itself, in every precision and at
// read sizes that do not match its blocks; a source's error ends it after the blocks before; a
// consumer that stops early ends its thread; never more than its blocks are read ahead.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sound/LSoundReadAhead.h"
#include "tests/sound/SynthSource.h"

namespace {

int32_t Pattern(int64_t frame, int channel) { return int32_t((frame * 7919 + channel * 104729) % 1048573) - 524286; }

// Fine samples finer than the internal scale (a third or half a step above), so that rounding
// them is seen; counts the frames read and can fail from a frame on or be slow.
class FineSource : public SynthSource {
 public:
  FineSource(int64_t length, std::atomic<int64_t>* read, int64_t failFrom = INT64_MAX, bool slow = false)
      : SynthSource(44100, 2, length, Pattern), read(read), failFrom(failFrom), slow(slow) {}
  void Read(int32_t* buffer, int frames) override {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (GetPositionSample() + frames > failFrom) error = kSourceError;
    SynthSource::Read(buffer, frames);
    *read += frames;
  }
  void ReadFine(double* buffer, int frames) override {
    int64_t first = GetPositionSample();
    std::vector<int32_t> values(size_t(frames) * channels);
    Read(values.data(), frames);
    for (size_t i = 0; i < values.size(); ++i)
      buffer[i] = (values[i] + ((first * channels + int64_t(i)) % 3 == 0 ? 0.34 : 0.5)) / kFineScale;
  }
  std::atomic<int64_t>* read;
  int64_t failFrom;
  bool slow;
};

// Reads `frames` frames in pieces of alternating sizes, neither of them the stage's block.
template <class Sample>
std::vector<Sample> ReadAll(LSoundSourceBase& source, int64_t frames) {
  std::vector<Sample> out(size_t(frames) * source.channels);
  for (int64_t done = 0, turn = 0; done < frames; ++turn) {
    int piece = int(std::min<int64_t>(turn % 2 ? 700 : 101, frames - done));
    if constexpr (std::is_same_v<Sample, double>) source.ReadFine(out.data() + size_t(done) * source.channels, piece);
    else source.Read(out.data() + size_t(done) * source.channels, piece);
    done += piece;
  }
  return out;
}

TEST(LSoundReadAhead, GivesTheSourcesFramesInEveryPrecision) {
  constexpr int64_t kStart = 17, kFrames = 5003, kBlock = 256;
  for (LSoundReadAhead::Precision precision :
       {LSoundReadAhead::kInternal, LSoundReadAhead::kFine, LSoundReadAhead::kFineRounded}) {
    SCOPED_TRACE(int(precision));
    std::atomic<int64_t> read{0};
    FineSource direct(kFrames + 1000, &read);
    direct.Seek(kStart);
    std::vector<double> fine = ReadAll<double>(direct, kFrames);
    direct.Seek(kStart);
    std::vector<int32_t> samples = ReadAll<int32_t>(direct, kFrames);
    std::vector<int32_t> rounded(fine.size());
    LFineToInternal(rounded.data(), fine.data(), fine.size());

    LSoundSource source(new FineSource(kFrames + 1000, &read));
    source->Seek(kStart);
    LSoundReadAhead ahead(source, kFrames, kBlock, precision);
    EXPECT_EQ(ahead.GetPositionSample(), kStart);
    if (precision == LSoundReadAhead::kFine) {
      EXPECT_EQ(ReadAll<double>(ahead, kFrames), fine);
    } else {
      EXPECT_EQ(ReadAll<int32_t>(ahead, kFrames), precision == LSoundReadAhead::kInternal ? samples : rounded);
    }
    EXPECT_EQ(ahead.GetPositionSample(), kStart + kFrames);
    // Past the frames it was given to read: silence, and no error.
    std::vector<int32_t> after(20, 1);
    ahead.Read(after.data(), 10);
    EXPECT_EQ(after, std::vector<int32_t>(20, 0));
    EXPECT_EQ(ahead.error, LSoundSourceBase::kNoError);
  }
}

TEST(LSoundReadAhead, ASourceErrorEndsItAfterTheBlocksBefore) {
  std::atomic<int64_t> read{0};
  LSoundSource source(new FineSource(100000, &read, 1000));
  LSoundReadAhead ahead(source, 100000, 256, LSoundReadAhead::kInternal);
  // Blocks 0–2 (frames 0–767) were whole; the block of frames 768–1023 met the error.
  std::vector<int32_t> good(768 * 2);
  ahead.Read(good.data(), 768);
  EXPECT_EQ(ahead.error, LSoundSourceBase::kNoError);
  for (size_t i = 0; i < good.size(); ++i) ASSERT_EQ(good[i], Pattern(int64_t(i / 2), int(i % 2))) << i;
  std::vector<int32_t> rest(512 * 2, 1);
  ahead.Read(rest.data(), 512);
  EXPECT_EQ(ahead.error, LSoundSourceBase::kSourceError);
  EXPECT_EQ(rest, std::vector<int32_t>(rest.size(), 0));
  EXPECT_LE(read.load(), 1024);  // nothing was read past the error
}

TEST(LSoundReadAhead, AFailedSourceFailsAtOnce) {
  LSoundSource failed;  // a closed handle's error object
  LSoundReadAhead ahead(failed, 1000, 256, LSoundReadAhead::kInternal);
  std::vector<int32_t> samples(100, 1);
  ahead.Read(samples.data(), 100);
  EXPECT_EQ(ahead.error, LSoundSourceBase::kClosed);
  EXPECT_EQ(samples, std::vector<int32_t>(100, 0));
}

TEST(LSoundReadAhead, HoldsAFewBlocksAndStopsWhenTheConsumerDoes) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow);
    std::atomic<int64_t> read{0};
    constexpr int kBlock = 512;
    {
      LSoundSource source(new FineSource(INT64_MAX / 4, &read, INT64_MAX, slow));
      LSoundReadAhead ahead(source, INT64_MAX / 4, kBlock, LSoundReadAhead::kInternal);
      // Waits (without a limit a loaded machine could miss) until the thread has filled its blocks.
      while (read.load() < LSoundReadAhead::kBlocks * kBlock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(read.load(), LSoundReadAhead::kBlocks * kBlock);
      std::vector<int32_t> samples(kBlock * 2);
      ahead.Read(samples.data(), kBlock);  // one block taken: one more is read
      EXPECT_EQ(samples[2], Pattern(1, 0));
    }  // the stage goes while its thread waits for room (or reads): no hang
    EXPECT_LE(read.load(), (LSoundReadAhead::kBlocks + 1) * kBlock);
  }
}

}  // namespace
