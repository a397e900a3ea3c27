/*
 * Implements the gain effect. LSPGain holds the setting in units of 1/2^24 and maps it to and from
 * a percentage. It wraps a source in LSRCGain, which converts the gain to 1/512 once and scales
 * every block read. Presets match the current setting only by exact gain value.
 */
#include "sound/LSoundProcess.h"

#include <cmath>
#include <cstdio>

#include "sound/LSoundBuffer.h"

namespace {

constexpr int32_t kUnityStored = 512;
// 127 × 2^24 = 2,130,706,432, just under INT32_MAX, so any accepted percentage converts without
// overflow.
constexpr double kMaximumPercentage = 12700;  // 127 times: within what 32-bit gains in 1/2^24 hold

struct Preset {
  const char* name;
  int32_t gain;
};
constexpr Preset kGainPresets[] = {{"Quarter Volume", LSRCGain::kUnity / 4},
                                   {"Half Volume", LSRCGain::kUnity / 2},
                                   {"Double Volume", LSRCGain::kUnity * 2},
                                   {"Triple Volume", LSRCGain::kUnity * 3}};
constexpr int kGainPresetCount = int(sizeof kGainPresets / sizeof kGainPresets[0]);

}  // namespace

void LSoundProcess::GetName(char* name) const { std::snprintf(name, 64, "%s", "Unnamed Effect"); }

// Shifting by 15 turns 1/2^24 into 1/512: kUnity (2^24) becomes 512 and half becomes 256. A gain
// that falls short of unity by less than 2^15 also ends up at 512.
LSRCGain::LSRCGain(const LSoundSource& wrapped, int32_t gain) : LSoundProcessBase(wrapped), storedGain(gain >> 15) {
  if (gain > kUnity) range = kSoundRangeDefault;
}

void LSRCGain::Read(int32_t* buffer, int frames) {
  source->Read(buffer, frames);
  // An empty or negative frame count, or a stored gain of exactly 512, leaves the wrapped source's
  // data untouched.
  if (frames < 1 || storedGain == kUnityStored) return;
  GainAudioBufferQuick(storedGain, buffer, int64_t(frames) * channels);
}

void LSPGain::OpenSource(LSoundSource& source) const { source = LSoundSource(new LSRCGain(source, gain)); }

void LSPGain::GetName(char* name) const { std::snprintf(name, 64, "%s", "Gain"); }

bool LSPGain::SetParameterByIndex(int index, const void* value) {
  if (index != 0 || !value) return false;
  double percentage = *static_cast<const double*>(value);
  if (!std::isfinite(percentage) || percentage < 0 || percentage > kMaximumPercentage) return false;
  // For example, 150 gives 1.5 × 2^24 = 25,165,824, rounded to the nearest integer.
  gain = int32_t(std::lround(percentage / 100.0 * LSRCGain::kUnity));
  return true;
}

bool LSPGain::GetParameterByIndex(int index, LSoundProcessParameter* parameter) const {
  if (index != 0 || !parameter) return false;
  *parameter = {"Gain Percentage", double(gain) * 100.0 / LSRCGain::kUnity, 0, kMaximumPercentage};
  return true;
}

int LSPGain::GetNumPresets() const { return kGainPresetCount; }

bool LSPGain::GetPresetsName(int index, char* name) const {
  if (index < 0 || index >= kGainPresetCount) return false;
  std::snprintf(name, 64, "%s", kGainPresets[index].name);
  return true;
}

bool LSPGain::SetPreset(int index) {
  if (index < 0 || index >= kGainPresetCount) return false;
  gain = kGainPresets[index].gain;
  return true;
}

int LSPGain::GetIndexInPreset() const {
  for (int i = 0; i < kGainPresetCount; ++i)
    if (kGainPresets[i].gain == gain) return i;
  return -1;
}
