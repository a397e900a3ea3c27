#pragma once
// The preferred WAVE output format, kept in a small record file, and the names of WAVE codecs.
//
// "WavCodec.wff" holds one 1028-byte record, little-endian, in the natural layout of its fields:
//   0 format tag (16)   2 channels (8)   3 zero   4 sample rate (32)   8 average bytes/s (32)
//   12 block alignment (16)   14 bits per sample (16)   16 zero (16)   18 … 1027 zeros.

#include <cstdint>
#include <string>

class LWaveFileFormat {
 public:
  static constexpr size_t kRecordSize = 1028;
  static constexpr size_t kUsedSize = 18;

  LWaveFileFormat() = default;
  // "PCM8", "ALAW", "ULAW" and "MULAW" (any case) give 8-bit formats, "PCM24" and "PCM32" PCM of
  // those bits, "FLOAT" 32-bit floats, "GSM" GSM 06.10; any other name 16-bit PCM.
  LWaveFileFormat(int32_t sampleRate, uint8_t channels, const char* name);

  // $XDG_DATA_HOME/videohelper/WavCodec.wff; false when there is no data folder.
  static bool GetWavCodecFilePath(std::string& out);
  // Takes the record over when the path ends in ".wff", the file holds at least the used part of
  // a record and that part is valid; false otherwise (this format unchanged).
  bool LoadFromWavCodecFile(const std::string& path);
  // Replaces the file with this record as a whole, under the file's lock; false when that failed.
  bool SaveToWavCodecFile(const std::string& path) const;
  bool IsValid() const { return formatTag != 0 && sampleRate >= 1 && channels != 0; }
  // "PCM16", "PCM8", "PCM24", "PCM32", "FLOAT", "ALAW", "ULAW", "GSM", or the tag's number.
  std::string Name() const;
  // The data bytes a frame takes (a fraction for GSM's blocks).
  double BytesPerFrame() const;

  uint16_t formatTag = 0;
  uint8_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

// The first 18 bytes of a WAVE file's format record, as stored.
class LWaveFormatEx {
 public:
  // True when the file has a format record with a non-zero tag, channel count and rate.
  bool Load(const std::string& path);

  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t cbSize = 0;  // 0 when the record is shorter than 18 bytes
};

// The registered name of a format tag; the name of tag 0 for tags not in the list.
const char* LWaveCodecName(uint16_t tag);
// The name of a WAVE file's codec; the name of tag 0 when the file cannot be read.
void LGetWaveFileCodecName(std::string& out, const std::string& path);
