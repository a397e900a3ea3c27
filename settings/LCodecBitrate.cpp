/*
 * Picks bit rates: a table step by pixel count for five codecs, and a DVD video rate from the
 * space left after audio and a fixed reserve.
 */
#include "settings/LCodecBitrate.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "settings/LCodecIds.h"

void LCalculateCodecBitrate(int codec, int width, int height, unsigned int& averageKbps, unsigned int& maximumKbps) {
  switch (codec) {
    case kCodecH263:
    case kCodecRV20:
    case kCodecMPEG4:
    case kCodecFLV1:
    case kCodecH264:
      break;
    default:
      return;
  }
  static const struct {
    uint32_t pixelLimit;
    unsigned int average;
    unsigned int maximum;
  } kRows[] = {
      {230400, 1536, 3072},     // 640×360
      {409440, 2048, 4096},     // 853×480
      {921600, 8192, 12288},    // 1280×720
      {2073600, 12288, 16384},  // 1920×1080
      {3686400, 16384, 24576},  // 2560×1440
      {8294400, 24576, 32768},  // 3840×2160
  };
  uint32_t pixels = uint32_t(width) * uint32_t(height);
  size_t row = 0;
  while (row + 1 < std::size(kRows) && kRows[row].pixelLimit < pixels) ++row;
  averageKbps = kRows[row].average;
  maximumKbps = kRows[row].maximum;
}

unsigned int LCalculateDVDBitrate(int durationMs, unsigned int audioKbps, unsigned int& videoKbps, long long discBytes) {
  constexpr unsigned int kDVDMaximumKbps = 9000;
  constexpr int64_t kReserveBytes = 0x7500000;
  // Rounds up to whole seconds, so 1500 ms counts as 2 s; zero or negative durations return the
  // 9000 cap.
  int64_t rounded = int64_t(durationMs) + 999;
  if (rounded <= 999) {
    videoKbps = kDVDMaximumKbps;
    return kDVDMaximumKbps;
  }
  int64_t seconds = rounded / 1000;
  // Each kbit/s of audio counts as 128 bytes per second.
  int64_t audioBytes = int64_t(audioKbps) * seconds * 128;
  int64_t spare = discBytes - audioBytes - kReserveBytes;
  if (spare < 0) spare = 0;
  // For example, 9,000,000 spare bytes over 8 s give 9000 kbit/s.
  int64_t fit = spare > INT64_MAX / 8 ? INT64_MAX : spare * 8 / seconds / 1000;  // no overflow for huge discs
  if (fit > kDVDMaximumKbps) fit = kDVDMaximumKbps;
  if (videoKbps > kDVDMaximumKbps) videoKbps = kDVDMaximumKbps;
  if (fit > int64_t(videoKbps)) videoKbps = unsigned(fit);
  return unsigned(fit);
}
