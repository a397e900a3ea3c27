/*
 * VOX files are decoded and encoded through one codec state per stream. The source reads bytes at
 * its own file offset, splits each into two codes and carries a half-used byte between calls. The
 * sink encodes clipped samples and writes only whole bytes, carrying an odd last code into the
 * next write. Seeking replays decoding from the start of the file.
 */
#include "sound/LVox.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundBuffer.h"
#include "sound/LSoundFileIO.h"

namespace {

constexpr size_t kBufferBytes = 8192;

}  // namespace

const int32_t LVox::StepTable[49] = {16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,  45,   50,   55,   60,   66,   73,
                                     80,  88,  97,  107, 118, 130, 143, 157, 173, 190, 209, 230,  253,  279,  307,  337,
                                     371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552};
const int32_t LVox::CodeTable[16] = {16, 48, 80, 112, 144, 176, 208, 240, -16, -48, -80, -112, -144, -176, -208, -240};
const int32_t LVox::StepAdjustTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

int32_t LVox::State::Decode(uint8_t code) {
  // The previous call can leave the index anywhere from −1 to 56, so it is clamped here, before
  // use.
  stepIndex = std::clamp(stepIndex, 0, 48);
  predictor = CodeTable[code & 15] * StepTable[stepIndex] + predictor - predictor / 64;
  stepIndex += StepAdjustTable[code & 15];
  return predictor;
}

uint8_t LVox::State::Encode(int32_t sample) {
  stepIndex = std::clamp(stepIndex, 0, 48);
  predictor -= predictor / 64;
  int32_t step = StepTable[stepIndex];
  // The difference is quantized with truncation toward zero, and 132, 66 and 33 are taken off in
  // turn for bits 4, 2 and 1. Example: index 0, predictor 0, sample 1000 gives q = 62, code 1,
  // predictor 16 × 48 = 768 and index −1.
  int64_t q = (int64_t(sample) - predictor) / step;
  uint8_t code = q < 0 ? 8 : 0;
  int64_t m = q < 0 ? -q : q;
  if (m >= 132) {
    code |= 4;
    m -= 132;
  }
  if (m >= 66) {
    code |= 2;
    m -= 66;
  }
  if (m >= 33) code |= 1;
  predictor = step * CodeTable[code] + predictor;
  stepIndex += StepAdjustTable[code];
  return code;
}

LSRCVOX::LSRCVOX(int descriptor, int32_t sampleRate)
    : LSoundSourceBase(sampleRate, 1, kSoundRangeDefault), fileHandle(descriptor) {
  if (fileHandle < 0) error = kNoFile;
}

LSRCVOX::~LSRCVOX() {
  if (fileHandle >= 0) ::close(fileHandle);
}

int64_t LSRCVOX::GetEndSample() const {
  int64_t size = LSoundFileSize(fileHandle);
  // There are two samples per byte, so a 1000-byte file holds 2000 frames; a size of 0 or less
  // reads as 0.
  return size > 0 ? size * 2 : 0;
}

int64_t LSRCVOX::Decode(int32_t* out, int64_t count) {
  int64_t done = 0;
  if (hasPendingNibble && count > 0) {
    int32_t sample = state.Decode(pendingByte & 15);
    if (out) out[done] = sample;
    ++done;
    hasPendingNibble = false;
  }
  uint8_t bytes[kBufferBytes];
  while (done < count) {
    // The byte count covers the samples still wanted, rounded up: 5 samples need 3 bytes, and the
    // last low nibble is kept pending.
    size_t wanted = size_t(std::min<int64_t>((count - done + 1) / 2, int64_t(kBufferBytes)));
    size_t got = LReadFullyAt(fileHandle, bytes, wanted, nextByte);
    if (got == 0) break;  // the end of the file: nothing more is decoded
    nextByte += int64_t(got);
    for (size_t i = 0; i < got && done < count; ++i) {
      int32_t high = state.Decode(bytes[i] >> 4);
      if (out) out[done] = high;
      ++done;
      // Stopping mid-byte keeps the byte for the next call, so reads of any size join without a
      // gap.
      if (done == count) {
        pendingByte = bytes[i];
        hasPendingNibble = true;
        break;
      }
      int32_t low = state.Decode(bytes[i] & 15);
      if (out) out[done] = low;
      ++done;
    }
  }
  return done;
}

void LSRCVOX::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  int64_t first = position;
  position += frames;
  // Frames before frame 0 are zeros: at position −3, a 5-frame read gives 3 zeros and then 2
  // decoded samples.
  int64_t lead = std::clamp<int64_t>(-first, 0, frames);
  std::fill(buffer, buffer + lead, 0);
  int64_t decoded = fileHandle >= 0 ? Decode(buffer + lead, frames - lead) : 0;
  std::fill(buffer + lead + decoded, buffer + frames, 0);
}

void LSRCVOX::Seek(int64_t frame) {
  state = LVox::State();
  hasPendingNibble = false;
  nextByte = 0;
  position = frame;
  // This costs a decode of every frame before the target, with the samples dropped.
  if (frame > 0 && fileHandle >= 0) Decode(nullptr, frame);
}

LSNKVOX::LSNKVOX(const char* path, int32_t sampleRate)
    : LSoundSinkBase(sampleRate, 1), fileHandle(LSoundOpenSinkFile(path, true)) {
  if (fileHandle < 0) error = kFailed;
}

LSNKVOX::~LSNKVOX() {
  if (fileHandle >= 0) ::close(fileHandle);
}

void LSNKVOX::Write(const int32_t* buffer, int frames) {
  if (frames < 1 || error || fileHandle < 0) return;
  clipped.assign(buffer, buffer + frames);
  LSoundPeakLimit(clipped.data(), frames);
  bytes.clear();
  for (int32_t sample : clipped) {
    uint8_t code = state.Encode(sample);
    // Codes pair across calls: an odd-length write leaves its last code in pendingByte's high
    // nibble.
    if (hasPendingNibble) {
      bytes.push_back(uint8_t(pendingByte | code));
      hasPendingNibble = false;
    } else {
      pendingByte = uint8_t(code << 4);
      hasPendingNibble = true;
    }
  }
  if (!LWriteFully(fileHandle, bytes.data(), bytes.size())) {
    error = kFailed;
    return;
  }
  // Only whole bytes are counted, two samples each, so a pending code is not yet in framesWritten.
  framesWritten += int64_t(bytes.size()) * 2;
}
