/*
 * Connects WAVE tag 49 to libgsm in both directions. The source passes each 65-byte block to two
 * gsm_decode calls on a state that Restart renews, and scales the 16-bit output to the block
 * source's range. The sink limits and narrows incoming samples, encodes every 320 of them into one
 * block and gathers blocks in memory. It writes the header twice: provisional at open, final when
 * destroyed. Both open functions refuse anything but mono.
 */
#include "codecs/LGSMWaveFile.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/LByteOrder.h"
#include "platform/files/LAtomicFile.h"
#include "sound/LSampleFormats.h"
#include "sound/LSoundBuffer.h"
#include "sound/LSoundFileIO.h"
#include "sound/LWaveFormat.h"

namespace {

constexpr int32_t kRange = 524272;  // 32767 × 16
constexpr size_t kWriteBlocks = 128;  // blocks gathered before a write

LWaveHeader GSMFormat(int32_t sampleRate) {
  LWaveHeader fields;
  fields.formatTag = LWaveFile::kTagGSM;
  fields.channels = 1;
  fields.sampleRate = uint32_t(sampleRate);
  // Bytes per second follow from whole blocks: at 8000 Hz, 8000 × 65 / 320 = 1625.
  fields.avgBytesPerSec = uint32_t(uint64_t(fields.sampleRate) * kGSMBlockBytes / kGSMBlockFrames);
  fields.blockAlign = kGSMBlockBytes;
  fields.bitsPerSample = 0;
  // The extension carries the frames per block little-endian: 320 gives {0x40, 0x01}.
  fields.extension = {uint8_t(kGSMBlockFrames & 0xFF), uint8_t(kGSMBlockFrames >> 8)};
  return fields;
}

}  // namespace

LGSMSoundSource::LGSMSoundSource(int descriptor, int32_t sampleRate, int64_t dataBytes, int64_t factFrames)
    : LBlockSoundSource(descriptor, sampleRate, 1, kRange, dataBytes, kGSMBlockBytes, kGSMBlockFrames),
      codec(LGSMDLLInterface::Get()) {
  prerollBlocks = kPrerollBlocks;
  // Without libgsm the source still counts frames from the data size, but it reports itself
  // undecodable.
  if (!codec.IsLoaded()) error = kUndecodable;
  CountFrames();
  // A fact count of 0 or less leaves the length as counted from whole blocks.
  if (factFrames > 0) LimitLength(factFrames);
}

LGSMSoundSource::~LGSMSoundSource() {
  if (state) codec.gsm_destroy(state);
}

void LGSMSoundSource::Restart() {
  if (state) codec.gsm_destroy(state);
  state = codec.CreateWav49();
}

void LGSMSoundSource::DecodeBlock(const uint8_t* bytes, size_t, int32_t* out) {
  // Zeroed so that a block met without a state comes out as silence.
  gsm_signal decoded[kGSMBlockFrames] = {};
  gsm_byte block[kGSMBlockBytes];
  std::memcpy(block, bytes, kGSMBlockBytes);
  // The first frame takes 32½ bytes, the second the rest; a frame the codec refuses is silence.
  if (state && (codec.gsm_decode(state, block, decoded) < 0 || codec.gsm_decode(state, block + 33, decoded + 160) < 0))
    std::fill(std::begin(decoded), std::end(decoded), 0);
  // Multiplying by 16 maps the codec's 16-bit samples onto kRange: 32767 × 16 = 524272.
  for (uint32_t i = 0; i < kGSMBlockFrames; ++i) out[i] = decoded[i] * 16;
}

LSNKGSMWave::LSNKGSMWave(const char* path, int32_t sampleRate)
    : LSoundSinkBase(sampleRate, 1), codec(LGSMDLLInterface::Get()) {
  state = codec.CreateWav49();
  fileHandle = state ? LSoundOpenSinkFile(path, true) : -1;
  if (fileHandle < 0 || !WriteHeader(false)) error = kFailed;
}

LSNKGSMWave::~LSNKGSMWave() {
  if (fileHandle >= 0) {
    // Pads the last partial block with silence without raising framesWritten, so the fact chunk
    // keeps the true count: 500 frames write 2 blocks (130 bytes) and a fact count of 500.
    if (pending > 0 && !error) {
      std::fill(samples + pending, samples + kGSMBlockFrames, 0);
      EncodeBlock();
    }
    if (!coded.empty() && !error && !LWriteFully(fileHandle, coded.data(), coded.size())) error = kFailed;
    // The final header replaces the provisional one only when nothing failed and the seek reached
    // offset 0.
    if (!error && ::lseek(fileHandle, 0, SEEK_SET) == 0) WriteHeader(true);
    ::close(fileHandle);
  }
  if (state) codec.gsm_destroy(state);
}

bool LSNKGSMWave::WriteHeader(bool isFinal) {
  std::vector<uint8_t> bytes = LWaveFile::HeaderBytes(GSMFormat(sampleRate), true, blocks * kGSMBlockBytes,
                                                      uint64_t(framesWritten), isFinal);
  return LWriteFully(fileHandle, bytes.data(), bytes.size());
}

void LSNKGSMWave::EncodeBlock() {
  size_t at = coded.size();
  coded.resize(at + kGSMBlockBytes);
  // The first frame gives 32 bytes and half of the 33rd, the second the rest.
  codec.gsm_encode(state, samples, &coded[at]);
  codec.gsm_encode(state, samples + 160, &coded[at + 32]);
  ++blocks;
  pending = 0;
}

void LSNKGSMWave::Write(const int32_t* buffer, int frames) {
  if (frames < 1 || error || fileHandle < 0) return;
  for (int i = 0; i < frames; ++i) {
    int32_t value = buffer[i];
    LSoundPeakLimit(&value, 1);
    samples[pending++] = LSF16::Set(value);
    if (pending == kGSMBlockFrames) EncodeBlock();
  }
  framesWritten += frames;
  // Blocks are written in batches of 128 (8320 bytes); whatever is left is written by the
  // destructor.
  if (coded.size() >= kWriteBlocks * kGSMBlockBytes) {
    if (!LWriteFully(fileHandle, coded.data(), coded.size())) error = kFailed;
    coded.clear();
  }
}

LSoundSource LGSMWaveOpenSource(int descriptor, const LWaveHeader& header, int64_t dataBytes) {
  auto refuse = [descriptor](uint16_t error) {
    ::close(descriptor);
    return LSoundSource(new LSoundSourceError(11025, 1, error));
  };
  // Checked before the library, so a wrong layout reports kBadFormat even where libgsm is missing.
  if (header.channels != 1 || header.blockAlign != kGSMBlockBytes) return refuse(LSoundSourceBase::kBadFormat);
  if (!LGSMDLLInterface::Get().IsLoaded()) return refuse(LSoundSourceBase::kUndecodable);
  return LSoundSource(new LGSMSoundSource(descriptor, int32_t(header.sampleRate), dataBytes, header.factFrames));
}

LSoundSink LGSMWaveOpenSink(const char* path, const LWaveFileFormat& format) {
  if (format.channels != 1) return LSoundSink(new LSoundSinkError(int32_t(format.sampleRate), format.channels));
  return LSoundSink(new LSNKGSMWave(path, int32_t(format.sampleRate)));
}
