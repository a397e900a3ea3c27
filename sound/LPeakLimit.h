#pragma once
// The peak limiter: keeps samples within a threshold without clipping. It reads the source in
// blocks of about 1/35 s, looks two blocks ahead, and rides a gain (1/2^24 units) that ramps
// linearly through each block to what that block and the next need, so a loud block is already
// attenuated when it is output. Input and output are not delayed against each other: the
// look-ahead is read ahead of the output.

#include <cstdint>
#include <vector>

#include "sound/LSoundProcess.h"
#include "sound/LSoundSource.h"

class LSRCPeakLimit : public LSoundProcessBase {
 public:
  static constexpr int32_t kMaxThreshold = 0x3FFFFF;  // larger ones are held here
  static constexpr int32_t kUnity = 1 << 24;

  LSRCPeakLimit(const LSoundSource& wrapped, int32_t threshold);

  void Read(int32_t* buffer, int frames) override;
  int64_t GetPositionSample() const override;
  // Output frame `frame` next, with the gain a read from frame 0 has there: the source is read
  // from up to two blocks before the frame's block (2/35 s at most rates), plus the look-ahead.
  void Seek(int64_t frame) override;
  // 4: *value = the frames read ahead; 1: passes the read-ahead through the source's message 6,
  // takes it from *value and forwards 1; others go to the source.
  bool ControlMessage(int message, long* value) override;

  int32_t BlockLength() const { return blockLen; }
  // The gain of a block whose peak is `peak`.
  int32_t BlockGain(int32_t peak) const;

 private:
  void Restart();
  // Moves on to the next block: the look-ahead moves up and one block more is read.
  void NextBlock();
  // Reads the next block from the source into `into` and returns its gain.
  int32_t ReadBlock(std::vector<int32_t>& into);
  // Sets the slope so that the gain reaches the block's target at its end.
  void SetRamp();

  int32_t blockLen;
  int32_t lookahead;
  int32_t offset;
  std::vector<int32_t> current, next1, next2;
  int32_t gainPrev = kUnity, gainCurrent = kUnity, gainNext1 = kUnity, gainNext2 = kUnity;
  int32_t gain = kUnity;
  int32_t slope = 0;
};

class LSPPeakLimit : public LSoundProcess {
 public:
  static constexpr int kType = 4;
  explicit LSPPeakLimit(int32_t threshold) : threshold(threshold) {}

  // Wraps the source only when its range exceeds the threshold.
  void OpenSource(LSoundSource& source) const override;
  void GetName(char* name) const override;
  int GetSoundProcessType() const override { return kType; }
  LSoundProcess* GetNewCopy() const override { return new LSPPeakLimit(threshold); }
  bool IsValid() const override { return threshold > 0; }

  int32_t threshold;
};
