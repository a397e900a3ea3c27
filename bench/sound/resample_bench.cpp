// The sample-rate converter against libswresample on the same input in the same run: 16-bit stereo
// 44.1 → 48 kHz (and back), its default filter against ours, both from 16-bit samples in memory.
// Where the processor has AVX-512, the same rows again with the converter held at AVX2, to show
// what the wider loop gains. Also the time to build a filter table of many phases (44100 → 44099).

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/BenchRatio.h"
#include "foundation/LVectorPath.h"
#include "sound/LConvertRate.h"
#include "sound/LSampleFormats.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kChunk = 4096;  // frames per call on both sides

// 16-bit stereo samples read from memory, as a WAVE source would give them.
class MemorySource : public LSoundSourceBase {
 public:
  MemorySource(const std::vector<int16_t>& samples, int32_t rate) : LSoundSourceBase(rate, 2, kSoundFullScale), samples(samples) {}
  void Read(int32_t* buffer, int frames) override {
    size_t first = size_t(position) * 2, count = size_t(frames) * 2;
    size_t have = first < samples.size() ? std::min(count, samples.size() - first) : 0;
    ConvertSamplesIn<LSF16>(buffer, samples.data() + first, have);
    std::fill(buffer + have, buffer + count, 0);
    position += frames;
  }
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return int64_t(samples.size() / 2); }
  void Seek(int64_t frame) override { position = frame; }

 private:
  const std::vector<int16_t>& samples;
  int64_t position = 0;
};

void Compare(int32_t in, int32_t out, LVectorPath most = kLTopVectorPath) {
  LLimitVectorPath(most);
  std::vector<int16_t> input(size_t(in) * kSeconds * 2);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = int16_t(20000 * std::sin(double(i / 2) * (i % 2 ? 0.031 : 0.047)));
  const long outFrames = long(out) * kSeconds;

  std::vector<int32_t> converted(size_t(kChunk) * 2);
  std::vector<int16_t> stored(size_t(kChunk) * 2);
  // A converter made once and sought back to the start for every round, so that the rate is the
  // conversion's; the table is timed on its own below.
  LSRCConvertRate rate(LSoundSource(new MemorySource(input, in)), out, false, false);
  SwrContext* context = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_S16, out, &stereo, AV_SAMPLE_FMT_S16, in, 0, nullptr);
  swr_init(context);
  auto [ours, theirs] = BenchPair([&] {
    rate.Seek(0);
    for (long done = 0; done < outFrames; done += kChunk) {
      int count = int(std::min<long>(kChunk, outFrames - done));
      rate.Read(converted.data(), count);
      ConvertSamplesOut<LSF16>(stored.data(), converted.data(), size_t(count) * 2);
    }
    KeepValue(stored[7]);
  }, [&] {
    swr_init(context);  // back to the start, as the seek does for ours
    std::vector<int16_t> output(size_t(kChunk) * 4);
    const int inChunk = int(int64_t(kChunk) * in / out);
    for (size_t done = 0; done < input.size() / 2; done += size_t(inChunk)) {
      int count = int(std::min<size_t>(size_t(inChunk), input.size() / 2 - done));
      const uint8_t* from = reinterpret_cast<const uint8_t*>(input.data() + done * 2);
      uint8_t* to = reinterpret_cast<uint8_t*>(output.data());
      swr_convert(context, &to, kChunk * 2, &from, count);
    }
    KeepValue(output[7]);
  }, outFrames, 0.3, 7);
  swr_free(&context);
  LLimitVectorPath(kLTopVectorPath);
  char what[80];
  std::snprintf(what, sizeof what, "resample s16 stereo %d -> %d (%s)", in, out,
                LVectorPathName(std::min(LBestVectorPath(), most)));
  PrintRatio(what, "frames", ours, "swresample", theirs);
}

void TimeTable(int32_t in, int32_t out) {
  auto start = std::chrono::steady_clock::now();
  LConvertRateBase table(in, out, LConvertRateBase::kTaps, false, false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("filter table %d -> %d: %d phases, %.4f s to build\n", in, out, table.numPhases, seconds);
}

}  // namespace

int main() {
  Compare(44100, 48000);
  Compare(48000, 44100);
  if (LBestVectorPath() == LVectorPath::kAVX512) {
    Compare(44100, 48000, LVectorPath::kAVX2);
    Compare(48000, 44100, LVectorPath::kAVX2);
  }
  TimeTable(44100, 48000);
  TimeTable(44100, 44099);
  return 0;
}
