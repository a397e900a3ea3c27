#pragma once
// The MP3 encoder's settings, read from the user settings section "MP3Encoder".

#include <cstdint>

struct LMp3EncodeSettings {
  // The stored settings (a path of an existing MP3 file is not read here: the encoder passes none).
  explicit LMp3EncodeSettings(const char* path = nullptr);
  // The stored settings with a constant bit rate of kbps instead, when kbps is above 0.
  static LMp3EncodeSettings AtBitRate(int kbps);
  // The output sample rate for an input rate, from the bit-rate settings: MP3 has fixed rates,
  // and low bit rates are better spent at lower ones.
  int OutputSampleRate(int inputRate) const;

  bool constantBitRate = true;
  uint16_t cbrBitRate = 160;
  bool highQuality = true;
  uint16_t vbrMinBitRate = 32;
  uint16_t vbrMaxBitRate = 320;
  uint8_t vbrQuality = 4;
  bool errorProtection = false;
  uint8_t channelMode = 0;  // 0 stereo, 1 joint stereo, 2 forced mid/side, 3 mono
  uint8_t quality = 3;
  uint8_t bitRateControlMethod = 1;
  uint8_t lowpass = 0;
  uint8_t abrBitRate = 0;
};
