#pragma once
// The transport stream's sound encoder: 24-bit big-endian PCM in blocks of 2,880 bytes, each with
// the 4-byte Blu-ray LPCM header in front when the stream is BDAV. Configured for 48, 96 and 192 kHz
// with one or two channels; otherwise it takes nothing and makes nothing. The header states the
// channels (assignment 1 mono, 3 stereo); Blu-ray LPCM carries an even number of channels, so mono
// samples are each followed by a silent padding channel.

#include <cstdint>
#include <vector>

#include "sound/LSoundEncoder.h"

class LSoundEncoderPCM : public LSoundEncoder {
 public:
  static constexpr int kBlockBytes = 2880;
  static constexpr size_t kRingSamples = 384000;

  LSoundEncoderPCM(int sampleRate, uint8_t channels, bool addHeader);

  bool IsConfigured() const { return bitsPerSample != 0; }
  // False (nothing stored) when unconfigured, after Flush (the stream has ended) or when the ring
  // lacks room for the whole block.
  bool Encode(const int* samples, int frames) override;
  // Ends the stream; one without samples ends without packets.
  bool Flush() override;
  // A block once 2,880 bytes are there (or the rest, padded with zeros, after Flush).
  bool GetNextPacket(LMediaPacket& packet) override;
  // Samples the ring can still take.
  size_t Room() const { return kRingSamples - stored; }

 private:
  size_t CodedChannels() const { return (channels + 1u) & ~1u; }

  std::vector<int> ring;  // kRingSamples + 1 slots
  size_t readIndex = 0, stored = 0;
  bool flushing = false;
  int sampleRate;
  int bitsPerSample = 0;
  int bytesPerSecond = 0;
  uint8_t channels;
  uint64_t bytesEmitted = 0;
  bool addHeader;
};
