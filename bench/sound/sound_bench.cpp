// Sample conversions and the peak scan against libavcodec's G.711 codecs and a memcpy of the same
// bytes; IMA ADPCM WAVE decoding against libavcodec's adpcm_ima_wav on the same blocks; a WAVE
// file copied through a source and a sink against sox copying it; a seek of the limiter against
// limiting straight on. All in the same run; rates in millions of samples (or frames) per second.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/files/LAtomicFile.h"
#include "sound/LPeakLimit.h"
#include "sound/LSampleFormats.h"
#include "sound/LSoundBuffer.h"
#include "sound/LWaveFile.h"

namespace {

// Every rate in main counts samples, so each call handles these 16384 samples; the memcpy baseline
// moves the same samples as 32768 bytes.
constexpr int kSamples = 16384;  // a block as the sound pipeline passes them

// Holds the three libavcodec objects that one G.711 encoder or decoder needs; the destructor
// releases all three through the library's free functions, which also set the pointers to null.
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

// Sets 8 kHz mono 16-bit samples on the context before avcodec_open2, because the codec checks
// these values when it is opened; the encoder and decoder get the same setup.
void Open(Codec& codec, const AVCodec* implementation) {
  codec.context = avcodec_alloc_context3(implementation);
  codec.context->sample_rate = 8000;
  codec.context->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&codec.context->ch_layout, 1);
  avcodec_open2(codec.context, implementation, nullptr);
  codec.frame = av_frame_alloc();
  codec.packet = av_packet_alloc();
}

