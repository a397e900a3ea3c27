// Bits at equal quality and speed per preset: LVideoEncoderQuickTime against FFmpeg's libx264
// encoder in the same run, on clips made by ffmpeg's test sources.
//
//   quality_bench [WxH] [FRAMES]        BD-rate (four quality points) against FFmpeg at the same
//                                       preset and at its defaults, and frames/s per preset
//   quality_bench rates [FRAMES]        the bit rate written against the one asked, 1-40 Mbit/s at
//                                       720p and 1080p on an easy and a hard clip, ours and FFmpeg's
//
// PSNR is measured on all three planes of every picture after decoding with libavcodec's decoder.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/quicktime/LEncodedFrame.h"
#include "quicktime/LVideoEncoderQuickTime.h"
#include "storage/LRecord.h"

namespace {

struct Clip {
  int width, height;
  std::vector<std::vector<uint8_t>> pictures;  // 4:2:0, planes one after another
};

// The lavfi source is scaled by -s to width x height and read as raw 4:2:0 from ffmpeg's standard
// output. At 1280x720 each picture is 1280*720*3/2 = 1,382,400 bytes.
Clip MakeClip(const char* source, int width, int height, int frames) {
  Clip clip{width, height, {}};
  std::string command = std::string("ffmpeg -nostdin -loglevel error -f lavfi -i '") + source + "' -s " +
                        std::to_string(width) + "x" + std::to_string(height) + " -frames:v " + std::to_string(frames) +
                        " -pix_fmt yuv420p -f rawvideo -";
  FILE* pipe = popen(command.c_str(), "r");
  size_t size = size_t(width) * height * 3 / 2;
  std::vector<uint8_t> picture(size);
  while (pipe && std::fread(picture.data(), 1, size, pipe) == size) clip.pictures.push_back(picture);
  if (pipe) pclose(pipe);
  return clip;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The packets are kept, not just counted, so that PSNR can decode the very stream that was
// measured.
struct Stream {
  std::vector<std::vector<uint8_t>> packets;  // Annex-B, decoding order
  size_t bytes = 0;
  double seconds = 0;  // encoding time
};

// What a run asks for: a CRF (through the quality scale) or an average bit rate.
struct Request {
  // The defaults are veryfast, no B frames and quality 512. EncodeFFmpeg uses bitrateKbps instead
  // of a CRF whenever it is above 0.
  std::string preset = "veryfast";
  int bFrames = 0;
  int32_t quality = 512;
  int32_t bitrateKbps = 0;
};

Stream EncodeOurs(const Clip& clip, const Request& request) {
  LVideoOutputSettings settings;
  settings.LoadPreset(kOutputMKV, LRecord());  // Annex-B packets
  settings.mkv.qtv.useAverageBitrate = false;
  settings.mkv.qtv.quality = request.quality;
  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, clip.width, clip.height);
  format.frameRate = 25.0;
  LVideoEncoderOptions options;
  options.preset = request.preset;
  options.bFrames = request.bFrames;
  options.bitrateKbps = request.bitrateKbps;
  Stream stream;
  auto start = std::chrono::steady_clock::now();
  LVideoEncoderQuickTime encoder(settings, format, nullptr, 0, 1, options);
  // On a construction error the stream comes back empty, with 0 bytes and 0 seconds.
  if (encoder.hasError) {
    std::fprintf(stderr, "encoder: %s\n", encoder.problem.c_str());
    return stream;
  }
  encoder.KeepPackets();
  LMediaPacket packet;
  // Packets are collected through GetNextPacket after each Encode and again after Flush, so none
  // is left inside the encoder when the time is taken.
  auto drain = [&] {
    while (encoder.GetNextPacket(packet)) {
      stream.packets.emplace_back(packet.data.array, packet.data.array + packet.size);
      stream.bytes += size_t(packet.size);
    }
  };
  for (size_t f = 0; f < clip.pictures.size(); ++f) {
    LVideoFrame frame;
    frame.SetFormat(format);
    frame.AllocateStorage();
    std::memcpy(frame.Data(), clip.pictures[f].data(), clip.pictures[f].size());
    // A step of 40 per picture matches 25 frames/s: 1000 / 25 = 40, so picture 3 sits at 120.
    frame.position = int(f * 40);
    encoder.Encode(frame);
    drain();
  }
  encoder.Flush();
  drain();
  stream.seconds = Seconds(start);
  return stream;
}

// FFmpeg's libx264 wrapper; bFrames < 0 and an empty preset leave its defaults.
Stream EncodeFFmpeg(const Clip& clip, const Request& request) {
  Stream stream;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return stream;
  auto start = std::chrono::steady_clock::now();
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = clip.width;
  context->height = clip.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 25};
  if (request.bFrames >= 0) context->max_b_frames = request.bFrames;
  if (!request.preset.empty()) av_opt_set(context->priv_data, "preset", request.preset.c_str(), 0);
  if (request.bitrateKbps > 0) {
    context->bit_rate = int64_t(request.bitrateKbps) * 1000;
  } else {
    // The CRF comes from the same quality value through LQualityToCRF, so both encoders aim at the
    // same point of the curve.
    av_opt_set_double(context->priv_data, "crf", LQualityToCRF(request.quality), 0);
  }
  // A failed open returns an empty stream, and its PSNR is then 0.
  if (avcodec_open2(context, codec, nullptr) < 0) return stream;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = clip.width;
  frame->height = clip.height;
  av_frame_get_buffer(frame, 0);
  auto drain = [&] {
    while (avcodec_receive_packet(context, packet) == 0) {
      stream.packets.emplace_back(packet->data, packet->data + packet->size);
      stream.bytes += size_t(packet->size);
      av_packet_unref(packet);
    }
  };
  for (size_t f = 0; f < clip.pictures.size(); ++f) {
    av_frame_make_writable(frame);
    const uint8_t* source = clip.pictures[f].data();
    for (int plane = 0; plane < 3; ++plane) {
      int width = plane ? clip.width / 2 : clip.width, height = plane ? clip.height / 2 : clip.height;
      for (int y = 0; y < height; ++y)
        std::memcpy(frame->data[plane] + y * frame->linesize[plane], source + size_t(y) * width, size_t(width));
      source += size_t(width) * height;
    }
    frame->pts = int64_t(f);
    avcodec_send_frame(context, frame);
    drain();
  }
  avcodec_send_frame(context, nullptr);
  drain();
  stream.seconds = Seconds(start);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return stream;
}

