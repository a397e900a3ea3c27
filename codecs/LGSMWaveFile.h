#pragma once
// GSM 06.10 in WAVE files (format tag 49, the WAV49 framing of Microsoft's codec): mono, blocks of
// 65 bytes holding two frames of 160 samples, a "fact" chunk with the frame count. The codec is
// libgsm, bound at run time (codecs/LGSMDLL.h).

#include <cstdint>
#include <vector>

#include "codecs/LGSMDLL.h"
#include "sound/LBlockSoundSource.h"
#include "sound/LWaveFile.h"

class LWaveFileFormat;

constexpr uint32_t kGSMBlockBytes = 65;
constexpr uint32_t kGSMBlockFrames = 320;

// Decodes block by block; the codec's state runs on from block to block, so a seek restarts it
// kPrerollBlocks blocks before the one sought and decodes up to it.
class LGSMSoundSource : public LBlockSoundSource {
 public:
  static constexpr uint32_t kPrerollBlocks = 16;
  // Takes the descriptor over; the data begin at its offset (dataBytes -1: to the end of the file).
  // factFrames ≥ 0 holds the length to the count the file states.
  LGSMSoundSource(int descriptor, int32_t sampleRate, int64_t dataBytes, int64_t factFrames);
  ~LGSMSoundSource() override;

 protected:
  // A block cut short holds no whole pair of frames.
  int64_t FramesIn(int64_t) const override { return 0; }
  void DecodeBlock(const uint8_t* bytes, size_t present, int32_t* out) override;
  void Restart() override;

 private:
  const LGSMDLLInterface& codec;
  gsm state = nullptr;
};

// Writes a GSM 06.10 WAVE file: 60 header bytes with provisional sizes at open and the real ones
// (and the frame count in the "fact" chunk) when it goes; a last block that is not full is
// completed with silence. Mono only.
class LSNKGSMWave : public LSoundSinkBase {
 public:
  LSNKGSMWave(const char* path, int32_t sampleRate);
  ~LSNKGSMWave() override;
  void Write(const int32_t* buffer, int frames) override;

 private:
  void EncodeBlock();
  bool WriteHeader(bool isFinal);

  const LGSMDLLInterface& codec;
  gsm state = nullptr;
  int fileHandle = -1;
  int16_t samples[kGSMBlockFrames] = {};
  uint32_t pending = 0;  // samples waiting for a full block
  uint64_t blocks = 0;
  std::vector<uint8_t> coded;  // blocks encoded and not written yet
};

// The WAVE decoder and sink for tag 49 (LWaveFile::RegisterDecoder / RegisterSink).
LSoundSource LGSMWaveOpenSource(int descriptor, const LWaveHeader& header, int64_t dataBytes);
LSoundSink LGSMWaveOpenSink(const char* path, const LWaveFileFormat& format);
