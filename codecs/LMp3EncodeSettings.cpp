/*
 * Reads the MP3 encoder's settings as text from the user settings section, with a default for any
 * missing value. The output sample rate is then worked out from the bit-rate settings.
 */
#include "codecs/LMp3EncodeSettings.h"

#include <algorithm>
#include <cstdlib>

#include "storage/LSettings.h"

namespace {

constexpr const char* kSection = "MP3Encoder";

long Number(const char* name, long defaultValue) {
  char text[kLStringShortSize];
  // A missing setting, or one stored as empty text, gives the default; text that is not a number
  // gives 0 through strtol.
  if (!_LUserSettingGetString(kSection, name, "", text) || !*text) return defaultValue;
  return std::strtol(text, nullptr, 10);
}

// False only when the stored text begins with "0".
bool TrueUnlessZero(const char* name, bool defaultValue) {
  char text[kLStringShortSize];
  if (!_LUserSettingGetString(kSection, name, "", text)) return defaultValue;
  return text[0] != '0';
}

}  // namespace

LMp3EncodeSettings::LMp3EncodeSettings(const char*) {
  constantBitRate = TrueUnlessZero("ConstantBitRate", true);
  cbrBitRate = uint16_t(Number("CBRBitRate", 160));
  highQuality = TrueUnlessZero("HighQuality", true);
  vbrMinBitRate = uint16_t(Number("VBRMinBitRate", 32));
  vbrMaxBitRate = uint16_t(Number("VBRMaxBitRate", 320));
  vbrQuality = uint8_t(Number("VBRQuality", 4));
  char text[kLStringShortSize];
  // Defaults to off: both missing and empty text leave error protection off, while in
  // TrueUnlessZero empty text counts as true.
  errorProtection = _LUserSettingGetString(kSection, "ErrorProtection", "", text) && text[0] && text[0] != '0';
  channelMode = uint8_t(Number("ChannelMode", 0));
  quality = uint8_t(Number("Quality", 3));
  bitRateControlMethod = uint8_t(Number("BitRateControlMethod", 1));
  lowpass = uint8_t(Number("Lowpass", 0));
  abrBitRate = uint8_t(Number("ABRBitRate", 0));
  // A VBR minimum below 32 would cap the output rate at 22050 in OutputSampleRate. With a maximum
  // of 161 or more, the minimum is raised to 32 so that the cap does not apply.
  if (vbrMaxBitRate >= 161 && vbrMinBitRate < 32) vbrMinBitRate = 32;
}

LMp3EncodeSettings LMp3EncodeSettings::AtBitRate(int kbps) {
  LMp3EncodeSettings settings;
  if (kbps > 0) {
    settings.constantBitRate = true;
    // Bit rates above 640 are cut to 640.
    settings.cbrBitRate = uint16_t(std::min(kbps, 640));
  }
  return settings;
}

int LMp3EncodeSettings::OutputSampleRate(int inputRate) const {
  int high = constantBitRate ? cbrBitRate : vbrMaxBitRate;
  int low = constantBitRate ? cbrBitRate : vbrMinBitRate;
  // For example, a VBR maximum of 320 with a 22000 Hz input gives 44100 here.
  if (high >= 161 && inputRate < 32000) return 44100;
  int rate = std::min(inputRate, 48000);
  if (low < 32 && rate > 22050) rate = 22050;
  // Each rate between two standard rates is moved up to the higher one, so 37800 becomes 44100.
  // Rates that are already standard pass through unchanged.
  if (rate >= 44101 && rate <= 47999) rate = 44100;
  else if (rate >= 32001 && rate <= 44099) rate = 44100;
  else if (rate >= 24001 && rate <= 31999) rate = 32000;
  else if (rate >= 22051 && rate <= 23999) rate = 22050;
  else if (rate >= 16001 && rate <= 22049) rate = 22050;
  else if (rate >= 11026 && rate <= 15999) rate = 11025;
  else if (rate >= 8001 && rate <= 11024) rate = 11025;
  rate = std::max(rate, 8000);
  // For example, a 16000 Hz input at CBR 160 stays at 16000 through the chain above, then is
  // raised to 22050 here.
  if (constantBitRate && cbrBitRate > 127 && rate < 22050) rate = 22050;
  return rate;
}
