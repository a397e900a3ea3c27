#pragma once
// libswscale (Debian's FFmpeg) as the reference and peer of the converters: the format mapping and
// plane layout it takes, and a conversion on its accurate paths (tests and benchmarks use it).

#include <cstdint>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "foundation/LImageBuffer.h"

inline AVPixelFormat ToAVPixelFormat(pixelformat_t format) {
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

// Plane pointers and pitches of a top-down buffer, as libswscale takes them.
struct SwsPlanes {
  explicit SwsPlanes(const LImageBuffer& buffer) {
    data[0] = buffer.Plane(0);
    linesize[0] = int(buffer.stride);
    if (buffer.IsPlanar()) {
      data[1] = buffer.Plane(1);
      data[2] = buffer.Plane(2);
      linesize[1] = int(buffer.strideU);
      linesize[2] = int(buffer.strideV);
    }
  }
  uint8_t* data[4] = {};
  int linesize[4] = {};
};

// Converts src into dst (same size, top-down) with the given flags; false when libswscale refuses.
// The default flags take libswscale's accurate paths (its fast YUV to RGB path is off by up to 3
// levels from the exact BT.601 values).
inline bool SwscaleConvert(LImageBuffer& dst, const LImageBuffer& src,
                           int flags = SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT) {
  // The plain C code paths: the processor-specific ones trade a few levels of accuracy for speed.
  av_force_cpu_flags(0);
  av_log_set_level(AV_LOG_ERROR);
  SwsContext* context = sws_getContext(src.width, src.height, ToAVPixelFormat(src.format), dst.width, dst.height,
                                       ToAVPixelFormat(dst.format), flags, nullptr, nullptr, nullptr);
  if (!context) return false;
  SwsPlanes in(src), out(dst);
  sws_scale(context, in.data, in.linesize, 0, src.height, out.data, out.linesize);
  sws_freeContext(context);
  return true;
}
