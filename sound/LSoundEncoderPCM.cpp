/*
 * Buffers interleaved samples in a ring and cuts them into 2,880-byte packets of 24-bit big-endian
 * PCM. Encode appends to the ring, GetNextPacket drains whole blocks, and Flush lets a final
 * partial block out padded with zeros. readIndex and stored describe the ring's contents, and
 * bytesEmitted drives both the timestamps and the first-block flag.
 */
#include "sound/LSoundEncoderPCM.h"

#include <algorithm>
#include <cstring>

#include "sound/LSampleFormats.h"

namespace {

// The Blu-ray LPCM header's channel assignment for one and two channels.
constexpr uint8_t kChannelAssignment[3] = {0, 1, 3};

}  // namespace

LSoundEncoderPCM::LSoundEncoderPCM(int sampleRate, uint8_t channels, bool addHeader)
    : ring(kRingSamples + 1), sampleRate(sampleRate), channels(channels), addHeader(addHeader) {
  // Any other rate or channel count leaves bitsPerSample at 0, so IsConfigured is false and every
  // call fails. Mono counts as two coded channels, so 48 kHz gives 48000 × 3 × 2 = 288,000 bytes
  // per second either way.
  if ((sampleRate == 48000 || sampleRate == 96000 || sampleRate == 192000) && (channels == 1 || channels == 2)) {
    bitsPerSample = 24;
    bytesPerSecond = sampleRate * 3 * CodedChannels();
  }
}

bool LSoundEncoderPCM::Encode(const int* samples, int frames) {
  size_t count = size_t(frames < 0 ? 0 : frames) * channels;
  // A call is all or nothing: if all its samples do not fit in Room(), none are stored.
  if (!IsConfigured() || flushing || count > Room()) return false;
  size_t write = (readIndex + stored) % ring.size();
  for (size_t i = 0; i < count; ++i, write = (write + 1) % ring.size()) ring[write] = samples[i];
  stored += count;
  return true;
}

bool LSoundEncoderPCM::Flush() {
  flushing = true;
  return IsConfigured();
}

bool LSoundEncoderPCM::GetNextPacket(LMediaPacket& packet) {
  if (!IsConfigured()) return false;
  const size_t frameBytes = size_t(bitsPerSample / 8) * CodedChannels();
  // Two coded channels of 3 bytes make 6-byte frames, so a block holds 2880 / 6 = 480 frames for
  // mono and stereo alike.
  const size_t blockFrames = kBlockBytes / frameBytes;
  size_t frames = std::min(stored / channels, blockFrames);
  // Before Flush only full blocks leave; after it the shorter rest goes out, and an empty ring
  // returns false.
  if (frames == 0 || (frames < blockFrames && !flushing)) return false;
  const size_t header = addHeader ? 4 : 0;
  packet.data.SetArraySize(header + kBlockBytes);
  uint8_t* out = packet.data.array;
  if (addHeader) {
    out[0] = 0x0B;  // payload size 2,880
    out[1] = 0x40;
    uint8_t frequency = sampleRate == 192000 ? 5 : sampleRate == 96000 ? 4 : 1;
    out[2] = uint8_t(kChannelAssignment[channels] << 4 | frequency);
    out[3] = uint8_t(0xC0 | (bytesEmitted == 0 ? 0x20 : 0));  // 24 bits; first block
  }
  uint8_t* body = out + header;
  std::memset(body, 0, kBlockBytes);  // the padding channel of mono, and the end of the last block
  for (size_t frame = 0; frame < frames; ++frame) {
    for (size_t channel = 0; channel < channels; ++channel) {
      // Clipped to the nominal range: the 24-bit form holds no more.
      LSFBE24::Stored value = LSFBE24::Set(std::clamp(ring[readIndex], kSoundFullScaleNegative, kSoundFullScale));
      std::memcpy(body + frame * frameBytes + channel * 3, &value, 3);
      readIndex = (readIndex + 1) % ring.size();
    }
  }
  stored -= frames * channels;
  packet.size = int32_t(header + kBlockBytes);
  packet.timeBase = {1, sampleRate};
  // The timestamp converts bytes already emitted into samples: at 48 kHz stereo the second block
  // gets 2880 × 48000 / 288000 = 480.
  packet.pts = int64_t(bytesEmitted * uint64_t(sampleRate) / uint64_t(bytesPerSecond));
  packet.flags = LMediaPacket::kFlagKeyFrame;
  bytesEmitted += kBlockBytes;
  return true;
}
