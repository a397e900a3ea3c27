#pragma once
// RIFF WAVE files: opened as sources (the decoder chosen by the format tag), written as PCM and
// G.711 sinks. Chunks are an 8-byte header (identifier, little-endian size) and a body padded to
// an even size. Offsets are 64-bit; a size field that says 0xFFFFFF01 or more was never recorded
// (a file still being written, or one past 4 GiB) and the data run to the end of the file.

#include <cstdint>
#include <string>

#include "sound/LRawFile.h"
#include "sound/LSoundSource.h"

class LWaveFileFormat;

// What a WAVE file's header walk found.
struct LWaveHeader {
  uint16_t formatTag = 0;  // after an extensible format's sub-format has been mapped
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t cbSize = 0;
  uint32_t channelMask = 0;  // an extensible format's speaker positions (0 when it has none)
  uint8_t record[18] = {};  // the format chunk's first 18 bytes as stored (zeros past its end)
  int64_t dataStart = 0;
  uint32_t dataSize = 0;    // as recorded
};

namespace LWaveFile {
constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagALaw = 6;
constexpr uint16_t kTagULaw = 7;
constexpr uint16_t kTagIMA = 17;
constexpr uint16_t kTagGSM = 49;
constexpr uint16_t kTagMP3 = 85;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr uint32_t kUnrecordedSize = 0xFFFFFF01;

// Walks the header of an open file up to the format chunk, and with findData on to the data
// chunk. 0, or the source error kBadFormat (not a readable WAVE file).
int ReadHeader(int descriptor, LWaveHeader& header, bool findData);
// The data bytes a recorded size stands for: -1 (to the end of the file) when it was never
// recorded, otherwise no more than the file holds after dataStart.
int64_t DataBytes(uint32_t recordedSize, int64_t dataStart, int64_t fileSize);

// Never null: failures give a silent source whose error says why (LSoundSourceBase::Error).
LSoundSource OpenSource(const char* path);
// The same source; the file is removed when the source goes.
LSoundSource OpenSourceDeletingFileWhenClosed(const char* path);
// Whether the file opens as a PCM source (8 or 16 bits).
bool TestPCM(const char* path);

// bitsPerSample 1–8 writes 8-bit unsigned samples, 9–16 16-bit ones; others give an error sink.
// resumeFrames > 0 keeps that many whole frames of an existing file and writes on after them.
LSoundSink OpenSinkPCM(const char* path, int32_t sampleRate, uint8_t channels, int bitsPerSample,
                       int64_t resumeFrames);
// tag 6: A-law, 7: µ-law; others give an error sink.
LSoundSink OpenSinkG711(const char* path, int32_t sampleRate, uint8_t channels, int tag, int64_t resumeFrames);
// PCM and G.711 formats; others (GSM 6.10 among them) give an error sink.
LSoundSink OpenSink(const char* path, const LWaveFileFormat& format);
}  // namespace LWaveFile

// A WAVE file's own PCM samples.
template <class F>
using LSRCPCMFile = LRawFileDataSoundSource<F>;

// Writes the 46-byte PCM header: provisional sizes at open (0xFFFFFFFF and 0xFFFFFFD9, so a file
// cut short by a crash still reads to its end), the real ones when the sink goes, except past
// 4 GiB where the provisional ones stay.
uint64_t WriteHeaderPCMWave(LRawFileDataSoundSinkBase* sink, bool isFinal);
// The 58-byte G.711 header with its "fact" chunk, provisional in the same way.
template <uint16_t Tag>
uint64_t WriteHeaderG711Wave(LRawFileDataSoundSinkBase* sink, bool isFinal);

template <class F>
class LSNKPCMFile : public LRawFileDataSoundSink<F> {
 public:
  LSNKPCMFile(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames)
      : LRawFileDataSoundSink<F>(path, sampleRate, channels, resumeFrames, WriteHeaderPCMWave) {}
};

// Forwards to a source and removes its file when it goes.
class LWavSourceDeleteWhenClosed : public LSoundProcessBase {
 public:
  LWavSourceDeleteWhenClosed(const LSoundSource& wrapped, std::string path);
  ~LWavSourceDeleteWhenClosed() override;
  void Read(int32_t* buffer, int frames) override { source->Read(buffer, frames); }

 private:
  std::string path;
};