// Runs a shell command; false when it failed.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Uses the steady clock, so a change to the wall clock during a run cannot distort the timing.
double SecondsOf(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three timings.
double BestSeconds(const std::function<void()>& work) {
  // Starts far above any real timing, so the first round always sets the best.
  double best = 1e9;
  for (int round = 0; round < 3; ++round) best = std::min(best, SecondsOf(work));
  return best;
}

// Uses sox and ffmpeg to make a 60 s mono 44.1 kHz sweep as IMA ADPCM WAVE with 1024-byte blocks;
// times our source reading the file against libavcodec decoding the same blocks from memory.
void BenchImaDecode(const std::string& folder) {
  std::string path = folder + "/ima.wav";
  if (!Run("sox -n -r 44100 -c 1 -b 16 -t wav - synth 60 sine 200-9000 vol 0.8 2>/dev/null | "
           "ffmpeg -v error -y -i - -c:a adpcm_ima_wav -block_size 1024 " + path)) {
    std::printf("IMA ADPCM decode: sox or ffmpeg missing, skipped\n");
    return;
  }
  int descriptor = ::open(path.c_str(), O_RDONLY);
  LWaveHeader header;
  LWaveFile::ReadHeader(descriptor, header, true);
  // The data chunk is read into memory once, so the libavcodec side spends no time on file reads.
  std::vector<uint8_t> data(header.dataSize);
  LReadFullyAt(descriptor, data.data(), data.size(), header.dataStart);
  ::close(descriptor);
  size_t blocks = data.size() / header.blockAlign;
  // A mono IMA block has a 4-byte header that holds the first sample, and every later byte holds
  // two 4-bit samples: 1 + 2 × (blockAlign − 4). For 1024-byte blocks that gives 2041 samples per
  // block.
  long samples = long(blocks) * (2 * header.blockAlign - 7);

  std::vector<int32_t> out(8192);
  double ours = BenchRate([&] {
    // The source is opened inside the timed work, so each round starts from the first sample and
    // includes the open.
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    for (long done = 0; done < samples; done += 8192) source->Read(out.data(), int(std::min<long>(8192, samples - done)));
    KeepValue(out[7]);
  }, samples, 0.5, 3);

  const AVCodec* implementation = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
  Codec decoder;
  decoder.context = avcodec_alloc_context3(implementation);
  decoder.context->sample_rate = 44100;
  // The decoder splits each packet by block_align and reads 4 bits per coded sample, as the WAVE
  // header would describe them.
  decoder.context->block_align = header.blockAlign;
  decoder.context->bits_per_coded_sample = 4;
  av_channel_layout_default(&decoder.context->ch_layout, 1);
  avcodec_open2(decoder.context, implementation, nullptr);
  decoder.frame = av_frame_alloc();
  decoder.packet = av_packet_alloc();
  double theirs = BenchRate([&] {
    for (size_t block = 0; block < blocks; ++block) {
      // A fresh packet is allocated for each block because av_packet_unref releases the data once
      // it has been sent.
      av_new_packet(decoder.packet, int(header.blockAlign));
      std::memcpy(decoder.packet->data, data.data() + block * header.blockAlign, header.blockAlign);
      avcodec_send_packet(decoder.context, decoder.packet);
      av_packet_unref(decoder.packet);
      // Drains every frame the block produced before the next block is sent.
      while (avcodec_receive_frame(decoder.context, decoder.frame) == 0) {
        KeepValue(decoder.frame->data[0][7]);
        av_frame_unref(decoder.frame);
      }
    }
  }, samples, 0.5, 3);
  PrintRatio("IMA ADPCM WAVE decode (from file)", "samples", ours, "libavcodec", theirs);
}

void BenchWaveCopy(const std::string& folder) {
  std::string in = folder + "/in.wav", soxOut = folder + "/sox.wav", ourOut = folder + "/ours.wav";
  if (!Run("sox -n -r 44100 -c 2 -b 16 " + in + " synth 120 sine 440 sine 660 vol 0.8 2>/dev/null")) {
    std::printf("WAVE copy: sox missing, skipped\n");
    return;
  }
  // The frame count comes from the synth command (120 s at 44.1 kHz = 5292000 frames), not from
  // the file.
  long frames = 120L * 44100;
  // Timing the whole sox process includes its startup, just as our timing includes opening the
  // source and sink.
  double sox = frames / BestSeconds([&] { Run("sox " + in + " " + soxOut); });
  std::vector<int32_t> block(8192 * 2);
  double ours = frames / BestSeconds([&] {
    LSoundSource source = LWaveFile::OpenSource(in.c_str());
    LSoundSink sink = LWaveFile::OpenSinkPCM(ourOut.c_str(), source->sampleRate, source->channels, 16, 0);
    for (long done = 0; done < frames; done += 8192) {
      int count = int(std::min<long>(8192, frames - done));
      source->Read(block.data(), count);
      sink->Write(block.data(), count);
    }
  });
  PrintRatio("WAVE 16-bit stereo copy (files)", "frames", ours, "sox", sox);
}

// A source of loud stereo bursts computed in memory, for the limiter.
class BurstSource : public LSoundSourceBase {
 public:
  // Runs at 44.1 kHz in stereo with 0x200000 as full scale.
  BurstSource() : LSoundSourceBase(44100, 2, 0x200000) {}
  void Read(int32_t* buffer, int frames) override {
    // Every 3000 frames the amplitude switches between 90000 (frames 0–2999) and 1500000
    // (3000–5999); the second channel is shifted in phase by one radian.
    for (int i = 0; i < frames; ++i, ++position)
      for (int c = 0; c < 2; ++c) *buffer++ = int32_t(((position / 3000) % 2 ? 1500000 : 90000) * std::sin(position * 0.06 + c));
  }
  int64_t GetPositionSample() const override { return position; }
  // Puts the end at 2^40 frames, so neither the straight reads nor the seeks ever reach it.
  int64_t GetEndSample() const override { return int64_t(1) << 40; }
  void Seek(int64_t frame) override { position = frame; }

 private:
  int64_t position = 0;
};

// A seek of the limiter reads up to five blocks (two back, its own, two ahead): its cost against
// limiting the same sound straight on, per second of sound.
void BenchLimiterSeek() {
  std::vector<int32_t> block(4096 * 2);
  LSoundSource straight(new BurstSource);
  LSPPeakLimit(300000).OpenSource(straight);
  // BenchRate counts 4096 frames per call; dividing by 44100 turns frames per second into seconds
  // of sound limited per second.
  double limited = BenchRate([&] { straight->Read(block.data(), 4096); KeepValue(block[7]); }, 4096, 0.5, 3) / 44100;
  LSoundSource seeking(new BurstSource);
  LSPPeakLimit(300000).OpenSource(seeking);
  int64_t at = 1000000;
  double seeks = BenchRate([&] {
    // Each seek lands 77777 frames past the last one, starting beyond 1000000, so no position
    // repeats; reading one frame keeps the time almost all the seek's.
    seeking->Seek(at += 77777);
    seeking->Read(block.data(), 1);
    KeepValue(block[0]);
  }, 1, 0.5, 3);
  // Dividing seconds of sound per second by seeks per second gives the sound one seek is worth: at
  // 500 s/s and 10000 seeks/s, 0.05 s.
  std::printf("%-34s %10.0f seeks/s   straight on %10.1f s of sound/s   a seek costs %.3f s of limiting\n",
              "limiter seek (44.1 kHz stereo)", seeks, limited, limited / seeks);
}

}  // namespace

