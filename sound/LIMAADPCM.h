#pragma once
// IMA ADPCM (Intel DVI) WAVE data: blocks of blockAlign bytes, each a 4-byte header per channel
// (the first sample as a signed 16-bit predictor, then the step index) followed by 4-bit codes,
// low nibble first: for mono two per byte, for more channels in turns of 4 bytes (8 codes) per
// channel. The source decodes a block at a time as it is read and seeks to the sample.

#include <cstdint>
#include <vector>

#include "sound/LBlockSoundSource.h"

inline constexpr uint16_t LIMAStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
inline constexpr int8_t LIMAIndexTab4[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct LIMAADPCM {
  int32_t predictor = 0;  // -32768 … 32767
  int32_t stepIndex = 0;  // 0 … 88
  // Decodes one 4-bit code; the new predictor at the internal scale (× 16).
  int32_t DecodeSample(uint8_t code);
};

class LIMASoundSource : public LBlockSoundSource {
 public:
  static constexpr int32_t kRange = 524272;  // 32767 × 16
  static constexpr uint32_t kMaxBlockAlign = 32768;

  // Takes the descriptor over; the data begin at its current offset and hold dataBytes bytes (-1:
  // up to the end of the file), clamped to what the file holds. blockAlign is held to 4 × channels
  // … 32768.
  LIMASoundSource(int descriptor, int32_t sampleRate, uint8_t channels, int64_t dataBytes, uint32_t blockAlign);

  // The frames a block of `bytes` bytes holds: a header per channel, then for one channel two
  // codes per byte, for more channels eight codes per channel in each group of 4 × channels bytes.
  static int64_t FramesIn(int64_t bytes, uint32_t channels);
  static uint32_t HeldBlockAlign(uint32_t blockAlign, uint8_t channels);

 protected:
  int64_t FramesIn(int64_t bytes) const override { return FramesIn(bytes, channels); }
  void DecodeBlock(const uint8_t* bytes, size_t present, int32_t* out) override;
};

// The source for an IMA ADPCM WAVE file's data: descriptor positioned at the data, taken over in
// every case; dataBytes -1 runs to the end of the file.
LSoundSource LIMAWaveOpenSource(int descriptor, int64_t dataBytes, int32_t sampleRate, uint8_t channels,
                                uint32_t blockAlign);
