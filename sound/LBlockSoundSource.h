#pragma once
// A source over coded data in blocks of a fixed size, each giving a fixed number of frames (the
// ADPCM and GSM WAVE formats): a block is decoded whole when the position first enters it, so
// seeking is exact and cheap. Codecs whose state runs on from block to block restart at a block
// that does not follow the last one decoded, after decoding the blocks before it (their pre-roll).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sound/LSoundSource.h"

class LBlockSoundSource : public LSoundSourceBase {
 public:
  // Takes the descriptor over (-1: no file, error kNoFile); the data begin at its offset and hold
  // dataBytes bytes (-1: up to the end of the file), clamped to what the file holds.
  LBlockSoundSource(int descriptor, int32_t sampleRate, uint8_t channels, int32_t range, int64_t dataBytes,
                    uint32_t blockAlign, uint32_t framesPerBlock);
  ~LBlockSoundSource() override;

  // Frames before the start and from the end on are silence.
  void Read(int32_t* buffer, int frames) override;
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return length; }
  void Seek(int64_t frame) override { position = frame; }

  uint32_t SamplesPerBlock() const { return framesPerBlock; }

 protected:
  // The frames of a block the data cut short after `bytes` bytes.
  virtual int64_t FramesIn(int64_t bytes) const = 0;
  // Decodes a block into framesPerBlock × channels values; bytes past `present` are zeros.
  virtual void DecodeBlock(const uint8_t* bytes, size_t present, int32_t* out) = 0;
  // Resets a codec whose state runs on; the next block decoded is taken as a first one.
  virtual void Restart() {}
  // Sets the length from the data's whole blocks and last part; derived constructors call it.
  void CountFrames();
  // Holds the length to a frame count the file states (0 … the frames its blocks hold).
  void LimitLength(int64_t frames) { length = std::clamp<int64_t>(frames, 0, length); }

  uint32_t blockAlign;
  uint32_t framesPerBlock;
  uint32_t prerollBlocks = 0;  // blocks decoded before a block that does not follow the last one

 private:
  static constexpr size_t kWindowBytes = 1 << 16;
  void LoadBlock(int64_t index);
  // A block's bytes (zeros past what the file holds) and how many the file holds.
  const uint8_t* BlockBytes(int64_t index, size_t& present);

  int fileHandle;
  int64_t dataStart = 0;
  int64_t dataBytes = 0;
  int64_t position = 0;  // the frame Read gives next
  int64_t length = 0;
  std::vector<uint8_t> window;  // whole blocks read ahead
  int64_t windowFirst = 0, windowBlocks = 0;
  size_t windowBytes = 0;  // what the file supplied of the window
  std::vector<int32_t> decoded;  // the loaded block's frames, interleaved
  int64_t loadedBlock = -1;
};
