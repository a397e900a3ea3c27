/*
 * Wraps one libavcodec audio decoder reached through the run-time binding. Bytes or demuxed
 * packets are sent in, and every frame the decoder then releases is received and converted. Each
 * sample format is scaled to doubles and interleaved into the caller's channel count. Failures at
 * construction leave the context null and a reason in problem. The packet, frame and padding
 * buffer are reused across calls.
 */
#include "codecs/LFFMPEGAudioDecoder.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies count frames of a decoded frame's samples of type T (planar or packed, `given` channels)
// into `channels` interleaved fine samples.
template <class T>
void Interleave(const AVFrame* frame, size_t count, int given, bool planar, int channels, double scale,
                double offset, double* out) {
  // Only channels present on both sides are copied; the rest keep the zeros the caller's resize
  // wrote. For example, packed stereo into mono gives shared 1 and step 2, so only the first
  // channel is read.
  int shared = std::min(given, channels);
  for (int c = 0; c < shared; ++c) {
    // Planar data has one plane per channel; packed data sits in plane 0, where channel c starts c
    // samples in.
    const T* in = reinterpret_cast<const T*>(frame->extended_data[planar ? c : 0]) + (planar ? 0 : c);
    size_t step = planar ? 1 : size_t(given);
    for (size_t i = 0; i < count; ++i) out[i * size_t(channels) + size_t(c)] = (double(in[i * step]) - offset) * scale;
  }
}

}  // namespace

namespace {

// Why the manager cannot decode ("" when it can).
std::string DecodingProblem(const LFFMPEGManager& manager) {
  // Every function the decoder calls unconditionally must be bound; otherwise the manager's own
  // problem is reported, or a generic one when it has none.
  if (manager.IsBound() && manager.avcodec_find_decoder && manager.avcodec_alloc_context3 && manager.avcodec_open2 &&
      manager.avcodec_free_context && manager.av_packet_free && manager.avcodec_parameters_to_context)
    return "";
  return "FFmpeg is not available: " + (manager.Problem().empty() ? "a function is missing" : manager.Problem());
}

}  // namespace

template <class Configure>
void LFFMPEGAudioDecoder::Open(const AVCodec* decoder, Configure configure) {
  if (!decoder) {
    problem = "this FFmpeg has no decoder for the codec";
    return;
  }
  context = manager.avcodec_alloc_context3(decoder);
  packet = manager.av_packet_alloc();
  frame = manager.av_frame_alloc();
  // configure runs before avcodec_open2, so the context is filled in first. On any failure only
  // the context is freed; a packet or frame that was allocated waits for the destructor, and the
  // null context makes IsOpen false.
  if (!context || !packet || !frame || !configure(context) || manager.avcodec_open2(context, decoder, nullptr) < 0) {
    problem = "the decoder cannot be opened";
    manager.avcodec_free_context(&context);
  }
}

LFFMPEGAudioDecoder::LFFMPEGAudioDecoder(AVCodecID codec, int sampleRate, int channels)
    : manager(LFFMPEGManager::Get()), problem(DecodingProblem(manager)) {
  if (!problem.empty()) return;
  Open(manager.avcodec_find_decoder(codec), [&](AVCodecContext* made) {
    made->sample_rate = sampleRate;
    // A channel count of 0 or less leaves the layout for the stream to tell.
    if (channels > 0) manager.av_channel_layout_default(&made->ch_layout, channels);
    return true;
  });
}

LFFMPEGAudioDecoder::LFFMPEGAudioDecoder(const AVCodecParameters* parameters, AVRational timeBase)
    : manager(LFFMPEGManager::Get()), problem(DecodingProblem(manager)) {
  if (!problem.empty()) return;
  Open(manager.avcodec_find_decoder(parameters->codec_id), [&](AVCodecContext* made) {
    made->pkt_timebase = timeBase;
    return manager.avcodec_parameters_to_context(made, parameters) >= 0;
  });
}

LFFMPEGAudioDecoder::~LFFMPEGAudioDecoder() {
  if (context) manager.avcodec_free_context(&context);
  if (packet) manager.av_packet_free(&packet);
  if (frame) manager.av_frame_free(&frame);
}

void LFFMPEGAudioDecoder::Flush() {
  if (context) manager.avcodec_flush_buffers(context);
}

size_t LFFMPEGAudioDecoder::Decode(const uint8_t* data, size_t size, int channels, std::vector<double>& out) {
  // Nothing is decoded without an open decoder or for empty input.
  if (!context || size == 0) return 0;
  // The bytes are copied so that the zero padding can follow them, since the decoder may read past
  // the packet's end.
  padded.assign(data, data + size);
  padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet->data = padded.data();
  packet->size = int(size);
  int sent = manager.avcodec_send_audio_packet(context, packet);
  // The reused packet is cleared so that it does not keep pointing into padded.
  packet->data = nullptr;
  packet->size = 0;
  size_t frames = 0;
  if (sent >= 0) Receive(channels, out, nullptr, frames);
  return frames;
}

bool LFFMPEGAudioDecoder::DecodePacket(const AVPacket* coded, int channels, std::vector<double>& out,
                                       std::vector<Piece>& pieces) {
  if (!context) return false;
  int sent = manager.avcodec_send_audio_packet(context, coded);
  size_t frames = 0;
  // A refused packet still lets out what the decoder held; a drained decoder takes new packets.
  Receive(channels, out, &pieces, frames);
  if (!coded) manager.avcodec_flush_buffers(context);
  // AVERROR_EOF also counts as accepted, since it is what a decoder already draining returns.
  return sent >= 0 || sent == AVERROR_EOF;
}

void LFFMPEGAudioDecoder::Receive(int channels, std::vector<double>& out, std::vector<Piece>* pieces, size_t& frames) {
  // The loop stops at the first negative result, when the decoder either needs more input or has
  // nothing left.
  while (manager.avcodec_receive_frame(context, frame) >= 0) {
    size_t count = Append(channels, out);
    if (pieces) pieces->push_back({frame->best_effort_timestamp, count});
    frames += count;
    manager.av_frame_unref(frame);
  }
}

size_t LFFMPEGAudioDecoder::Append(int channels, std::vector<double>& out) {
  // A negative sample count is taken as 0, so nothing is appended for that frame.
  size_t count = size_t(std::max(frame->nb_samples, 0));
  int given = frame->ch_layout.nb_channels;
  size_t at = out.size();
  out.resize(at + count * size_t(channels), 0.0);
  double* next = out.data() + at;
  auto format = AVSampleFormat(frame->format);
  // The test relies on FFmpeg's enum placing the planar formats from U8P to DBLP in one contiguous
  // run.
  bool planar = format >= AV_SAMPLE_FMT_U8P && format <= AV_SAMPLE_FMT_DBLP;
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    // Unsigned 8-bit samples are centred on 128: for example 0 gives -1.0, 128 gives 0.0 and 255
    // gives 0.9921875.
    case AV_SAMPLE_FMT_U8P: Interleave<uint8_t>(frame, count, given, planar, channels, 1 / 128.0, 128, next); break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: Interleave<int16_t>(frame, count, given, planar, channels, 1 / 32768.0, 0, next); break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: Interleave<int32_t>(frame, count, given, planar, channels, 1 / 2147483648.0, 0, next); break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: Interleave<float>(frame, count, given, planar, channels, 1, 0, next); break;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: Interleave<double>(frame, count, given, planar, channels, 1, 0, next); break;
    default: break;  // formats no audio decoder gives: silence
  }
  return count;
}
