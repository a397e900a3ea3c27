#pragma once
// A source over coded data in blocks of a fixed size, each giving a fixed number of frames (the
// ADPCM and GSM WAVE formats): a block is decoded whole when the position first enters it, so
// seeking is exact and cheap. Codecs whose state runs on from block to block restart at a block
// that does not follow the last one decoded, after decoding the blocks before it (their pre-roll).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sound/LSoundSource.h"

// A read of `frames` frames at `position` (which it advances) from a stream decoded in units of
// unitFrames frames each: silence before frame 0 and from `length` on; frame f between them is
// frame f + skip of the units. unit(index) makes unit `index` the decoded one and returns its
// interleaved values; store(from, count, to) converts count values into the buffer.
template <class Sample, class Unit, class Store>
void LReadFromUnits(Sample* buffer, int frames, int64_t& position, int64_t length, size_t channels,
                    int64_t unitFrames, int64_t skip, Unit unit, Store store) {
  if (frames < 1) return;
  int64_t first = position;
  position += frames;
  int64_t lead = std::clamp<int64_t>(-first, 0, frames);
  int64_t start = std::max<int64_t>(first, 0);
  int64_t wanted = std::clamp<int64_t>(length - start, 0, frames - lead);
  std::fill(buffer, buffer + lead * int64_t(channels), Sample(0));
  buffer += lead * int64_t(channels);
  for (int64_t at = start + skip, end = start + skip + wanted; at < end;) {
    int64_t index = at / unitFrames;
    int64_t inUnit = at - index * unitFrames;
    int64_t count = std::min<int64_t>(end - at, unitFrames - inUnit);
    store(unit(index) + inUnit * int64_t(channels), size_t(count) * channels, buffer);
    buffer += count * int64_t(channels);
    at += count;
  }
  std::fill(buffer, buffer + (frames - lead - wanted) * int64_t(channels), Sample(0));
}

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
  int64_t GetSilentFrom() const override { return length; }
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
