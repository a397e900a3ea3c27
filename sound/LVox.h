#pragma once
// VOX ADPCM files: headerless, mono, two 4-bit codes per byte with the earlier sample in the high
// nibble. The step and step-adjustment tables of the Dialogic/OKI family, a reconstruction table
// of 16 × (2m + 1) and a leaky predictor that loses 1/64 of its value before every sample; the
// decoder reproduces the encoder's predictor exactly.
//
// Kept as stored files rely on them: a stream that ends on an odd sample leaves its last code
// unwritten, and the level is the codec's own (sox reads these files about twice as loud).

#include <cstdint>
#include <vector>

#include "sound/LSoundSource.h"

namespace LVox {
extern const int32_t StepTable[49];
extern const int32_t CodeTable[16];
extern const int32_t StepAdjustTable[16];

struct State {
  int32_t stepIndex = 0;
  int32_t predictor = 0;
  int32_t Decode(uint8_t code);
  uint8_t Encode(int32_t sample);
};
}  // namespace LVox

class LSRCVOX : public LSoundSourceBase {
 public:
  // Takes the descriptor over (-1: no file, error kNoFile, reads silence).
  LSRCVOX(int descriptor, int32_t sampleRate);
  ~LSRCVOX() override;

  // Frames before the start and past the end of the file are silence.
  void Read(int32_t* buffer, int frames) override;
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override;
  int64_t GetSilentFrom() const override { return GetEndSample(); }
  // Starts the codec afresh and decodes forward from the start of the file, so that the samples
  // after a seek are those of a straight read.
  void Seek(int64_t frame) override;

 private:
  // Decodes count samples from the file into out (null: decoded and dropped); returns how many
  // the file held.
  int64_t Decode(int32_t* out, int64_t count);

  LVox::State state;
  int fileHandle;
  int64_t position = 0;     // the frame Read gives next
  int64_t nextByte = 0;     // the file byte decoding goes on with
  bool hasPendingNibble = false;
  uint8_t pendingByte = 0;
};

class LSNKVOX : public LSoundSinkBase {
 public:
  LSNKVOX(const char* path, int32_t sampleRate);
  ~LSNKVOX() override;

  // Clips, encodes and writes the completed bytes; a failed write sets the sticky error and
  // framesWritten counts the samples whose codes reached the file.
  void Write(const int32_t* buffer, int frames) override;

 private:
  LVox::State state;
  int fileHandle;
  bool hasPendingNibble = false;
  uint8_t pendingByte = 0;
  std::vector<int32_t> clipped;  // kept between writes
  std::vector<uint8_t> bytes;
};
