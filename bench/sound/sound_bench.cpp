// Sample conversions and the peak scan against libavcodec's G.711 codecs and a memcpy of the same
// bytes, in the same run. Rates in millions of samples per second.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <random>
#include <vector>

#include "bench/BenchRatio.h"
#include "sound/LSampleFormats.h"
#include "sound/LSoundBuffer.h"

namespace {

constexpr int kSamples = 16384;  // a block as the sound pipeline passes them

struct Codec {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

void Open(Codec& codec, const AVCodec* implementation) {
  codec.context = avcodec_alloc_context3(implementation);
  codec.context->sample_rate = 8000;
  codec.context->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&codec.context->ch_layout, 1);
  avcodec_open2(codec.context, implementation, nullptr);
  codec.frame = av_frame_alloc();
  codec.packet = av_packet_alloc();
}

}  // namespace

int main() {
  std::mt19937 random(3);
  std::vector<int16_t> pcm(kSamples);
  for (auto& s : pcm) s = int16_t(random());
  std::vector<int32_t> internal(kSamples);
  std::vector<uint8_t> law(kSamples);
  std::vector<int16_t> copy(kSamples);

  double memcpyRate = BenchRate([&] { std::memcpy(copy.data(), pcm.data(), kSamples * 2); KeepValue(copy[7]); }, kSamples);
  double in16 = BenchRate([&] { ConvertSamplesIn<LSF16>(internal.data(), pcm.data(), kSamples); KeepValue(internal[7]); }, kSamples);
  PrintRatio("s16 in (against memcpy)", "samples", in16, "memcpy", memcpyRate);

  for (AVCodecID id : {AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_ALAW}) {
    bool mu = id == AV_CODEC_ID_PCM_MULAW;
    Codec encoder, decoder;
    Open(encoder, avcodec_find_encoder(id));
    Open(decoder, avcodec_find_decoder(id));
    // Encoding: ours from internal samples, libavcodec from 16-bit samples.
    double ours = BenchRate([&] {
      if (mu) ConvertSamplesOut<LSFULAW>(law.data(), internal.data(), kSamples);
      else ConvertSamplesOut<LSFALAW>(law.data(), internal.data(), kSamples);
      KeepValue(law[7]);
    }, kSamples);
    double theirs = BenchRate([&] {
      encoder.frame->nb_samples = kSamples;
      encoder.frame->format = AV_SAMPLE_FMT_S16;
      av_channel_layout_copy(&encoder.frame->ch_layout, &encoder.context->ch_layout);
      encoder.frame->data[0] = reinterpret_cast<uint8_t*>(pcm.data());
      encoder.frame->linesize[0] = kSamples * 2;
      avcodec_send_frame(encoder.context, encoder.frame);
      avcodec_receive_packet(encoder.context, encoder.packet);
      KeepValue(encoder.packet->data[7]);
      av_packet_unref(encoder.packet);
    }, kSamples);
    PrintRatio(mu ? "mu-law encode" : "A-law encode", "samples", ours, "libavcodec", theirs);
    // Decoding.
    ours = BenchRate([&] {
      if (mu) ConvertSamplesIn<LSFULAW>(internal.data(), law.data(), kSamples);
      else ConvertSamplesIn<LSFALAW>(internal.data(), law.data(), kSamples);
      KeepValue(internal[7]);
    }, kSamples);
    AVPacket* input = av_packet_alloc();
    av_new_packet(input, kSamples);
    std::memcpy(input->data, law.data(), kSamples);
    theirs = BenchRate([&] {
      avcodec_send_packet(decoder.context, input);
      avcodec_receive_frame(decoder.context, decoder.frame);
      KeepValue(decoder.frame->data[0][7]);
      av_frame_unref(decoder.frame);
    }, kSamples);
    av_packet_free(&input);
    PrintRatio(mu ? "mu-law decode" : "A-law decode", "samples", ours, "libavcodec", theirs);
  }
  double peak = BenchRate([&] { KeepValue(GetBufferPeak(internal.data(), kSamples, 1)); }, kSamples);
  PrintRatio("peak scan (against memcpy)", "samples", peak, "memcpy", memcpyRate);
  return 0;
}
