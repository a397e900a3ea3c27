#pragma once
// A stage that reads the source below it ahead, on a thread of its own, while whoever reads the
// stage works on the blocks before: reading and converting a file overlaps with encoding it. At
// most kBlocks blocks are held, so a slow consumer holds the thread back instead of memory
// growing; blocks come in the order read, every frame once.
//
// The thread reads `frames` frames from the source's position when the stage is made; until the
// stage goes, the source is the thread's alone (Seek and messages are not passed down). It stops
// at that end, at an error of the source (the stage takes the error once the blocks read before it
// are consumed; frames past it read as silence) and when the stage goes: a consumer that stops
// early never leaves the thread waiting.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sound/LSoundSource.h"

class LSoundReadAhead : public LSoundSourceBase {
 public:
  // What the thread reads the source with, chosen for what the consumer will call.
  enum Precision {
    kInternal,     // Read, for Read
    kFine,         // ReadFine, for ReadFine
    kFineRounded,  // ReadFine rounded to internal samples as a sink's WriteFine rounds, for Read
  };
  static constexpr int kBlocks = 4;

  LSoundReadAhead(const LSoundSource& source, int64_t frames, int blockFrames, Precision precision);
  ~LSoundReadAhead() override;

  // Either works with any precision (converted as LSoundSourceBase::ReadFine and
  // LSoundSinkBase::WriteFine convert); the one the precision names only copies.
  void Read(int32_t* buffer, int frames) override;
  void ReadFine(double* buffer, int frames) override;
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return end; }
  int64_t GetSilentFrom() const override { return silentFrom; }

 private:
  struct Block {
    std::vector<int32_t> samples;
    std::vector<double> fine;
    int frames = 0;
  };

  void ReadAhead();
  // The next block with frames left to take (waiting for it), or null once the thread has ended
  // and everything it read was taken.
  Block* Current();
  // `frames` of the current block were taken from `taken` on.
  void Take(int frames);
  template <class Sample>
  void ReadBlocks(Sample* buffer, int frames);

  LSoundSource source;
  const int64_t frames;
  const int blockFrames;
  const Precision precision;
  const int64_t end, silentFrom;
  int64_t position;
  int taken = 0;  // frames of the current block already handed on (consumer side)

  std::mutex lock;
  std::condition_variable changed;
  Block blocks[kBlocks];
  uint64_t produced = 0, consumed = 0;  // blocks, under lock
  bool stopping = false;                // the stage is going (under lock)
  bool ended = false;                   // the thread read its last block or met an error (under lock)
  uint16_t sourceError = kNoError;      // the error it met (under lock)
  std::thread reader;
};
