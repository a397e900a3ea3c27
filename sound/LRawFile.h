#pragma once
// Raw sound files: sample data without a header, described from outside by LRawSettings (rate,
// channels, one of nine formats), read by sources and written by sinks. Eight formats are plain
// samples (LRawFileDataSoundSource/Sink<F>); the ninth is VOX ADPCM (sound/LVox.h). The sink carries
// a header callback so that the same classes write files with a header (the G.711 WAVE sinks).

#include <cstdint>
#include <memory>
#include <vector>

#include "sound/LSampleFormats.h"
#include "sound/LSoundSource.h"

struct LRawSettings {
  int32_t sampleRate = 8000;
  uint8_t channels = 1;
  int32_t format = 3;
};

namespace LRawFile {
enum Format : int32_t {
  kVOX = 0,
  kULaw = 1,
  kALaw = 2,
  kS16LE = 3,
  kU8 = 4,
  kS8 = 5,
  kS16BE = 6,
  kF32 = 7,
  kF32BE = 8,
};
constexpr int32_t kFormatCount = 9;

// A format 0..8 for a name ("s16le", "s16be", "u8", "s8", "f32le", "f32be", "ulaw", "alaw", "vox");
// -1 for any other.
int32_t FormatFromName(const char* name);
const char* FormatName(int32_t format);

// Unknown formats give a silent source with error kClosed, and a sink with error kFailed.
LSoundSource OpenSource(const char* path, const LRawSettings& settings);
// A plain-sample source (not VOX) over an open descriptor positioned at the data, taken over in
// every case; dataSize < 0 runs to the end of the file, however long it grows.
LSoundSource OpenDataSource(int descriptor, const LRawSettings& settings, int64_t dataSize);
LSoundSink OpenSink(const char* path, const LRawSettings& settings);
LSoundSource OpenSourceADPCM(const char* path, int32_t sampleRate, uint8_t channels);
LSoundSink OpenSinkADPCM(const char* path, int32_t sampleRate, uint8_t channels);
}  // namespace LRawFile

constexpr int kRawBufferFrames = 8192;

class LRawFileDataSoundSourceBase : public LSoundSourceBase {
 public:
  // Takes the descriptor over (-1: no file, error kNoFile); the data begin at its current
  // offset. dataSize < 0: not known, taken from the file size when asked.
  LRawFileDataSoundSourceBase(int descriptor, int32_t sampleRate, uint8_t channels, int32_t range,
                              uint32_t bytesPerSample, int64_t dataSize);
  ~LRawFileDataSoundSourceBase() override;

  // Reads the file in pieces of kRawBufferFrames. Frames before the start and after the end, and
  // whatever a short read did not supply, are silence.
  void Read(int32_t* buffer, int frames) override { ReadPieces(buffer, frames); }
  void ReadFine(double* buffer, int frames) override { ReadPieces(buffer, frames); }
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override;
  int64_t GetSilentFrom() const override { return GetEndSample(); }
  void Seek(int64_t frame) override { position = frame; }
  // The low bits of every stored little-endian integer that carry no sound (a WAVE file's valid
  // bits below its container) are read as zeros.
  void ClearLowBits(uint32_t bits) { clearedLowBits = bits; }

 protected:
  // Converts count stored values from the raw buffer into out.
  virtual void Convert(int32_t* out, size_t count) = 0;
  virtual void Convert(double* out, size_t count) = 0;
  virtual unsigned char* RawBuffer() = 0;

  int fileHandle;
  int64_t dataStart = 0;
  uint32_t bytesPerSample;
  uint32_t frameBytes;
  int64_t position = 0;
  int64_t length;  // frames; -1 = from the file size
  uint32_t clearedLowBits = 0;

 private:
  template <class Sample>
  void ReadPieces(Sample* buffer, int frames);
};

