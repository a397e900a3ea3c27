#pragma once
// One of libavcodec's audio decoders through the run-time binding (codecs/LFFMPEGManager.h): coded
// packets in, interleaved fine samples out (doubles, ±1.0 full scale, sound/LSampleFormats.h),
// whatever sample format the decoder gives. Used by the readers of coded sound (MP3 files) and by
// the sound of media files (mediafile/LMediaSoundSource.h), whose packets come from a demuxer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/LFFMPEGManager.h"

class LFFMPEGAudioDecoder {
 public:
  // Opens the decoder for the codec; sampleRate and channels may be 0 where the stream says them.
  LFFMPEGAudioDecoder(AVCodecID codec, int sampleRate, int channels);
  // Opens the decoder of a demuxed stream: its codec, rate, channels and configuration; its
  // packets carry times in timeBase.
  LFFMPEGAudioDecoder(const AVCodecParameters* parameters, AVRational timeBase);
  ~LFFMPEGAudioDecoder();
  LFFMPEGAudioDecoder(const LFFMPEGAudioDecoder&) = delete;
  LFFMPEGAudioDecoder& operator=(const LFFMPEGAudioDecoder&) = delete;

  bool IsOpen() const { return context != nullptr; }
  // Why the decoder is not open ("" when it is).
  const std::string& Problem() const { return problem; }

  // Decodes one packet and appends what it gives to `out`, converted to `channels` channels
  // (missing channels are silence, extra ones dropped); the frames appended, 0 when the decoder
  // gave nothing (a packet it refused, or one it keeps for later).
  size_t Decode(const uint8_t* data, size_t size, int channels, std::vector<double>& out);
  // A run of decoded frames and the time of its first, in the stream's time base
  // (AV_NOPTS_VALUE where the decoder knows none).
  struct Piece {
    int64_t time;
    size_t frames;
  };
  // Decodes a demuxed packet with its side data (the samples a codec's start or end drops); null
  // drains what the decoder still holds. Appends as Decode does, and a piece for each decoded
  // frame; false when the decoder refused the packet (what it gave before is kept).
  bool DecodePacket(const AVPacket* packet, int channels, std::vector<double>& out, std::vector<Piece>& pieces);
  // Forgets every state (for a seek): the next packet decodes as a first one.
  void Flush();

 private:
  // Makes the context for the decoder; configure fills it in before it is opened.
  template <class Configure>
  void Open(const AVCodec* decoder, Configure configure);
  size_t Append(int channels, std::vector<double>& out);
  void Receive(int channels, std::vector<double>& out, std::vector<Piece>* pieces, size_t& frames);

  const LFFMPEGManager& manager;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;  // the packet's bytes with the zero padding the decoders read into
  std::string problem;
};
