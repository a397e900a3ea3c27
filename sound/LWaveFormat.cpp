/*
 * Builds WAVE output formats from a name or from a stored record, and reads the format record of
 * existing WAVE files. The constructor derives block alignment and average byte rate from the tag,
 * bits and channels. The record file is read under a shared lock and replaced under an exclusive
 * one, each waiting up to kLockTimeoutMs. LWaveFormatEx takes its fields from
 * LWaveFile::ReadHeader's header walk, not from the file's bytes directly.
 */
#include "sound/LWaveFormat.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>


#include "foundation/LByteOrder.h"
#include "platform/files/LAtomicFile.h"
#include "platform/folders/LFolders.h"
#include "sound/LWaveFile.h"

namespace {

struct NamedFormat {
  const char* name;
  uint16_t tag;
  uint16_t bits;
};
// GSM's 0 bits means its sizes come from its blocks, not from sample width; "MULAW" is another
// name for tag 7.
constexpr NamedFormat kNamedFormats[] = {{"PCM8", 1, 8},   {"ALAW", 6, 8},   {"ULAW", 7, 8}, {"MULAW", 7, 8},
                                         {"PCM24", 1, 24}, {"PCM32", 1, 32}, {"FLOAT", 3, 32}, {"GSM", 49, 0}};
// GSM 06.10 in WAVE: 65 bytes for 320 frames.
constexpr uint16_t kGSMBlockBytes = 65;
constexpr uint32_t kGSMBlockFrames = 320;
constexpr unsigned int kLockTimeoutMs = 100;

}  // namespace

LWaveFileFormat::LWaveFileFormat(int32_t sampleRate, uint8_t channels, const char* name)
    : formatTag(LWaveFile::kTagPCM), channels(channels), sampleRate(uint32_t(sampleRate)), bitsPerSample(16) {
  // The first match wins; a null or unknown name keeps the 16-bit PCM set above.
  for (const NamedFormat& named : kNamedFormats) {
    if (name && ::strcasecmp(name, named.name) == 0) {
      formatTag = named.tag;
      bitsPerSample = named.bits;
      break;
    }
  }
  // Example: 24-bit stereo gives (48+7)/8 = 6 bytes, and at 44100 Hz 264600 bytes/s; the 64-bit
  // product keeps large rates from overflowing.
  blockAlign = uint16_t((bitsPerSample * channels + 7) / 8);
  avgBytesPerSec = uint32_t(uint64_t(channels) * this->sampleRate * bitsPerSample / 8);
  if (formatTag == LWaveFile::kTagGSM) {
    blockAlign = kGSMBlockBytes;
    // GSM's 0 bits made both values 0 above; at 8000 Hz this gives 8000*65/320 = 1625 bytes/s.
    avgBytesPerSec = uint32_t(uint64_t(this->sampleRate) * kGSMBlockBytes / kGSMBlockFrames);
  }
}

double LWaveFileFormat::BytesPerFrame() const {
  if (formatTag == LWaveFile::kTagGSM) return double(kGSMBlockBytes) / kGSMBlockFrames;
  // Bits round up to whole bytes per channel, so 12-bit mono takes 2 bytes.
  return double((bitsPerSample + 7) / 8) * channels;
}

std::string LWaveFileFormat::Name() const {
  if (formatTag == LWaveFile::kTagPCM)
    return bitsPerSample <= 8 ? "PCM8" : bitsPerSample <= 16 ? "PCM16" : bitsPerSample <= 24 ? "PCM24" : "PCM32";
  if (formatTag == LWaveFile::kTagFloat) return "FLOAT";
  if (formatTag == LWaveFile::kTagGSM) return "GSM";
  if (formatTag == LWaveFile::kTagALaw) return "ALAW";
  if (formatTag == LWaveFile::kTagULaw) return "ULAW";
  return std::to_string(formatTag);
}

bool LWaveFileFormat::GetWavCodecFilePath(std::string& out) {
  std::string folder = LGetUserDataFolder();
  if (folder.empty()) return false;
  out = folder + "/WavCodec.wff";
  return true;
}

bool LWaveFileFormat::LoadFromWavCodecFile(const std::string& path) {
  // The length test comes first, so a path shorter than 4 never indexes before its start.
  if (path.size() < 4 || ::strcasecmp(path.c_str() + path.size() - 4, ".wff") != 0) return false;
  LFileLock lock(path, LOCK_SH, kLockTimeoutMs);
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  uint8_t record[kRecordSize] = {};
  size_t got = LReadFullyAt(descriptor, record, kRecordSize, 0);
  ::close(descriptor);
  // Bytes past what was read stay zero; fields go into a copy so a rejected record leaves this
  // format unchanged.
  if (got < kUsedSize) return false;
  LWaveFileFormat loaded;
  loaded.formatTag = LGetLE16(record);
  // Channels is one byte here; byte 3 is not read.
  loaded.channels = record[2];
  loaded.sampleRate = LGetLE32(record + 4);
  loaded.avgBytesPerSec = LGetLE32(record + 8);
  loaded.blockAlign = LGetLE16(record + 12);
  loaded.bitsPerSample = LGetLE16(record + 14);
  if (!loaded.IsValid()) return false;
  *this = loaded;
  return true;
}

bool LWaveFileFormat::SaveToWavCodecFile(const std::string& path) const {
  uint8_t record[kRecordSize] = {};
  LPutLE16(record, formatTag);
  record[2] = channels;
  LPutLE32(record + 4, sampleRate);
  LPutLE32(record + 8, avgBytesPerSec);
  LPutLE16(record + 12, blockAlign);
  LPutLE16(record + 14, bitsPerSample);
  LFileLock lock(path, LOCK_EX, kLockTimeoutMs);
  return LRewriteFileContents(path, record, kRecordSize, 0666);
}

bool LWaveFormatEx::Load(const std::string& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  LWaveHeader header;
  bool read = LWaveFile::ReadHeader(descriptor, header, false) == 0;
  ::close(descriptor);
  if (!read) return false;
  const uint8_t* record = header.record;
  // Checked before any assignment, so a failed Load leaves every field as it was.
  if (LGetLE16(record) == 0 || LGetLE16(record + 2) == 0 || LGetLE32(record + 4) == 0) return false;
  formatTag = LGetLE16(record);
  channels = LGetLE16(record + 2);
  sampleRate = LGetLE32(record + 4);
  avgBytesPerSec = LGetLE32(record + 8);
  blockAlign = LGetLE16(record + 12);
  bitsPerSample = LGetLE16(record + 14);
  cbSize = LGetLE16(record + 16);
  return true;
}

void LGetWaveFileCodecName(std::string& out, const std::string& path) {
  LWaveFormatEx format;
  // An unreadable file names tag 0.
  out = LWaveCodecName(format.Load(path) ? format.formatTag : 0);
}
