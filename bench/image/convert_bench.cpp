// Every conversion of the converter table at 1920x1080 against libswscale doing the same
// conversion in the same run (its default fast paths), as pixels per second.

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/BenchRatio.h"
#include "image/LConvertPixelFormat.h"
#include "tests/image/SwscaleReference.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::unique_ptr<LImageBuffer> Make(pixelformat_t pixelFormat) {
  auto buffer = std::make_unique<LImageBuffer>(LImageFormat::WithDefaultPitches(pixelFormat, kWidth, kHeight));
  buffer->AllocateStorage();
  for (uint64_t i = 0; i < buffer->CalculateBufferSize64(); ++i) buffer->Data()[i] = uint8_t(i * 31 + (i >> 9));
  return buffer;
}

void Bench(const char* name, pixelformat_t from, pixelformat_t to) {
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

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);  // YUVJ420P is a deprecated name there; the warning is noise here
  std::printf("re-packing (target ratio >= 1.0)\n");
  Bench("YUV420P -> YUYV422", PF_YUV420P, PF_YUYV422);
  Bench("YUYV422 -> YUV420P", PF_YUYV422, PF_YUV420P);
  Bench("B8G8R8 -> B8G8R8A8", PF_B8G8R8, PF_B8G8R8A8);
  Bench("B8G8R8A8 -> B8G8R8", PF_B8G8R8A8, PF_B8G8R8);
  Bench("B8G8R8A8 -> R8G8B8A8", PF_B8G8R8A8, PF_R8G8B8A8);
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
