#include "sound/LSoundEncoderPCM.h"

#include <algorithm>
#include <cstring>

#include "sound/LSampleFormats.h"

LSoundEncoderPCM::LSoundEncoderPCM(int sampleRate, uint8_t channels, bool addHeader)
    : ring(kRingSamples + 1), sampleRate(sampleRate), channels(channels), addHeader(addHeader) {
  if ((sampleRate == 48000 || sampleRate == 96000 || sampleRate == 192000) && (channels == 1 || channels == 2)) {
    bitsPerSample = 24;
    bytesPerSecond = sampleRate * 3 * channels;
  }
}

bool LSoundEncoderPCM::Encode(const int* samples, int frames) {
  size_t count = size_t(frames < 0 ? 0 : frames) * channels;
  if (!IsConfigured() || count > Room()) return false;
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
  const size_t bytesPerSample = size_t(bitsPerSample / 8);
  size_t count = std::min(stored, kBlockBytes / bytesPerSample);
  if (count == 0 || (count * bytesPerSample < kBlockBytes && !flushing)) return false;
  const size_t header = addHeader ? 4 : 0;
  packet.data.SetArraySize(header + kBlockBytes);
  uint8_t* out = packet.data.array;
  if (addHeader) {
    out[0] = 0x0B;  // payload size 2,880
    out[1] = 0x40;
    out[2] = sampleRate == 192000 ? 0x35 : sampleRate == 96000 ? 0x34 : 0x31;  // channel assignment 3, frequency
    out[3] = uint8_t(0xC0 | (bytesEmitted == 0 ? 0x20 : 0));                   // 24 bits; first block
  }
  uint8_t* body = out + header;
  for (size_t i = 0; i < count; ++i) {
    // Clipped to the nominal range: the 24-bit form holds no more.
    LSFBE24::Stored value = LSFBE24::Set(std::clamp(ring[readIndex], kSoundFullScaleNegative, kSoundFullScale));
    std::memcpy(body + i * 3, &value, 3);
    readIndex = (readIndex + 1) % ring.size();
  }
  std::memset(body + count * 3, 0, kBlockBytes - count * 3);
  stored -= count;
  packet.size = int32_t(header + kBlockBytes);
  packet.timeBase = {1, sampleRate};
  packet.pts = int64_t(bytesEmitted * uint64_t(sampleRate) / uint64_t(bytesPerSecond));
  packet.flags = LMediaPacket::kFlagKeyFrame;
  bytesEmitted += kBlockBytes;
  return true;
}
