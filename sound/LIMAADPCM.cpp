#include "sound/LIMAADPCM.h"

#include <unistd.h>

#include <algorithm>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundFileIO.h"

const uint16_t LIMAStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int8_t LIMAIndexTab4[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

int32_t LIMAADPCM::DecodeSample(uint8_t code) {
  int32_t step = LIMAStepTable[stepIndex];
  int32_t diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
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
