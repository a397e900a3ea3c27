/*
 * Encodes sound given as interleaved doubles through a libavcodec encoder that is found by name.
 * The constructor picks a sample format and opens the encoder with one reusable frame of frameSize
 * samples. Encode converts samples into that frame and, each time it fills, sends it and hands
 * every packet the encoder returns to the caller's handler. Flush sends the partial frame and then
 * drains the encoder. The first failure is kept in `problem`, and from then on, as after Flush,
 * Encode and Flush return false.
 */
#include "codecs/LFFMPEGSoundEncoder.h"

#include <algorithm>
#include <cstring>

#include "sound/LSampleFormats.h"

namespace {

// Frames per call for encoders that take frames of any length.
constexpr int kVariableFrameSize = 4096;

// Why the manager cannot encode ("" when it can).
std::string EncodingProblem(const LFFMPEGManager& manager) {
  // Checks that the manager bound and that the functions encoding depends on resolved; the
  // manager's own Problem, when it has one, is preferred as the reason.
  if (manager.IsBound() && manager.avcodec_find_encoder_by_name && manager.avcodec_alloc_context3 &&
      manager.avcodec_open2 && manager.avcodec_free_context && manager.av_frame_get_buffer &&
      manager.av_frame_make_writable && manager.avcodec_send_audio_frame && manager.avcodec_receive_packet &&
      manager.av_packet_free)
    return "";
  return "FFmpeg is not available: " + (manager.Problem().empty() ? "a function is missing" : manager.Problem());
}

// The sample format to give the encoder among those it takes: floats where it takes them (their
// precision is beyond any integer it would round to), integers of the stored width otherwise.
AVSampleFormat ChooseFormat(const AVCodec* codec, int bitsPerSample) {
  // With 16 bits or fewer, floats come first: a codec that takes S16 and FLTP gets FLTP.
  static const AVSampleFormat kFloatsFirst[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_DBLP,
                                                AV_SAMPLE_FMT_DBL,  AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P,
                                                AV_SAMPLE_FMT_S32,  AV_SAMPLE_FMT_S32P};
  // Tried before the floats only above 16 bits: at 24 bits a codec that takes FLT and S32 gets
  // S32.
  static const AVSampleFormat kWideIntegersFirst[] = {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S16,
                                                      AV_SAMPLE_FMT_S16P};
  const AVSampleFormat* taken = codec->sample_fmts;
  // An encoder that lists no sample formats is treated as taking none of ours.
  if (!taken) return AV_SAMPLE_FMT_NONE;
  auto takes = [&](AVSampleFormat format) {
    for (const AVSampleFormat* at = taken; *at != AV_SAMPLE_FMT_NONE; ++at)
      if (*at == format) return true;
    return false;
  };
  if (bitsPerSample > 16)
    for (AVSampleFormat format : kWideIntegersFirst)
      if (takes(format)) return format;
  for (AVSampleFormat format : kFloatsFirst)
    if (takes(format)) return format;
  return AV_SAMPLE_FMT_NONE;
}

// Stores interleaved fine samples into frame positions [at, at + count) of each channel.
template <class T, class Convert>
void Store(AVFrame* frame, bool planar, int channels, int at, const double* samples, int count, Convert convert) {
  for (int c = 0; c < channels; ++c) {
    // Planar formats give channel c its own plane starting at `at`; interleaved ones share plane 0
    // with a stride of `channels`. With 2 channels and at = 10, channel 1 is written at indices
    // 21, 23, 25 and so on.
    T* out = reinterpret_cast<T*>(frame->extended_data[planar ? c : 0]) + (planar ? at : size_t(at) * channels + c);
    size_t step = planar ? 1 : size_t(channels);
    for (int i = 0; i < count; ++i) out[size_t(i) * step] = convert(samples[size_t(i) * channels + c]);
  }
}

}  // namespace