int main() {
  // A fixed seed gives the same pseudo-random samples on every run; each 32-bit draw keeps only
  // its low 16 bits.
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
      // Encodes from internal, which the s16 conversion above filled from pcm, so both sides
      // encode the same sound.
      if (mu) ConvertSamplesOut<LSFULAW>(law.data(), internal.data(), kSamples);
      else ConvertSamplesOut<LSFALAW>(law.data(), internal.data(), kSamples);
      KeepValue(law[7]);
    }, kSamples);
    double theirs = BenchRate([&] {
      encoder.frame->nb_samples = kSamples;
      encoder.frame->format = AV_SAMPLE_FMT_S16;
      av_channel_layout_copy(&encoder.frame->ch_layout, &encoder.context->ch_layout);
      // Points the frame at pcm on every round instead of copying it; linesize is in bytes.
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
      // Decodes the bytes our encoder just wrote, and the same bytes are copied into libavcodec's
      // packet below.
      if (mu) ConvertSamplesIn<LSFULAW>(internal.data(), law.data(), kSamples);
      else ConvertSamplesIn<LSFALAW>(internal.data(), law.data(), kSamples);
      KeepValue(internal[7]);
    }, kSamples);
    AVPacket* input = av_packet_alloc();
    av_new_packet(input, kSamples);
    std::memcpy(input->data, law.data(), kSamples);
    theirs = BenchRate([&] {
      // Sends the same packet on every round; the packet stays owned here and is freed after the
      // timing.
      avcodec_send_packet(decoder.context, input);
      avcodec_receive_frame(decoder.context, decoder.frame);
      KeepValue(decoder.frame->data[0][7]);
      av_frame_unref(decoder.frame);
    }, kSamples);
    av_packet_free(&input);
    PrintRatio(mu ? "mu-law decode" : "A-law decode", "samples", ours, "libavcodec", theirs);
  }
  // By this point internal holds the A-law decode from the last pass of the loop.
  double peak = BenchRate([&] { KeepValue(GetBufferPeak(internal.data(), kSamples, 1)); }, kSamples);
  PrintRatio("peak scan (against memcpy)", "samples", peak, "memcpy", memcpyRate);
  BenchLimiterSeek();

  // mkdtemp replaces the X's in place, so folder then names the new directory; if it fails, main
  // returns 1.
  char folder[] = "/tmp/vh-sound-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  BenchImaDecode(folder);
  BenchWaveCopy(folder);
  // Removes the generated WAVE files together with the folder.
  Run(std::string("rm -rf ") + folder);
  return 0;
}
