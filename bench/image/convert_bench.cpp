// Every conversion of the converter table at 1920x1080 against libswscale doing the same
// conversion in the same run (its default fast paths), as pixels per second.

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "bench/BenchRatio.h"
#include "image/LConvertPixelFormat.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

AVPixelFormat ToAV(pixelformat_t format) {
  switch (format) {
    case PF_B8G8R8A8: return AV_PIX_FMT_BGRA;
    case PF_B8G8R8: return AV_PIX_FMT_BGR24;
    case PF_B5G6R5: return AV_PIX_FMT_RGB565LE;
    case PF_B5G5R5X1: return AV_PIX_FMT_RGB555LE;
    case PF_R8G8B8A8: return AV_PIX_FMT_RGBA;
    case PF_YUYV422: return AV_PIX_FMT_YUYV422;
    case PF_YUV420P: return AV_PIX_FMT_YUV420P;
    case PF_YUVJ420P: return AV_PIX_FMT_YUVJ420P;
    default: return AV_PIX_FMT_NONE;
  }
}

std::unique_ptr<LImageBuffer> Make(pixelformat_t pixelFormat) {
  LImageFormat format;
  format.format = pixelFormat;
  format.width = kWidth;
  format.height = kHeight;
  format.SetDefaultAlignment();
  auto buffer = std::make_unique<LImageBuffer>(format);
  buffer->AllocateStorage();
  for (uint64_t i = 0; i < buffer->CalculateBufferSize64(); ++i) buffer->Data()[i] = uint8_t(i * 31 + (i >> 9));
  return buffer;
}

void Planes(const LImageBuffer& buffer, uint8_t* data[4], int linesize[4]) {
  data[0] = buffer.Plane(0), linesize[0] = int(buffer.stride);
  if (buffer.IsPlanar()) {
    data[1] = buffer.Plane(1), linesize[1] = int(buffer.strideU);
    data[2] = buffer.Plane(2), linesize[2] = int(buffer.strideV);
  }
}

void Bench(const char* name, pixelformat_t from, pixelformat_t to) {
  auto src = Make(from);
  auto ours = Make(to), theirs = Make(to);
  double oursRate = BenchRate([&] { LConvertPixelFormat(*ours, *src); }, long(kWidth) * kHeight, 0.2, 3);
  SwsContext* context =
      sws_getContext(kWidth, kHeight, ToAV(from), kWidth, kHeight, ToAV(to), SWS_POINT, nullptr, nullptr, nullptr);
  uint8_t* in[4] = {};
  uint8_t* out[4] = {};
  int inPitch[4] = {}, outPitch[4] = {};
  Planes(*src, in, inPitch);
  Planes(*theirs, out, outPitch);
  double theirsRate = BenchRate([&] { sws_scale(context, in, inPitch, 0, kHeight, out, outPitch); }, long(kWidth) * kHeight, 0.2, 3);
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
  std::printf("matrix conversions (target ratio >= 0.7)\n");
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
