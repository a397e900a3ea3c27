#pragma once
// The sound of `vhtool mux`: a sound file converted for the container's codec (LPCM for BDAV, MP3
// for AVI, AAC for FFmpeg's containers), encoded as the picture advances, and its packets written
// to the multiplexer's sound stream.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mux/LMultiplexer.h"
#include "sound/LSoundEncoder.h"
#include "sound/LSoundSource.h"
#include "tools/vhtool/SoundInput.h"

class LSoundEncoderAAC;
class LSoundEncoderMP3;

class LMuxSound {
 public:
  enum Codec { kLPCM, kMP3, kAAC };

  // Opens the file and sets the encoder up; false with the problem (usage: the arguments are at fault).
  bool Open(const std::string& path, const LToolRawDescription& raw, Codec codec, long bitRateKbps,
            std::string& problem, bool& usage);
  ~LMuxSound();

  int32_t SampleRate() const { return rate; }  // of the encoded stream
  uint8_t Channels() const { return channels; }
  int BitRateKbps() const { return bitRate; }
  // AVI: the MPEG layer-3 format record's 12 bytes of fields; FFmpeg: the AudioSpecificConfig.
  std::vector<uint8_t> ExtraData() const;
  int stream = -1;

  // Encodes the sound up to `seconds` (as a fraction) and writes its packets.
  bool FeedUpTo(int64_t numerator, int64_t denominator, LMultiplexer& multiplexer, std::string& error);
  // The rest of the encoder's packets.
  bool Finish(LMultiplexer& multiplexer, std::string& error);
  int64_t FramesRead() const { return framesRead; }

 private:
  bool Drain(LMultiplexer& multiplexer, std::string& error);

  LSoundSource source;
  std::unique_ptr<LSoundEncoder> encoder;
  LSoundEncoderMP3* mp3 = nullptr;
  LSoundEncoderAAC* aac = nullptr;
  Codec codec = kAAC;
  int32_t rate = 0;
  uint8_t channels = 0;
  int bitRate = 0;
  int64_t framesRead = 0;
  std::vector<int32_t> block;
};