// `problem` is set before anything else, so with an unusable manager the body stops at once and
// every later call returns false.
LFFMPEGSoundEncoder::LFFMPEGSoundEncoder(const Settings& settings)
    : manager(LFFMPEGManager::Get()), problem(EncodingProblem(manager)) {
  if (!problem.empty()) return;
  const AVCodec* codec = settings.encoder ? manager.avcodec_find_encoder_by_name(settings.encoder) : nullptr;
  if (!codec) {
    Fail(std::string("this FFmpeg has no encoder \"") + (settings.encoder ? settings.encoder : "") + "\"");
    return;
  }
  AVSampleFormat format = ChooseFormat(codec, settings.bitsPerSample);
  if (format == AV_SAMPLE_FMT_NONE) {
    Fail(std::string("the encoder \"") + settings.encoder + "\" takes no sample format of ours");
    return;
  }
  context = manager.avcodec_alloc_context3(codec);
  frame = manager.av_frame_alloc();
  packet = manager.av_packet_alloc();
  // Only the context is freed here; the frame and packet are left for the destructor.
  if (!context || !frame || !packet) {
    if (context) manager.avcodec_free_context(&context);
    Fail("out of memory");
    return;
  }
  log.Watch(context);
  context->sample_fmt = format;
  context->sample_rate = settings.sampleRate;
  // A time base of one sample, so that frame pts can be counted in samples (see SendFrame).
  context->time_base = {1, settings.sampleRate};
  manager.av_channel_layout_default(&context->ch_layout, settings.channels);
  context->bit_rate = settings.bitRate;
  // bits_per_raw_sample is set only for 32-bit integers; Encode reads it to place that many bits
  // at the top of each sample.
  if (format == AV_SAMPLE_FMT_S32 || format == AV_SAMPLE_FMT_S32P) context->bits_per_raw_sample = settings.bitsPerSample;
  // The configuration goes to the container's header (Ogg, MP4), not into every packet.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int opened = manager.avcodec_open2(context, codec, nullptr);
  if (opened < 0) {
    manager.avcodec_free_context(&context);
    // For example, "the encoder "x" cannot take 2 channels at 44100 Hz and 128 kbit/s" for a bit
    // rate of 128000.
    std::string what = std::string("the encoder \"") + settings.encoder + "\" cannot take " +
                       std::to_string(settings.channels) + " channel" + (settings.channels == 1 ? "" : "s") + " at " +
                       std::to_string(settings.sampleRate) + " Hz";
    if (settings.bitRate > 0) what += " and " + std::to_string(settings.bitRate / 1000) + " kbit/s";
    FailWith(what.c_str(), opened);
    return;
  }
  // Encoders that take any length, or that report no frame size, get 4096-sample frames; the
  // others get exactly their frame_size.
  bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || context->frame_size <= 0;
  frameSize = variable ? kVariableFrameSize : context->frame_size;
  frame->format = format;
  frame->nb_samples = frameSize;
  frame->sample_rate = settings.sampleRate;
  manager.av_channel_layout_default(&frame->ch_layout, settings.channels);
  // Freeing the context here makes Encode and Flush return false from their first check.
  if (manager.av_frame_get_buffer(frame, 0) < 0) {
    manager.avcodec_free_context(&context);
    Fail("out of memory");
  }
}

LFFMPEGSoundEncoder::~LFFMPEGSoundEncoder() {
  if (context) manager.avcodec_free_context(&context);
  if (frame) manager.av_frame_free(&frame);
  if (packet) manager.av_packet_free(&packet);
}

// Only the first problem is kept, and the false return lets callers write `return Fail(...)`.
bool LFFMPEGSoundEncoder::Fail(const std::string& text) {
  if (problem.empty()) problem = text;
  return false;
}

// The last message FFmpeg logged for this context is preferred over av_strerror's generic text;
// Take also empties the log for the next failure.
bool LFFMPEGSoundEncoder::FailWith(const char* what, int code) {
  std::string text = what;
  std::vector<std::string> said = log.Take();
  if (!said.empty()) {
    text += ": " + said.back();
  } else if (manager.av_strerror) {
    char reason[128] = "";
    manager.av_strerror(code, reason, sizeof reason);
    text += std::string(": ") + reason;
  }
  return Fail(text);
}

