#pragma once
// Microsoft ADPCM WAVE data (format tag 2): blocks of blockAlign bytes, each a 7-byte header per
// channel (predictor index, then the signed 16-bit delta, first and second sample, channel by
// channel) giving two frames, the older first, followed by 4-bit codes, high nibble first,
// interleaved by channel. A predictor is a pair of coefficients from the format chunk's table.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "sound/LBlockSoundSource.h"

// The block layout and coefficients of a file, from its format chunk.
struct LMSADPCMLayout {
  static constexpr uint32_t kMaxCoefficients = 256;
  // The seven pairs every encoder uses; a format chunk without a table gets them.
  static const std::pair<int32_t, int32_t> kStandardCoefficients[7];

  uint32_t channels = 1;
  uint32_t blockAlign = 0;
  uint32_t framesPerBlock = 0;
  std::vector<std::pair<int32_t, int32_t>> coefficients;

  // From the format's channels, block alignment and codec fields (frames per block, coefficient
  // count, pairs); false for a block too small for its headers, frames per block beyond what a
  // block holds, or a coefficient table of no pairs, more than 256 or past the chunk.
  bool Set(uint16_t channels, uint16_t blockAlign, const std::vector<uint8_t>& extension);
  // The frames `bytes` bytes of a block hold: two in the headers, then two codes a byte.
  int64_t FramesIn(int64_t bytes) const;
};

// Decodes one channel's codes.
struct LMSADPCMChannel {
  static constexpr int32_t kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                              768, 614, 512, 409, 307, 230, 230, 230};
  // The delta grows by at most 768/256 a code; held where that product still fits in 32 bits.
  static constexpr int32_t kMaxDelta = INT_MAX / 768;

  int32_t coefficient1 = 0, coefficient2 = 0;
  int32_t delta = 16;
  int32_t sample1 = 0, sample2 = 0;  // the last sample and the one before

  // The next 16-bit sample for a 4-bit code.
  int32_t Decode(uint8_t code) {
    int32_t predicted = int32_t((int64_t(sample1) * coefficient1 + int64_t(sample2) * coefficient2) >> 8);
    int32_t sample = int32_t(std::clamp<int64_t>(int64_t(predicted) + (int32_t(code ^ 8) - 8) * delta, -32768, 32767));
    sample2 = sample1;
    sample1 = sample;
    delta = std::clamp(kAdaptation[code] * delta >> 8, 16, kMaxDelta);
    return sample;
  }
};

class LMSADPCMSoundSource : public LBlockSoundSource {
 public:
  static constexpr int32_t kRange = 524272;  // 32767 × 16
  // Takes the descriptor over; the data begin at its current offset (dataBytes -1: to the end).
  LMSADPCMSoundSource(int descriptor, int32_t sampleRate, const LMSADPCMLayout& layout, int64_t dataBytes);

 protected:
  int64_t FramesIn(int64_t bytes) const override { return layout.FramesIn(bytes); }
  void DecodeBlock(const uint8_t* bytes, size_t present, int32_t* out) override;

 private:
  LMSADPCMLayout layout;
};
