#pragma once
// IMA ADPCM (Intel DVI) WAVE data, mono: blocks of blockAlign bytes, each a 4-byte header (the
// first sample as a signed 16-bit predictor, then the step index) followed by two 4-bit codes per
// byte, low nibble first. The source decodes block by block as it is read and seeks to the sample.

#include <cstdint>
#include <vector>

#include "sound/LSoundSource.h"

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

class LIMASoundSource : public LSoundSourceBase {
 public:
  static constexpr int32_t kRange = 524272;  // 32767 × 16
  static constexpr uint32_t kMaxBlockAlign = 32768;

  // Takes the descriptor over; the data begin at its current offset and hold dataSize bytes
  // (0xFFFFFFFF: up to the end of the file), clamped to what the file holds. blockAlign is held
  // to 4 … 32768.
  LIMASoundSource(int descriptor, int32_t sampleRate, uint32_t dataSize, uint32_t blockAlign);
  ~LIMASoundSource() override;

  // Frames before the start and from the end on are silence.
  void Read(int32_t* buffer, int frames) override;
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return length; }
  int64_t GetSilentFrom() const override { return length; }
  // Exact: the next Read gives the samples a straight decode gives there.
  void Seek(int64_t frame) override { position = frame; }

  uint32_t SamplesPerBlock() const { return samplesPerBlock; }

 private:
  // Decodes count samples from decodedUpTo on (count within the length).
  void Decode(int32_t* out, int64_t count);
  // Starts decoding at the block that holds sample and decodes up to it.
  void MoveDecoderTo(int64_t sample);
  void LoadBlock(int64_t index);

  LIMAADPCM state;
  int fileHandle;
  int64_t dataStart = 0;
  uint32_t blockAlign;
  uint32_t samplesPerBlock;
  int64_t position = 0;     // the sample Read gives next
  int64_t length = 0;
  int64_t decodedUpTo = 0;  // the sample the decoder produces next
  std::vector<uint8_t> block;
  uint32_t blockBytes = 0;  // bytes of the current block that the file supplied
  uint32_t sampleInBlock = 0;  // the next sample's index in the current block; samplesPerBlock: none loaded
};

// The source for an IMA ADPCM WAVE file's data: descriptor positioned at the data, taken over in
// every case. Only mono is decoded; other channel counts give a silent source with error 7.
LSoundSource LIMAWaveOpenSource(int descriptor, uint32_t dataSize, int32_t sampleRate, uint8_t channels,
                                uint32_t blockAlign);
