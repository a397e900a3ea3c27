// Every conversion of the converter table at 1920x1080 against libswscale doing the same
// conversion in the same run (its default fast paths), as pixels per second. The byte-swapping
// row is also measured against a memcpy of the same size, which shows whether memory bounds it,
// and, where the processor has AVX-512, with the conversions held at AVX2. With an argument, runs
// only the rows whose names contain it.

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/BenchRatio.h"
#include "foundation/LVectorPath.h"
#include "image/LConvertPixelFormat.h"
#include "tests/image/SwscaleReference.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
const char* gOnly = nullptr;  // the rows to run, by a part of their names

std::unique_ptr<LImageBuffer> Make(pixelformat_t pixelFormat) {
  auto buffer = std::make_unique<LImageBuffer>(LImageFormat::WithDefaultPitches(pixelFormat, kWidth, kHeight));
  buffer->AllocateStorage();
  for (uint64_t i = 0; i < buffer->CalculateBufferSize64(); ++i) buffer->Data()[i] = uint8_t(i * 31 + (i >> 9));
  return buffer;
}

bool Wanted(const char* name) { return !gOnly || std::strstr(name, gOnly); }

void Bench(const char* name, pixelformat_t from, pixelformat_t to) {
  if (!Wanted(name)) return;
  auto src = Make(from);
  auto ours = Make(to), theirs = Make(to);
  SwsContext* context =
      sws_getContext(kWidth, kHeight, ToAVPixelFormat(from), kWidth, kHeight, ToAVPixelFormat(to), SWS_POINT, nullptr,
                     nullptr, nullptr);
  SwsPlanes in(*src), out(*theirs);
  auto [oursRate, theirsRate] =
      BenchPair([&] { LConvertPixelFormat(*ours, *src); },
                [&] { sws_scale(context, in.data, in.linesize, 0, kHeight, out.data, out.linesize); },
                long(kWidth) * kHeight, 0.1, 5);
  sws_freeContext(context);
  PrintRatio(name, "px", oursRate, "swscale", theirsRate);
}

// Ours against copying the destination's bytes with memcpy, and ours at the AVX2 path against
// ours at the best one.
void BenchAgainstCopy(const char* name, pixelformat_t from, pixelformat_t to) {
  if (!Wanted(name)) return;
  auto src = Make(from);
  auto ours = Make(to), copy = Make(to);
  const size_t bytes = ours->CalculateBufferSize();
  auto [oursRate, copyRate] = BenchPair([&] { LConvertPixelFormat(*ours, *src); },
                                        [&] { std::memcpy(copy->Data(), src->Data(), bytes); KeepValue(copy->Data()[7]); },
                                        long(kWidth) * kHeight, 0.1, 5);
  char what[80];
  std::snprintf(what, sizeof what, "%s (%s)", name, LVectorPathName(LBestVectorPath()));
  PrintRatio(what, "px", oursRate, "memcpy", copyRate);
  if (LBestVectorPath() <= LVectorPath::kAVX2) return;
  auto [best, held] = BenchPair([&] { LConvertPixelFormat(*ours, *src); },
                                [&] {
                                  LLimitVectorPath(LVectorPath::kAVX2);
                                  LConvertPixelFormat(*ours, *src);
                                  LLimitVectorPath(kLTopVectorPath);
                                },
                                long(kWidth) * kHeight, 0.1, 5);
  std::snprintf(what, sizeof what, "%s (%s)", name, LVectorPathName(LBestVectorPath()));
  PrintRatio(what, "px", best, "AVX2", held);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gOnly = argv[1];
  av_log_set_level(AV_LOG_ERROR);  // YUVJ420P is a deprecated name there; the warning is noise here
  std::printf("re-packing (target ratio >= 1.0)\n");
  Bench("YUV420P -> YUYV422", PF_YUV420P, PF_YUYV422);
  Bench("YUYV422 -> YUV420P", PF_YUYV422, PF_YUV420P);
  Bench("B8G8R8 -> B8G8R8A8", PF_B8G8R8, PF_B8G8R8A8);
  Bench("B8G8R8A8 -> B8G8R8", PF_B8G8R8A8, PF_B8G8R8);
  Bench("B8G8R8A8 -> R8G8B8A8", PF_B8G8R8A8, PF_R8G8B8A8);
  BenchAgainstCopy("B8G8R8A8 -> R8G8B8A8", PF_B8G8R8A8, PF_R8G8B8A8);
  Bench("B8G8R8A8 -> B5G6R5", PF_B8G8R8A8, PF_B5G6R5);
  Bench("B5G6R5 -> B8G8R8A8", PF_B5G6R5, PF_B8G8R8A8);
  Bench("B5G5R5X1 -> B8G8R8", PF_B5G5R5X1, PF_B8G8R8);
  std::printf("matrix conversions (target ratio >= 1.0)\n");
  Bench("YUV420P -> B8G8R8A8", PF_YUV420P, PF_B8G8R8A8);
  Bench("YUVJ420P -> B8G8R8A8", PF_YUVJ420P, PF_B8G8R8A8);
  Bench("YUV420P -> B8G8R8", PF_YUV420P, PF_B8G8R8);
  Bench("YUV420P -> B5G6R5", PF_YUV420P, PF_B5G6R5);
  Bench("B8G8R8A8 -> YUV420P", PF_B8G8R8A8, PF_YUV420P);
  Bench("B8G8R8A8 -> YUVJ420P", PF_B8G8R8A8, PF_YUVJ420P);
  Bench("B8G8R8A8 -> YUYV422", PF_B8G8R8A8, PF_YUYV422);
  Bench("YUYV422 -> B8G8R8A8", PF_YUYV422, PF_B8G8R8A8);
  Bench("YUV420P -> YUVJ420P", PF_YUV420P, PF_YUVJ420P);
  Bench("YUVJ420P -> YUV420P", PF_YUVJ420P, PF_YUV420P);
  return 0;
}
