// 150 frames of 1080p (generated once, in memory) through LVideoEncoderQuickTime and through
// FFmpeg's libx264 encoder with the same preset, rate control and no B frames, in one run.
// Also: the CPU time an idle encoder uses.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quicktime/LVideoEncoderQuickTime.h"
#include "storage/LRecord.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 150;

// A moving picture with gradients and edges, so that the encoders have real work.
std::vector<std::vector<uint8_t>> MakeFrames() {
  // Each frame holds the three 4:2:0 planes back to back: 1920*1080 = 2,073,600 luma bytes, then
  // both chroma planes in luma/2 = 1,036,800 more, for 3,110,400 in all.
  std::vector<std::vector<uint8_t>> frames(kFrames);
  size_t luma = size_t(kWidth) * kHeight;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<uint8_t>& frame = frames[size_t(f)];
    frame.resize(luma * 3 / 2);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        frame[size_t(y) * kWidth + size_t(x)] = uint8_t((x + 2 * f) ^ (y + f) ^ ((x * y) >> 9));
    // i / 960 steps once per 960-byte chroma row and runs on through the second chroma plane. The
    // mask by 63 keeps every chroma byte within 96..159.
    for (size_t i = 0; i < luma / 2; ++i) frame[luma + i] = uint8_t(128 + ((i / 960 + size_t(f)) & 63) - 32);
  }
  return frames;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double EncodeOurs(const std::vector<std::vector<uint8_t>>& frames) {
  LVideoOutputSettings settings;
  settings.LoadPreset(kOutputMP4, LRecord());  // quality 512: CRF 23
  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, kWidth, kHeight);
  format.frameRate = 30.0;
  // The clock starts before the encoder is built, as it does in EncodeFFmpeg, so both rates
  // include setup and the final flush.
  auto start = std::chrono::steady_clock::now();
  LVideoEncoderQuickTime encoder(settings, format, nullptr, 0, 1);
  for (int f = 0; f < kFrames; ++f) {
    LVideoFrame frame;
    frame.SetFormat(format);
    frame.AllocateStorage();
    // Copying the packed buffer in one block relies on the layout from WithDefaultPitches matching
    // the one MakeFrames builds.
    std::memcpy(frame.Data(), frames[size_t(f)].data(), frames[size_t(f)].size());
    // Integer arithmetic gives positions 0, 33, 66 and 100 for frames 0 to 3.
    frame.position = f * 1000 / 30;
    encoder.Encode(frame);
  }
  encoder.Flush();
  return kFrames / Seconds(start);
}

double EncodeFFmpeg(const std::vector<std::vector<uint8_t>>& frames) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // A missing libx264, or a failed open below, returns 0, and main then prints a ratio of 0.
  if (!codec) return 0;
  auto start = std::chrono::steady_clock::now();
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = kWidth;
  context->height = kHeight;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  context->max_b_frames = 0;
  av_opt_set(context->priv_data, "preset", "veryfast", 0);
  av_opt_set(context->priv_data, "crf", "23", 0);
  if (avcodec_open2(context, codec, nullptr) < 0) return 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  // Packets are received and dropped at once, because only the time counts.
  auto drain = [&] {
    while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
  };
  for (int f = 0; f < kFrames; ++f) {
    // The encoder may still hold a reference to the previous buffer, so the frame is made writable
    // before it is overwritten.
    av_frame_make_writable(frame);
    const uint8_t* source = frames[size_t(f)].data();
    for (int plane = 0; plane < 3; ++plane) {
      int width = plane ? kWidth / 2 : kWidth, height = plane ? kHeight / 2 : kHeight;
      // The copy goes row by row because linesize can be wider than the plane.
      for (int y = 0; y < height; ++y) std::memcpy(frame->data[plane] + y * frame->linesize[plane], source + size_t(y) * width, size_t(width));
      source += size_t(width) * height;
    }
    frame->pts = f;
    avcodec_send_frame(context, frame);
    drain();
  }
  // A null frame signals the end of the stream, and the drain after it collects the packets still
  // held back.
  avcodec_send_frame(context, nullptr);
  drain();
  double rate = kFrames / Seconds(start);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return rate;
}

// This is the user plus system time of the whole process, all threads included, in seconds.
double ProcessCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<std::vector<uint8_t>> frames = MakeFrames();
  double oursBest = 0, theirsBest = 0;
  for (int round = 0; round < 2; ++round) {  // alternate, best of two each
    oursBest = std::max(oursBest, EncodeOurs(frames));
    theirsBest = std::max(theirsBest, EncodeFFmpeg(frames));
  }
  std::printf("%-34s ours %8.1f frames/s   %-10s %8.1f frames/s   ratio %.2f\n", "encode 150 frames of 1080p", oursBest,
              "libx264", theirsBest, theirsBest > 0 ? oursBest / theirsBest : 0.0);

  LVideoOutputSettings settings;
  settings.LoadPreset(kOutputMP4, LRecord());
  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, kWidth, kHeight);
  format.frameRate = 30.0;
  // This encoder is built and never given a frame. With the main thread asleep, the CPU time
  // counted across the 2 s is what the process spends while the encoder sits idle.
  LVideoEncoderQuickTime idle(settings, format, nullptr, 0, 1);
  double before = ProcessCpuSeconds();
  sleep(2);
  std::printf("%-34s %.1f ms of CPU in 2 s\n", "an idle encoder", (ProcessCpuSeconds() - before) * 1000.0);
  return 0;
}
