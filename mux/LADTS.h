#pragma once
// ADTS: raw AAC frames each behind a 7-byte header (no CRC) that repeats the stream's
// AudioSpecificConfig, the form of a bare .aac file.

#include <cstddef>
#include <cstdint>

constexpr size_t kADTSHeaderSize = 7;
constexpr size_t kADTSMaxFrameLength = 8191;  // 13 bits, header included

// The header of one frame of payloadSize bytes, from the 2-byte AudioSpecificConfig; false when the
// frame is too long for the field or the configuration does not fit ADTS.
inline bool LWriteADTSHeader(uint8_t out[kADTSHeaderSize], const uint8_t audioSpecificConfig[2], size_t payloadSize) {
  int objectType = audioSpecificConfig[0] >> 3;
  int frequencyIndex = (audioSpecificConfig[0] & 7) << 1 | audioSpecificConfig[1] >> 7;
  int channelConfiguration = (audioSpecificConfig[1] >> 3) & 15;
  size_t length = payloadSize + kADTSHeaderSize;
  if (objectType < 1 || objectType > 4 || frequencyIndex > 12 || channelConfiguration > 7 ||
      length > kADTSMaxFrameLength)
    return false;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = uint8_t((objectType - 1) << 6 | frequencyIndex << 2 | channelConfiguration >> 2);
  out[3] = uint8_t((channelConfiguration & 3) << 6 | length >> 11);
  out[4] = uint8_t(length >> 3);
  out[5] = uint8_t((length & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  out[6] = 0xFC;                               // one raw data block
  return true;
}
