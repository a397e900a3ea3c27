/*
 * Plays an MP3 stream as a sound source. The constructor finds the frame offsets and sizes through
 * LMP3Frames, then opens the decoder at the first frame's rate and channel count. Reads go through
 * LReadFromUnits, which asks for frames by index. Load either decodes the next frame in order, or
 * flushes the decoder and decodes the pre-roll frames first. DecodeFrame takes each frame's bytes
 * from a 64 KiB read-ahead window. On any constructor error, frames.length is 0, so the end sample
 * is 0.
 */
#include "codecs/LMP3SoundSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files/LAtomicFile.h"
#include "sound/LBlockSoundSource.h"
#include "sound/LSampleFormats.h"

namespace {

constexpr int32_t kRange = kSoundRangeDefault;  // a decoder's overshoot stays within four times full scale

void Store(const double* in, size_t count, double* out) { std::copy_n(in, count, out); }
// Rounds each value to an integer step through LFineToSteps and clamps it to ±kRange; the double
// overload copies the values unchanged.
void Store(const double* in, size_t count, int32_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = int32_t(LFineToSteps(in[i], kFineScale, -kRange, kRange));
}

}  // namespace

LMP3SoundSource::LMP3SoundSource(int descriptor, int64_t start, int64_t bytes)
    : LSoundSourceBase(44100, 2, kRange), fileHandle(descriptor) {
  if (fileHandle < 0) {
    error = kNoFile;
    return;
  }
  if (!frames.Scan(fileHandle, start, bytes, problem)) {
    error = kBadFormat;
    // The end sample is set to 0 whatever Scan left behind.
    frames.length = 0;
    return;
  }
  sampleRate = frames.first.sampleRate;
  channels = uint8_t(frames.first.channels);
  decoder = std::make_unique<LFFMPEGAudioDecoder>(AV_CODEC_ID_MP3, sampleRate, channels);
  if (!decoder->IsOpen()) {
    problem = decoder->Problem();
    error = kUndecodable;
    frames.length = 0;
  }
}

LMP3SoundSource::~LMP3SoundSource() {
  if (fileHandle >= 0) ::close(fileHandle);
}

void LMP3SoundSource::DecodeFrame(int64_t index) {
  int64_t start = frames.starts[size_t(index)];
  size_t size = frames.sizes[size_t(index)];
  // Frames are read a window at a time rather than with a call each.
  if (start < windowStart || start + int64_t(size) > windowStart + int64_t(window.size())) {
    window.resize(kWindowBytes);
    // The window shrinks to the bytes actually read, so near the end of the file it is shorter
    // than kWindowBytes.
    window.resize(LReadFullyAt(fileHandle, window.data(), kWindowBytes, start));
    windowStart = start;
  }
  // If the file ends inside the frame, only the bytes there are passed to the decoder.
  size_t got = size_t(std::clamp<int64_t>(windowStart + int64_t(window.size()) - start, 0, int64_t(size)));
  decoded.clear();
  // Every frame stands for its samples: one the decoder refused is silence, never a shift in time.
  if (decoder->Decode(window.data() + (start - windowStart), got, channels, decoded) == 0) ++refused;
  // Pads with zeros, or cuts back, to exactly one frame of samples, so every frame takes the same
  // place in time.
  decoded.resize(size_t(frames.first.samples) * channels, 0.0);
}

void LMP3SoundSource::Load(int64_t index) {
  // loaded starts at -1, so even frame 0 takes this branch. A jump to any frame other than the
  // next also flushes the decoder and decodes again from the pre-roll start.
  if (index != loaded + 1 || loaded < 0) {
    decoder->Flush();
    // The pre-roll frames' samples are overwritten by the next decode; they only fill the
    // decoder's state.
    for (int64_t before = frames.PrerollStart(index); before < index; ++before) DecodeFrame(before);
  }
  DecodeFrame(index);
  loaded = index;
}

template <class Sample>
void LMP3SoundSource::ReadPieces(Sample* buffer, int count) {
  auto unit = [this](int64_t index) {
    // Repeated requests for the same frame reuse `decoded` without decoding again.
    if (index != loaded) Load(index);
    return decoded.data();
  };
  auto store = [](const double* from, size_t values, Sample* to) { Store(from, values, to); };
  LReadFromUnits(buffer, count, position, frames.length, channels, frames.first.samples, frames.skip, unit, store);
}

LSoundSource LMP3WaveOpenSource(int descriptor, const LWaveHeader& header, int64_t dataBytes) {
  return LSoundSource(new LMP3SoundSource(descriptor, header.dataStart, dataBytes));
}

LSoundSource LMP3FileOpenSource(const char* path) {
  // A failed open gives -1, which the constructor reports as kNoFile.
  return LSoundSource(new LMP3SoundSource(::open(path, O_RDONLY | O_CLOEXEC), 0, -1));
}