template <class F>
class LRawFileDataSoundSource : public LRawFileDataSoundSourceBase {
 public:
  LRawFileDataSoundSource(int descriptor, int32_t sampleRate, uint8_t channels, int32_t range, int64_t dataSize)
      : LRawFileDataSoundSourceBase(descriptor, sampleRate, channels, range, LSampleBytes<F>(), dataSize),
        buffer(new typename F::Stored[size_t(kRawBufferFrames) * this->channels]) {}

 protected:
  void Convert(int32_t* out, size_t count) override { ConvertSamplesIn<F>(out, buffer.get(), count); }
  void Convert(double* out, size_t count) override { ConvertSamplesInFine<F>(out, buffer.get(), count); }
  unsigned char* RawBuffer() override { return reinterpret_cast<unsigned char*>(buffer.get()); }

 private:
  std::unique_ptr<typename F::Stored[]> buffer;
};

class LRawFileDataSoundSinkBase;
// Writes the header at the file's current position and returns its size in bytes.
using LRawHeaderCallback = uint64_t (*)(LRawFileDataSoundSinkBase* sink, bool isFinal);
uint64_t WriteHeaderRAW(LRawFileDataSoundSinkBase* sink, bool isFinal);

class LRawFileDataSoundSinkBase : public LSoundSinkBase {
 public:
  // resumeFrames > 0 keeps the frames of an existing file (as many whole ones as it holds, at most
  // resumeFrames) and writes on after them; otherwise the file starts empty.
  LRawFileDataSoundSinkBase(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
                            uint32_t bytesPerSample, LRawHeaderCallback headerCallback);
  // Writes the final header and closes the file.
  ~LRawFileDataSoundSinkBase() override;

  // Clips to the nominal range, converts and writes in pieces of kRawBufferFrames; a failed or
  // short write sets the sticky error, and framesWritten counts only frames that reached the file.
  void Write(const int32_t* buffer, int frames) override { WritePieces(buffer, frames); }
  // Fine samples keep the precision of the stored format (clipped to it).
  void WriteFine(const double* buffer, int frames) override { WritePieces(buffer, frames); }
  // Back to an earlier frame, cutting off what followed; later frames are ignored.
  void Seek(int64_t frame) override;

  int FileHandle() const { return fileHandle; }
  uint32_t FrameBytes() const { return frameBytes; }

 protected:
  // Converts count clipped internal values, or fine values, into the raw buffer.
  virtual void Convert(const int32_t* in, size_t count) = 0;
  virtual void Convert(const double* in, size_t count) = 0;
  virtual const unsigned char* RawBuffer() const = 0;

  uint32_t frameBytes;
  int fileHandle = -1;
  LRawHeaderCallback headerCallback;
  uint64_t headerSize = 0;
  std::vector<int32_t> clipped;  // one piece, clipped before converting; kept between writes

 private:
  template <class Sample>
  void WritePieces(const Sample* buffer, int frames);
};

template <class F>
class LRawFileDataSoundSink : public LRawFileDataSoundSinkBase {
 public:
  LRawFileDataSoundSink(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
                        LRawHeaderCallback headerCallback)
      : LRawFileDataSoundSinkBase(path, sampleRate, channels, resumeFrames, LSampleBytes<F>(), headerCallback),
        buffer(new typename F::Stored[size_t(kRawBufferFrames) * this->channels]) {}

 protected:
  void Convert(const int32_t* in, size_t count) override { ConvertSamplesOut<F>(buffer.get(), in, count); }
  void Convert(const double* in, size_t count) override {
    if constexpr (kLHasFine<F>) {
      ConvertSamplesOutFine<F>(buffer.get(), in, count);
    } else {
      clipped.resize(count);
      for (size_t i = 0; i < count; ++i) clipped[i] = int32_t(LFineToSteps(in[i], kFineScale, kSoundFullScaleNegative, kSoundFullScale));
      ConvertSamplesOut<F>(buffer.get(), clipped.data(), count);
    }
  }
  const unsigned char* RawBuffer() const override { return reinterpret_cast<const unsigned char*>(buffer.get()); }

 private:
  std::unique_ptr<typename F::Stored[]> buffer;
};
