#pragma once
// Sound encoder test helpers: a tone of internal samples, every packet an encoder holds, and
// ffmpeg's decode of a file as 16-bit values.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sound/LSoundEncoder.h"
#include "tests/support/LCommandOutput.h"

inline std::vector<int> Tone(int rate, int channels, int frames, double frequency, double peak) {
  std::vector<int> values(size_t(frames) * size_t(channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      values[size_t(i * channels + c)] = int(peak * std::sin(2 * M_PI * frequency * i / rate));
  return values;
}

inline std::vector<LMediaPacket> Drain(LSoundEncoder& encoder) {
  std::vector<LMediaPacket> packets;
  LMediaPacket packet;
  while (encoder.GetNextPacket(packet)) packets.push_back(std::move(packet));
  return packets;
}

inline std::vector<int16_t> Decode(const std::string& path, int channels) {
  std::string raw = RunCommand("ffmpeg -v error -i '" + path + "' -f s16le -ac " + std::to_string(channels) + " -").output;
  std::vector<int16_t> values(raw.size() / 2);
  std::memcpy(values.data(), raw.data(), values.size() * 2);
  return values;
}
