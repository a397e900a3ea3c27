#include "sound/LIMAADPCM.h"

#include <unistd.h>

#include <algorithm>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundFileIO.h"

namespace {

// The difference each step index and code magnitude add, built as the decoder defines it: step >> 3,
// plus step, step >> 1 and step >> 2 for code bits 2, 1 and 0 (each shift truncating on its own).
struct DiffTable {
  int32_t diff[89][8];
  constexpr DiffTable() : diff() {
    for (int index = 0; index < 89; ++index) {
      int32_t step = LIMAStepTable[index];
      for (int code = 0; code < 8; ++code)
        diff[index][code] = (step >> 3) + (code & 4 ? step : 0) + (code & 2 ? step >> 1 : 0) + (code & 1 ? step >> 2 : 0);
    }
  }
};
constexpr DiffTable kDiffs;

}  // namespace

int32_t LIMAADPCM::DecodeSample(uint8_t code) {
  int32_t diff = kDiffs.diff[stepIndex][code & 7];
  predictor = std::clamp(code & 8 ? predictor - diff : predictor + diff, -32768, 32767);
  stepIndex = std::clamp(stepIndex + LIMAIndexTab4[code & 15], 0, 88);
  return predictor * 16;
}

LIMASoundSource::LIMASoundSource(int descriptor, int32_t sampleRate, uint32_t dataSize, uint32_t blockAlign)
    : LSoundSourceBase(sampleRate, 1, kRange),
      fileHandle(descriptor),
      blockAlign(std::clamp<uint32_t>(blockAlign, 4, kMaxBlockAlign)) {
  samplesPerBlock = 2 * this->blockAlign - 7;
  sampleInBlock = samplesPerBlock;
  block.resize(this->blockAlign);
  if (fileHandle < 0) {
    error = kNoFile;
    return;
  }
  off_t offset = ::lseek(fileHandle, 0, SEEK_CUR);
  dataStart = offset > 0 ? int64_t(offset) : 0;
  // A size that was never recorded runs to the end of the file; a recorded one cannot promise more
  // than the file holds.
  int64_t present = std::max<int64_t>(LSoundFileSize(fileHandle) - dataStart, 0);
  int64_t size = dataSize == 0xFFFFFFFFu ? present : std::min<int64_t>(dataSize, present);
  int64_t rest = size % this->blockAlign;
  length = size / this->blockAlign * samplesPerBlock + (rest >= 4 ? 2 * rest - 7 : 0);
}

LIMASoundSource::~LIMASoundSource() {
  if (fileHandle >= 0) ::close(fileHandle);
}

void LIMASoundSource::LoadBlock(int64_t index) {
  blockBytes = uint32_t(LReadFullyAt(fileHandle, block.data(), blockAlign, dataStart + index * blockAlign));
  // Bytes the file did not supply decode as zeros rather than as the previous block's.
  std::fill(block.begin() + blockBytes, block.end(), 0);
  state.predictor = int16_t(block[0] | block[1] << 8);
  state.stepIndex = std::min<int32_t>(block[2], 88);
  sampleInBlock = 0;
}

void LIMASoundSource::Decode(int32_t* out, int64_t count) {
  while (count > 0) {
    if (sampleInBlock >= samplesPerBlock) LoadBlock(decodedUpTo / samplesPerBlock);
    uint32_t first = sampleInBlock;
    uint32_t end = first + uint32_t(std::min<int64_t>(count, samplesPerBlock - first));
    uint32_t k = first;
    // Sample 0 of a block is its header's predictor; sample k ≥ 1 is code k - 1, in byte
    // 4 + (k - 1) / 2, the low nibble for odd k and the high one for even k.
    if (k == 0) {
      *out++ = state.predictor * 16;
      ++k;
    }
    if (k < end && k % 2 == 0) {
      *out++ = state.DecodeSample(block[4 + (k - 1) / 2] >> 4);
      ++k;
    }
    for (; k + 1 < end; k += 2) {
      uint8_t byte = block[4 + (k - 1) / 2];
      *out++ = state.DecodeSample(byte & 15);
      *out++ = state.DecodeSample(byte >> 4);
    }
    if (k < end) {
      *out++ = state.DecodeSample(block[4 + (k - 1) / 2] & 15);
      ++k;
    }
    sampleInBlock = k;
    count -= end - first;
    decodedUpTo += end - first;
  }
}

void LIMASoundSource::MoveDecoderTo(int64_t sample) {
  // Within the current block and ahead of the decoder, decoding goes on; otherwise it starts
  // again at the block that holds the sample.
  if (sample < decodedUpTo || sample / samplesPerBlock != decodedUpTo / samplesPerBlock) {
    decodedUpTo = sample / samplesPerBlock * samplesPerBlock;
    sampleInBlock = samplesPerBlock;
  }
  int32_t discarded[1024];
  while (decodedUpTo < sample) Decode(discarded, std::min<int64_t>(1024, sample - decodedUpTo));
}

void LIMASoundSource::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  int64_t first = position;
  position += frames;
  int64_t lead = std::clamp<int64_t>(-first, 0, frames);
  int64_t start = std::max<int64_t>(first, 0);
  int64_t wanted = std::clamp<int64_t>(length - start, 0, frames - lead);
  std::fill(buffer, buffer + lead, 0);
  if (wanted > 0) {
    if (start != decodedUpTo) MoveDecoderTo(start);
    Decode(buffer + lead, wanted);
  }
  std::fill(buffer + lead + wanted, buffer + frames, 0);
}

LSoundSource LIMAWaveOpenSource(int descriptor, uint32_t dataSize, int32_t sampleRate, uint8_t channels,
                                uint32_t blockAlign) {
  if (channels != 1) {
    if (descriptor >= 0) ::close(descriptor);
    return LSoundSource(new LSoundSourceError(11025, 1, LSoundSourceBase::kUndecodable));
  }
  return LSoundSource(new LIMASoundSource(descriptor, sampleRate, dataSize, blockAlign));
}
