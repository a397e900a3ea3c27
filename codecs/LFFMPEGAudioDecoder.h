#pragma once
// One of libavcodec's audio decoders through the run-time binding (codecs/LFFMPEGManager.h): coded
// packets in, interleaved fine samples out (doubles, ±1.0 full scale, sound/LSampleFormats.h),
// whatever sample format the decoder gives. Used by the readers of coded sound (MP3 files).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/LFFMPEGManager.h"

class LFFMPEGAudioDecoder {
 public:
  // Opens the decoder for the codec; sampleRate and channels may be 0 where the stream says them.
  LFFMPEGAudioDecoder(AVCodecID codec, int sampleRate, int channels);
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
  // Forgets every state (for a seek): the next packet decodes as a first one.
  void Flush();

 private:
  size_t Append(int channels, std::vector<double>& out);

  const LFFMPEGManager& manager;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;  // the packet's bytes with the zero padding the decoders read into
  std::string problem;
};