bool LFFMPEGSoundEncoder::Encode(const double* samples, int frames, const PacketHandler& deliver) {
  // Refuses after Flush, after any failure, or without an open encoder.
  if (!context || flushed || !problem.empty()) return false;
  int channels = context->ch_layout.nb_channels;
  auto format = AVSampleFormat(frame->format);
  bool planar = format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_DBLP || format == AV_SAMPLE_FMT_S16P ||
                format == AV_SAMPLE_FMT_S32P;
  // With 24 raw bits the shift is 8 and the scale is 2^23 = 8388608, so steps lie in [-8388608,
  // 8388607] and then fill the top 24 bits. Without raw bits the shift is 0 and the scale is 2^31.
  int wideShift = 32 - std::clamp(context->bits_per_raw_sample > 0 ? context->bits_per_raw_sample : 32, 16, 32);
  double wideSteps = double(int64_t(1) << (31 - wideShift));
  while (frames > 0) {
    // The encoder may still reference the buffer of the frame it was last sent, so a new fill
    // starts by making the buffer writable.
    if (filled == 0 && manager.av_frame_make_writable(frame) < 0) return Fail("out of memory");
    // For example, with frameSize 1024, filled 1000 and 100 frames given, 24 complete the frame
    // and are sent, and the other 76 start the next one.
    int count = std::min(frames, frameSize - filled);
    switch (format) {
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_FLTP:
        Store<float>(frame, planar, channels, filled, samples, count, [](double v) { return float(v); });
        break;
      case AV_SAMPLE_FMT_DBL:
      case AV_SAMPLE_FMT_DBLP:
        Store<double>(frame, planar, channels, filled, samples, count, [](double v) { return v; });
        break;
      case AV_SAMPLE_FMT_S16:
      case AV_SAMPLE_FMT_S16P:
        Store<int16_t>(frame, planar, channels, filled, samples, count,
                       [](double v) { return int16_t(LFineToSteps(v, 32768.0, -32768.0, 32767.0)); });
        break;
      default:  // 32-bit integers holding bits_per_raw_sample bits at the top
        Store<int32_t>(frame, planar, channels, filled, samples, count, [&](double v) {
          // The shift is done on the unsigned value, so negative steps move up without a signed
          // left shift.
          return int32_t(uint32_t(LFineToSteps(v, wideSteps, -wideSteps, wideSteps - 1)) << wideShift);
        });
        break;
    }
    filled += count;
    samples += size_t(count) * channels;
    frames -= count;
    // A frame is sent as soon as it is full; a partial one waits for more samples or for Flush.
    if (filled == frameSize && !SendFrame(deliver)) return false;
  }
  return true;
}

bool LFFMPEGSoundEncoder::SendFrame(const PacketHandler& deliver) {
  // The frame carries only the samples filled, so Flush's last short frame is right; nb_samples is
  // restored afterwards for the next fill.
  frame->nb_samples = filled;
  frame->pts = sent;
  int result = manager.avcodec_send_audio_frame(context, frame);
  frame->nb_samples = frameSize;
  sent += filled;
  filled = 0;
  // `filled` and `sent` have already moved on, so a refused frame's samples are not sent again.
  if (result < 0) return FailWith("the encoder refused the sound", result);
  return Receive(deliver);
}

bool LFFMPEGSoundEncoder::Receive(const PacketHandler& deliver) {
  for (;;) {
    int result = manager.avcodec_receive_packet(context, packet);
    // EAGAIN means the encoder wants more input and EOF means it has drained; both end this round
    // without a problem.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return FailWith("the encoder failed", result);
    bool taken = deliver(packet);
    // Each packet is unreferenced after delivery, so the handler must copy whatever it keeps.
    manager.av_packet_unref(packet);
    if (!taken) return Fail("a packet could not be written");
  }
}

bool LFFMPEGSoundEncoder::Flush(const PacketHandler& deliver) {
  if (!context || flushed || !problem.empty()) return false;
  // The partial frame goes first, before the null frame that starts draining, so that no samples
  // are lost.
  if (filled > 0 && !SendFrame(deliver)) return false;
  flushed = true;
  int result = manager.avcodec_send_audio_frame(context, nullptr);
  if (result < 0) return FailWith("the encoder cannot be ended", result);
  return Receive(deliver);
}
