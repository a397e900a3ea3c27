#include "sound/LBlockSoundSource.h"

#include <unistd.h>

#include <algorithm>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundFileIO.h"

LBlockSoundSource::LBlockSoundSource(int descriptor, int32_t sampleRate, uint8_t channels, int32_t range,
                                     int64_t dataBytes, uint32_t blockAlign, uint32_t framesPerBlock)
    : LSoundSourceBase(sampleRate, channels, range),
      blockAlign(std::max<uint32_t>(blockAlign, 1)),
      framesPerBlock(framesPerBlock),
      fileHandle(descriptor),
      decoded(size_t(framesPerBlock) * this->channels) {
  if (fileHandle < 0) {
    error = kNoFile;
    return;
  }
  off_t offset = ::lseek(fileHandle, 0, SEEK_CUR);
  dataStart = offset > 0 ? int64_t(offset) : 0;
  // A size that was never recorded runs to the end of the file; a recorded one cannot promise more
  // than the file holds.
  int64_t present = std::max<int64_t>(LSoundFileSize(fileHandle) - dataStart, 0);
  this->dataBytes = dataBytes < 0 ? present : std::min<int64_t>(dataBytes, present);
}

LBlockSoundSource::~LBlockSoundSource() {
  if (fileHandle >= 0) ::close(fileHandle);
}

void LBlockSoundSource::CountFrames() {
  length = dataBytes / blockAlign * framesPerBlock + std::clamp<int64_t>(FramesIn(dataBytes % blockAlign), 0, framesPerBlock);
}

const uint8_t* LBlockSoundSource::BlockBytes(int64_t index, size_t& present) {
  // Blocks are read a window at a time: small ones (GSM's 65 bytes) would cost a call each.
  if (index < windowFirst || index >= windowFirst + windowBlocks) {
    size_t count = std::max<size_t>(1, kWindowBytes / blockAlign);
    window.resize(count * blockAlign);
    int64_t left = std::clamp<int64_t>(dataBytes - index * blockAlign, 0, int64_t(window.size()));
    size_t got = LReadFullyAt(fileHandle, window.data(), size_t(left), dataStart + index * blockAlign);
    // Bytes the file did not supply decode as zeros rather than as those of other blocks.
    std::fill(window.begin() + long(got), window.end(), 0);
    windowFirst = index;
    windowBlocks = int64_t(count);
    windowBytes = got;
  }
  size_t offset = size_t(index - windowFirst) * blockAlign;
  present = std::min<size_t>(blockAlign, windowBytes > offset ? windowBytes - offset : 0);
  return window.data() + offset;
}

void LBlockSoundSource::LoadBlock(int64_t index) {
  int64_t first = index;
  if (index != loadedBlock + 1 || loadedBlock < 0) {
    Restart();
    first = std::max<int64_t>(index - prerollBlocks, 0);
  }
  for (int64_t at = first; at <= index; ++at) {
    size_t present;
    const uint8_t* bytes = BlockBytes(at, present);
    DecodeBlock(bytes, present, decoded.data());
  }
  loadedBlock = index;
}

void LBlockSoundSource::Read(int32_t* buffer, int frames) {
  LReadFromUnits(
      buffer, frames, position, length, channels, framesPerBlock, 0,
      [this](int64_t index) {
        if (index != loadedBlock) LoadBlock(index);
        return decoded.data();
      },
      [](const int32_t* from, size_t count, int32_t* to) { std::copy_n(from, count, to); });
}