// The PSNR of the decoded stream against the clip, from the squared error of every sample.
double PSNR(const Clip& clip, const Stream& stream) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (avcodec_open2(context, codec, nullptr) < 0) return 0;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double squared = 0;
  size_t samples = 0, index = 0;
  auto receive = [&] {
    // Decoded pictures are paired with clip pictures in output order by a running index. A picture
    // past the end of the clip stops the loop.
    while (avcodec_receive_frame(context, frame) == 0 && index < clip.pictures.size()) {
      const uint8_t* source = clip.pictures[index++].data();
      for (int plane = 0; plane < 3; ++plane) {
        int width = plane ? clip.width / 2 : clip.width, height = plane ? clip.height / 2 : clip.height;
        for (int y = 0; y < height; ++y) {
          const uint8_t* decoded = frame->data[plane] + y * frame->linesize[plane];
          for (int x = 0; x < width; ++x) {
            // Every sample counts once, so at 1280x720 luma contributes 921,600 samples against
            // 230,400 for each chroma plane.
            double d = double(decoded[x]) - double(source[size_t(y) * width + x]);
            squared += d * d;
          }
        }
        source += size_t(width) * height;
        samples += size_t(width) * height;
      }
      av_frame_unref(frame);
    }
  };
  for (const std::vector<uint8_t>& bytes : stream.packets) {
    // Each stored packet is copied into a fresh libavcodec packet before it is sent.
    av_new_packet(packet, int(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    receive();
  }
  // A null packet flushes the decoder, so the pictures it held back are compared too.
  avcodec_send_packet(context, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  // A stream that decodes to a different number of pictures than the clip, or to none, scores 0.
  if (index != clip.pictures.size() || samples == 0) return 0;
  double mse = squared / double(samples);
  // An error of zero gives 99. Otherwise, an MSE of 6.5, for example, gives 10 * log10(65025 /
  // 6.5) = 40.0 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Point {
  double kbps, psnr;
};

// The cubic through four points (x, y), as coefficients of x^0 … x^3.
std::array<double, 4> Cubic(const std::array<Point, 4>& points, bool psnrAsX) {
  // Each row is 1, x, x^2 and x^3 followed by y, which forms a 4x5 augmented Vandermonde system
  // whose solution is the coefficients.
  double a[4][5];
  for (int i = 0; i < 4; ++i) {
    double x = psnrAsX ? points[size_t(i)].psnr : std::log10(points[size_t(i)].kbps);
    double y = psnrAsX ? std::log10(points[size_t(i)].kbps) : points[size_t(i)].psnr;
    for (int j = 0; j < 4; ++j) a[i][j] = std::pow(x, j);
    a[i][4] = y;
  }
  for (int col = 0; col < 4; ++col) {  // Gauss-Jordan with partial pivoting
    int pivot = col;
    for (int row = col + 1; row < 4; ++row)
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    // The row with the largest value in this column is swapped up, which keeps the division below
    // away from tiny pivots.
    for (int k = 0; k < 5; ++k) std::swap(a[col][k], a[pivot][k]);
    for (int row = 0; row < 4; ++row) {
      if (row == col) continue;
      double factor = a[row][col] / a[col][col];
      for (int k = 0; k < 5; ++k) a[row][k] -= factor * a[col][k];
    }
  }
  // Elimination has cleared every entry off the diagonal, so each coefficient is its row's
  // right-hand side divided by its diagonal entry.
  return {a[0][4] / a[0][0], a[1][4] / a[1][1], a[2][4] / a[2][2], a[3][4] / a[3][3]};
}

double Integral(const std::array<double, 4>& c, double from, double to) {
  // This is the antiderivative of c0 + c1 x + c2 x^2 + c3 x^3.
  auto primitive = [&](double x) { return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4; };
  return primitive(to) - primitive(from);
}

// Bjøntegaard's delta rate: the mean bit-rate difference of test against reference at equal PSNR
// over the PSNR range both cover, in per cent (negative: test needs fewer bits).
double BDRate(const std::array<Point, 4>& reference, const std::array<Point, 4>& test) {
  // This returns the lowest or highest PSNR of the four points, because the points need not be
  // sorted.
  auto range = [](const std::array<Point, 4>& points, bool low) {
    double value = points[0].psnr;
    for (const Point& point : points) value = low ? std::min(value, point.psnr) : std::max(value, point.psnr);
    return value;
  };
  double low = std::max(range(reference, true), range(test, true));
  double high = std::min(range(reference, false), range(test, false));
  // Curves whose PSNR ranges do not overlap have no common interval, and the result is NaN.
  if (high <= low) return NAN;
  // The cubics give log10 of the rate as a function of PSNR, so this is the mean log-rate gap over
  // the shared range.
  double difference = (Integral(Cubic(test, true), low, high) - Integral(Cubic(reference, true), low, high)) / (high - low);
  // A mean gap of -0.02 gives 10^-0.02 - 1 = -4.5 %.
  return (std::pow(10.0, difference) - 1) * 100;
}

std::array<Point, 4> Curve(const Clip& clip, Request request, bool ours) {
  // Qualities whose CRFs are 30.0, 25.1, 21.1 and 16.8.
  const int32_t kQualities[4] = {300, 450, 600, 800};
  std::array<Point, 4> curve{};
  // With 60 pictures the clip lasts 2.4 s, so 1,500,000 bytes gives 1,500,000 * 8 / 1000 / 2.4 =
  // 5000 kbit/s.
  double seconds = double(clip.pictures.size()) / 25.0;
  for (int i = 0; i < 4; ++i) {
    // Only the quality changes between points, and the request is a copy, so the caller's request
    // is left unchanged.
    request.quality = kQualities[i];
    Stream stream = ours ? EncodeOurs(clip, request) : EncodeFFmpeg(clip, request);
    curve[size_t(i)] = {double(stream.bytes) * 8 / 1000 / seconds, PSNR(clip, stream)};
  }
  return curve;
}

void PrintCurve(const char* name, const std::array<Point, 4>& curve) {
  std::printf("  %-34s", name);
  for (const Point& point : curve) std::printf("  %7.0f kbit/s %5.2f dB", point.kbps, point.psnr);
  std::printf("\n");
}

void QualityAndSpeed(int width, int height, int frames) {
  struct Source {
    const char* name;
    const char* filter;
  };
  for (Source source : {Source{"pattern", "testsrc2=size=1280x720:rate=25,noise=alls=6:allf=t"},
                        Source{"fractal", "mandelbrot=size=1280x720:rate=25"}}) {
    // Both filters generate at 1280x720, and MakeClip scales the result to the size asked for.
    Clip clip = MakeClip(source.filter, width, height, frames);
    std::printf("== %s, %dx%d, %zu frames\n", source.name, width, height, clip.pictures.size());
    Request veryfast;  // the helper's own: veryfast, no B frames
    Request medium{"medium", 3};
    // An empty preset and -1 B frames make EncodeFFmpeg leave libx264's own settings alone. This
    // request is passed only to the FFmpeg side.
    Request defaults{"", -1};  // FFmpeg's: medium, 3 B frames
    std::array<Point, 4> oursVeryfast = Curve(clip, veryfast, true), theirsVeryfast = Curve(clip, veryfast, false);
    std::array<Point, 4> oursMedium = Curve(clip, medium, true), theirsDefaults = Curve(clip, defaults, false);
    PrintCurve("ours veryfast, no B frames", oursVeryfast);
    PrintCurve("libx264 veryfast, no B frames", theirsVeryfast);
    PrintCurve("ours medium, 3 B frames", oursMedium);
    PrintCurve("libx264 defaults", theirsDefaults);
    // FFmpeg's curve is the reference here, so a negative figure means our encoder needs fewer
    // bits for the same PSNR.
    std::printf("  BD-rate ours veryfast vs libx264 veryfast:   %+6.2f %%\n", BDRate(theirsVeryfast, oursVeryfast));
    std::printf("  BD-rate ours veryfast vs libx264 defaults:   %+6.2f %%\n", BDRate(theirsDefaults, oursVeryfast));
    std::printf("  BD-rate ours medium+3B vs libx264 defaults:  %+6.2f %%\n", BDRate(theirsDefaults, oursMedium));
  }
  Clip clip = MakeClip("testsrc2=size=1280x720:rate=25,noise=alls=6:allf=t", width, height, frames);
  std::printf("== speed per preset (CRF 23, no B frames), %dx%d\n", width, height);
  for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"}) {
    // Quality keeps its default of 512, so only the preset changes from row to row.
    Request request{preset, 0};
    double ours = 0, theirs = 0;
    for (int round = 0; round < 2; ++round) {  // best of two, alternating
      // Each side's rate is the picture count over its whole encoding time, and the better of two
      // alternating runs is kept.
      ours = std::max(ours, double(clip.pictures.size()) / EncodeOurs(clip, request).seconds);
      theirs = std::max(theirs, double(clip.pictures.size()) / EncodeFFmpeg(clip, request).seconds);
    }
    std::printf("  %-10s ours %7.1f frames/s   libx264 %7.1f frames/s   ratio %.2f\n", preset, ours, theirs, ours / theirs);
  }
}

void Rates(int frames) {
  std::printf("== the rate written against the one asked (%d frames at 25/s), veryfast, no B frames\n", frames);
  for (auto [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (auto [name, filter] : {std::pair{"easy", "testsrc2=size=1280x720:rate=25,noise=alls=6:allf=t"},
                                std::pair{"hard", "testsrc2=size=1280x720:rate=25,noise=alls=40:allf=t+u"}}) {
      Clip clip = MakeClip(filter, width, height, frames);
      double seconds = double(clip.pictures.size()) / 25.0;
      for (int32_t kbps : {1000, 2000, 5000, 10000, 20000, 40000}) {
        Request request;
        request.bitrateKbps = kbps;
        double ours = double(EncodeOurs(clip, request).bytes) * 8 / 1000 / seconds;
        double theirs = double(EncodeFFmpeg(clip, request).bytes) * 8 / 1000 / seconds;
        // Each figure is the deviation from the rate asked: 5250 kbit/s written against 5000 asked
        // shows as +5.00 %.
        std::printf("  %4dp %-4s %6d kbit/s   ours %+6.2f %%   libx264 %+6.2f %%\n", height, name, kbps,
                    (ours / kbps - 1) * 100, (theirs / kbps - 1) * 100);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  // "rates" is checked first, so in that mode the second argument is the frame count, with 250 if
  // it is absent.
  if (argc > 1 && std::string(argv[1]) == "rates") {
    Rates(argc > 2 ? std::atoi(argv[2]) : 250);
    return 0;
  }
  int width = 1280, height = 720;
  // If the argument does not match WxH, sscanf leaves the default 1280x720 in place.
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &width, &height);
  QualityAndSpeed(width, height, argc > 2 ? std::atoi(argv[2]) : 60);
  return 0;
}
