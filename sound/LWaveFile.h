#pragma once
// RIFF WAVE files: opened as sources (the decoder chosen by the format tag), written as PCM and
// G.711 sinks. Chunks are an 8-byte header (identifier, little-endian size) and a body padded to
// an even size. Offsets are 64-bit; a size field that says 0xFFFFFF01 or more was never recorded
// (a file still being written, or one past 4 GiB) and the data run to the end of the file.

#include <cstdint>
#include <string>
#include <vector>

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
  std::vector<uint8_t> extension;  // the format chunk's bytes after the first 18 (codec fields)
  uint16_t validBits = 0;   // an extensible format's valid bits per sample (0: not stated)
  bool sixtyFourBit = false;  // an RF64 or BW64 file: sizes from its "ds64" chunk
  int64_t factFrames = -1;   // the "fact" chunk's frame count, -1 without one
  int64_t dataStart = 0;
  uint32_t dataSize = 0;    // as recorded in the data chunk's header
  int64_t dataBytes = -1;   // what it stands for (the ds64 size in RF64); -1: never recorded
};

// A decoder that lives outside this library (a codec bound at run time) for one format tag: takes
// the descriptor (positioned at the data) over in every case; dataBytes -1 runs to the end of the
// file.
using LWaveDecoder = LSoundSource (*)(int descriptor, const LWaveHeader& header, int64_t dataBytes);
// A sink for a format tag that lives outside this library.
using LWaveSinkMaker = LSoundSink (*)(const char* path, const LWaveFileFormat& format);

namespace LWaveFile {
constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagMSADPCM = 2;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagALaw = 6;
constexpr uint16_t kTagULaw = 7;
constexpr uint16_t kTagIMA = 17;
constexpr uint16_t kTagGSM = 49;
constexpr uint16_t kTagMP3 = 85;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr uint32_t kUnrecordedSize = 0xFFFFFF01;
constexpr uint64_t kPlainLimit = 0xFFFFFFFFu;  // the largest RIFF size a plain WAVE file holds

// Walks the header of an open file up to the format chunk, and with findData on to the data
// chunk. 0, or the source error kBadFormat (not a readable WAVE file).
int ReadHeader(int descriptor, LWaveHeader& header, bool findData);
// The data bytes a declared size stands for: -1 (to the end of the file) when it was never
// recorded, otherwise no more than the file holds after dataStart.
int64_t DataBytes(int64_t declaredBytes, int64_t dataStart, int64_t fileSize);
// The header of a file in `format` (its format fields, codec fields and sixtyFourBit: RF64), with
// a "fact" chunk when asked, for dataBytes bytes of `frames` frames; with isFinal false (or sizes
// a plain file cannot hold) provisional sizes that make readers take the data to the end of the
// file.
std::vector<uint8_t> HeaderBytes(const LWaveHeader& format, bool fact, uint64_t dataBytes, uint64_t frames,
                                 bool isFinal);

// Decoders and sinks of other libraries, by format tag (the codec libraries register theirs).
void RegisterDecoder(uint16_t tag, LWaveDecoder decoder);
void RegisterSink(uint16_t tag, LWaveSinkMaker maker);

// Never null: failures give a silent source whose error says why (LSoundSourceBase::Error).
LSoundSource OpenSource(const char* path);
// The same source; the file is removed when the source goes.
LSoundSource OpenSourceDeletingFileWhenClosed(const char* path);
// Whether the file opens as a PCM source (8 or 16 bits).
bool TestPCM(const char* path);

// bitsPerSample 1–8 writes 8-bit unsigned samples, 9–16 16-bit, 17–24 24-bit and 25–32 32-bit
// ones; others give an error sink. resumeFrames > 0 keeps that many whole frames of an existing
// file and writes on after them. sixtyFourBit writes RF64.
LSoundSink OpenSinkPCM(const char* path, int32_t sampleRate, uint8_t channels, int bitsPerSample,
                       int64_t resumeFrames, bool sixtyFourBit = false);
// 32-bit IEEE float samples (tag 3, with a "fact" chunk).
LSoundSink OpenSinkFloat(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
                         bool sixtyFourBit = false);
// tag 6: A-law, 7: µ-law; others give an error sink.
LSoundSink OpenSinkG711(const char* path, int32_t sampleRate, uint8_t channels, int tag, int64_t resumeFrames,
                        bool sixtyFourBit = false);
// PCM, float and G.711 formats, and the registered ones (GSM 6.10); others give an error sink.
LSoundSink OpenSink(const char* path, const LWaveFileFormat& format, bool sixtyFourBit = false);
// The bytes of the header a sink of the format writes, for sizing outputs before writing.
uint64_t HeaderSize(const LWaveFileFormat& format, bool sixtyFourBit);
}  // namespace LWaveFile

// A WAVE file's own PCM samples.
template <class F>
using LSRCPCMFile = LRawFileDataSoundSource<F>;

// Header callbacks of the WAVE sinks: the format's tag with the sample size the sink stores,
// provisional sizes at open (so a file cut short by a crash still reads to its end), the real ones
// when the sink goes; past 4 GiB a plain file keeps the provisional ones, RF64 holds them.
template <uint16_t Tag, bool SixtyFourBit>
uint64_t WriteHeaderWave(LRawFileDataSoundSinkBase* sink, bool isFinal);
// The 46-byte PCM header.
inline uint64_t WriteHeaderPCMWave(LRawFileDataSoundSinkBase* sink, bool isFinal) {
  return WriteHeaderWave<LWaveFile::kTagPCM, false>(sink, isFinal);
}

template <class F>
class LSNKPCMFile : public LRawFileDataSoundSink<F> {
 public:
  LSNKPCMFile(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
              LRawHeaderCallback header = WriteHeaderPCMWave)
      : LRawFileDataSoundSink<F>(path, sampleRate, channels, resumeFrames, header) {}
};

// Forwards to a source and removes its file when it goes.
class LWavSourceDeleteWhenClosed : public LSoundProcessBase {
 public:
  LWavSourceDeleteWhenClosed(const LSoundSource& wrapped, std::string path);
  ~LWavSourceDeleteWhenClosed() override;
  void Read(int32_t* buffer, int frames) override { source->Read(buffer, frames); }
  void ReadFine(double* buffer, int frames) override { source->ReadFine(buffer, frames); }

 private:
  std::string path;
};
