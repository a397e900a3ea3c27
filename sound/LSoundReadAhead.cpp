/*
 * Reads a source ahead on a thread of its own into a fixed ring of kBlocks blocks, so the
 * consumer's Read and ReadFine take frames already read. The producer fills blocks[produced %
 * kBlocks] and the consumer drains blocks[consumed % kBlocks]. Both counters, ended, stopping and
 * sourceError are guarded by lock and signalled through changed. The block storage is sized before
 * the thread starts, and the destructor stops and joins the thread.
 */
#include "sound/LSoundReadAhead.h"

#include <algorithm>
#include <cstring>

LSoundReadAhead::LSoundReadAhead(const LSoundSource& source, int64_t frames, int blockFrames, Precision precision)
    : LSoundSourceBase(source->sampleRate, source->channels, source->range),
      source(source),
      frames(std::max<int64_t>(frames, 0)),
      blockFrames(std::max(blockFrames, 1)),
      precision(precision),
      end(source->GetEndSample()),
      silentFrom(source->GetSilentFrom()),
      position(source->GetPositionSample()) {
  // A source that failed before the first read gives nothing: the stage fails at once.
  if (source->error) {
    sourceError = source->error;
    ended = true;
    return;
  }
  size_t values = size_t(this->blockFrames) * channels;
  for (Block& block : blocks) {
    // Only the arrays the precision uses get storage; kFineRounded gets both, since it reads fine
    // values and rounds them once here.
    block.samples.resize(precision == kFine ? 0 : values);
    block.fine.resize(precision == kInternal ? 0 : values);
  }
  // Started last, after every field it reads is set.
  reader = std::thread(&LSoundReadAhead::ReadAhead, this);
}

LSoundReadAhead::~LSoundReadAhead() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  changed.notify_all();
  if (reader.joinable()) reader.join();
}

void LSoundReadAhead::ReadAhead() {
  LSoundSourceBase& from = *source;
  for (int64_t done = 0; done < frames;) {
    Block* block;
    {
      std::unique_lock<std::mutex> hold(lock);
      // Waits while all kBlocks slots hold unread blocks.
      changed.wait(hold, [this] { return stopping || produced - consumed < kBlocks; });
      if (stopping) return;
      block = &blocks[produced % kBlocks];
    }
    // The block is outside what the consumer may touch until `produced` counts it.
    int count = int(std::min<int64_t>(blockFrames, frames - done));
    if (precision == kInternal) {
      from.Read(block->samples.data(), count);
    } else {
      from.ReadFine(block->fine.data(), count);
      if (precision == kFineRounded) LFineToInternal(block->samples.data(), block->fine.data(), size_t(count) * channels);
    }
    // The last block may be shorter: with frames at 2,500 and blockFrames at 1,024, the third
    // block holds 452.
    block->frames = count;
    done += count;
    {
      std::lock_guard<std::mutex> hold(lock);
      // A block the error arose in may be incomplete: it is not handed on.
      if (from.error) sourceError = from.error;
      else ++produced;
      ended = sourceError != kNoError;
    }
    changed.notify_all();
    if (sourceError) return;  // written by this thread only
  }
  std::lock_guard<std::mutex> hold(lock);
  ended = true;
  changed.notify_all();
}

LSoundReadAhead::Block* LSoundReadAhead::Current() {
  std::unique_lock<std::mutex> hold(lock);
  // Blocks produced before an error are still handed out; error is set only once they have all
  // been consumed.
  changed.wait(hold, [this] { return consumed < produced || ended; });
  if (consumed < produced) return &blocks[consumed % kBlocks];
  if (sourceError) error = sourceError;
  return nullptr;
}

void LSoundReadAhead::Take(int count) {
  taken += count;
  position += count;
  // taken counts the frames used from the current block; the slot goes back to the producer only
  // when taken reaches the block's length.
  if (taken < blocks[consumed % kBlocks].frames) return;
  taken = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    ++consumed;
  }
  changed.notify_all();
}

template <class Sample>
void LSoundReadAhead::ReadBlocks(Sample* buffer, int count) {
  if (count < 1) return;
  while (count > 0) {
    Block* block = Current();
    if (!block) {
      // Past what was read ahead (its end or the source's error): silence.
      std::fill(buffer, buffer + size_t(count) * channels, Sample(0));
      position += count;
      return;
    }
    // A request may span blocks: 1,500 frames from fresh 1,024-frame blocks take 1,024 from one
    // block and 476 from the next.
    int part = std::min(count, block->frames - taken);
    size_t from = size_t(taken) * channels, values = size_t(part) * channels;
    if constexpr (std::is_same_v<Sample, double>) {
      if (precision == kFine || precision == kFineRounded)
        std::memcpy(buffer, block->fine.data() + from, values * sizeof(double));
      else
        LInternalToFine(buffer, block->samples.data() + from, values);
    } else {
      if (precision == kFine)
        LFineToInternal(buffer, block->fine.data() + from, values);
      else
        std::memcpy(buffer, block->samples.data() + from, values * sizeof(int32_t));
    }
    buffer += values;
    count -= part;
    Take(part);
  }
}

void LSoundReadAhead::Read(int32_t* buffer, int count) { ReadBlocks(buffer, count); }

void LSoundReadAhead::ReadFine(double* buffer, int count) { ReadBlocks(buffer, count); }
