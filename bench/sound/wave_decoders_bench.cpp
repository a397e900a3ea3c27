// Each WAVE decoder of ours (and the MP3 source) against libavcodec's decoder of the same format
// on the same data, in the same run: ours reads the file through a source in pieces of 8192
// frames into internal samples, as the pipeline does; libavcodec decodes the same packets from
// memory into its own sample format (for PCM that is a copy). Rates in millions of frames per
// second.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchRatio.h"
#include "codecs/LCodecSoundFiles.h"
#include "codecs/LMP3Frames.h"
#include "codecs/LMP3SoundSource.h"
#include "platform/files/LAtomicFile.h"
#include "sound/LWaveFile.h"

namespace {

constexpr int kPiece = 8192;

struct Kind {
  const char* name;
  std::string make;  // ffmpeg's options for the file (from a 60 s tone)
  AVCodecID codec;
  bool mp3 = false;
  const char* peer = nullptr;  // a decoder of libavcodec's by name, instead of its first for the codec
};

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The packets libavcodec is given: the file's blocks (PCM: 4096 frames at a time), or MP3 frames.
std::vector<std::pair<int64_t, int>> Packets(const std::string& path, const Kind& kind, LWaveHeader& header) {
  std::vector<std::pair<int64_t, int>> packets;
  int descriptor = ::open(path.c_str(), O_RDONLY);
  if (kind.mp3) {
    LMP3Frames frames;
    std::string problem;
    frames.Scan(descriptor, 0, -1, problem);
    for (size_t i = 0; i < frames.starts.size(); ++i) packets.emplace_back(frames.starts[i], frames.sizes[i]);
    header.sampleRate = uint32_t(frames.first.sampleRate);
    header.channels = uint16_t(frames.first.channels);
  } else {
    LWaveFile::ReadHeader(descriptor, header, true);
    int64_t size = std::min<int64_t>(header.dataBytes, int64_t(std::filesystem::file_size(path)) - header.dataStart);
    bool pcm = kind.codec >= AV_CODEC_ID_PCM_S16LE && kind.codec < AV_CODEC_ID_ADPCM_IMA_QT;
    int packet = pcm ? 4096 * header.blockAlign : header.blockAlign;
    for (int64_t at = 0; at + packet <= size; at += packet) packets.emplace_back(header.dataStart + at, packet);
  }
  ::close(descriptor);
  return packets;
}

void Bench(const std::string& folder, const std::string& tone, const Kind& kind) {
  std::string path = folder + "/" + std::to_string(int(kind.codec)) + (kind.mp3 ? ".mp3" : ".wav");
  if (!Run("ffmpeg -v error -y -i " + tone + " " + kind.make + " " + path)) {
    std::printf("%s: ffmpeg could not make the file, skipped\n", kind.name);
    return;
  }
  LWaveHeader header;
  std::vector<std::pair<int64_t, int>> packets = Packets(path, kind, header);
  std::vector<uint8_t> file(std::filesystem::file_size(path) + AV_INPUT_BUFFER_PADDING_SIZE);
  int descriptor = ::open(path.c_str(), O_RDONLY);
  LReadFullyAt(descriptor, file.data(), file.size() - AV_INPUT_BUFFER_PADDING_SIZE, 0);
  ::close(descriptor);

  LSoundSource probe = kind.mp3 ? LMP3FileOpenSource(path.c_str()) : LWaveFile::OpenSource(path.c_str());
  long frames = long(probe->GetEndSample());
  if (probe->error || frames <= 0) {
    std::printf("%s: not read (error %d), skipped\n", kind.name, probe->error);
    return;
  }
  std::vector<int32_t> out(size_t(kPiece) * probe->channels);
  double ours = BenchRate([&] {
    LSoundSource source = kind.mp3 ? LMP3FileOpenSource(path.c_str()) : LWaveFile::OpenSource(path.c_str());
    for (long done = 0; done < frames; done += kPiece) source->Read(out.data(), int(std::min<long>(kPiece, frames - done)));
    KeepValue(out[7]);
  }, frames, 0.5, 3);

  const AVCodec* decoder = kind.peer ? avcodec_find_decoder_by_name(kind.peer) : avcodec_find_decoder(kind.codec);
  if (!decoder) {
    std::printf("%s: libavcodec has no %s, skipped\n", kind.name, kind.peer);
    return;
  }
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  context->sample_rate = int(header.sampleRate);
  context->block_align = header.blockAlign;
  context->bits_per_coded_sample = header.bitsPerSample;
  av_channel_layout_default(&context->ch_layout, header.channels);
  if (avcodec_open2(context, decoder, nullptr) < 0) {
    std::printf("%s: libavcodec cannot open its decoder, skipped\n", kind.name);
    avcodec_free_context(&context);
    return;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  double theirs = BenchRate([&] {
    avcodec_flush_buffers(context);
    for (const auto& [at, size] : packets) {
      packet->data = file.data() + at;
      packet->size = size;
      avcodec_send_packet(context, packet);
      while (avcodec_receive_frame(context, frame) == 0) {
        KeepValue(frame->data[0][7]);
        av_frame_unref(frame);
      }
    }
  }, frames, 0.5, 3);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  PrintRatio(kind.name, "frames", ours, decoder->name, theirs);
}

}  // namespace

int main() {
  char folder[] = "/tmp/vh-wave-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  ::setenv("XDG_DATA_HOME", folder, 1);  // the codec components are linked in here
  LRegisterCodecSoundFiles();
  std::string tone = std::string(folder) + "/tone.wav";
  if (!Run("sox -n -r 44100 -c 2 -b 16 " + tone + " synth 60 sine 200-9000 pinknoise vol 0.4 2>/dev/null")) {
    std::printf("sox missing: nothing measured\n");
    return 1;
  }
  const Kind kinds[] = {
      {"PCM s24 stereo", "-c:a pcm_s24le", AV_CODEC_ID_PCM_S24LE},
      {"PCM s32 stereo", "-c:a pcm_s32le", AV_CODEC_ID_PCM_S32LE},
      {"float 32 stereo", "-c:a pcm_f32le", AV_CODEC_ID_PCM_F32LE},
      {"float 64 stereo", "-c:a pcm_f64le", AV_CODEC_ID_PCM_F64LE},
      {"MS ADPCM stereo", "-c:a adpcm_ms -block_size 2048", AV_CODEC_ID_ADPCM_MS},
      {"IMA ADPCM stereo", "-c:a adpcm_ima_wav -block_size 2048", AV_CODEC_ID_ADPCM_IMA_WAV},
      {"GSM 6.10 (8 kHz mono)", "-ar 8000 -ac 1 -c:a libgsm_ms", AV_CODEC_ID_GSM_MS},
      // The same libgsm as ours, through libavcodec's wrapper of it.
      {"GSM 6.10 (8 kHz mono)", "-ar 8000 -ac 1 -c:a libgsm_ms", AV_CODEC_ID_GSM_MS, false, "libgsm_ms"},
      {"MP3 128 kbit/s stereo", "-c:a libmp3lame -b:a 128k", AV_CODEC_ID_MP3, true},
  };
  for (const Kind& kind : kinds) Bench(folder, tone, kind);
  Run(std::string("rm -rf ") + folder);
  return 0;
}
