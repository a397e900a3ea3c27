#include "sound/LWaveFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/LByteOrder.h"
#include "foundation/LByteWriter.h"
#include "platform/files/LAtomicFile.h"
#include "sound/LIMAADPCM.h"
#include "sound/LMSADPCM.h"
#include "sound/LSoundFileIO.h"
#include "sound/LWaveFormat.h"

namespace {

constexpr uint32_t kMinFormatChunk = 16;
constexpr uint32_t kMaxFormatChunk = 8192;
constexpr uint32_t kExtensibleChunk = 40;  // 18 standard bytes, 22 extension bytes
constexpr uint32_t kDs64Size = 28;         // RIFF size, data size, frame count (64 bits each), table length
constexpr int32_t kMaxSampleRate = 196000;
// The standard media sub-type GUID after its first field, which holds the format tag.
constexpr uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t kExtensibleSubFormats[] = {1, 3, 6, 7, 2};
constexpr int32_t kRangeFloat = 0x1000000;  // floats are held to ±2^24 (sound/LSampleFormats.h)
constexpr int32_t kRangeWide = 0x80000;  // 24- and 32-bit PCM round up to 524288 at their top

uint64_t RoundedUpToEven(uint64_t size) { return (size + 1) & ~uint64_t(1); }

bool ReadChunkHeader(int descriptor, int64_t at, char id[4], uint32_t& size) {
  uint8_t bytes[8];
  if (LReadFullyAt(descriptor, bytes, 8, at) != 8) return false;
  std::memcpy(id, bytes, 4);
  size = LGetLE32(bytes + 4);
  return true;
}

// The 64-bit sizes of an RF64 or BW64 file's "ds64" chunk, with its table of other chunks.
struct Ds64 {
  uint64_t data = 0;
  uint64_t frames = 0;
  std::vector<std::pair<std::string, uint64_t>> table;

  // The size of a chunk whose 32-bit size field says 0xFFFFFFFF; false when the table lacks it.
  bool SizeOf(const char* id, uint64_t& size) const {
    if (std::memcmp(id, "data", 4) == 0) return size = data, true;
    for (const auto& [name, bytes] : table)
      if (name.compare(0, 4, id, 4) == 0) return size = bytes, true;
    return false;
  }
};

bool ReadDs64(int descriptor, int64_t& at, Ds64& ds64) {
  char id[4];
  uint32_t size;
  if (!ReadChunkHeader(descriptor, at, id, size) || std::memcmp(id, "ds64", 4) != 0 || size < kDs64Size ||
      size > kMaxFormatChunk)
    return false;
  std::vector<uint8_t> body(size);
  if (LReadFullyAt(descriptor, body.data(), size, at + 8) != size) return false;
  ds64.data = LGetLE64(&body[8]);
  ds64.frames = LGetLE64(&body[16]);
  uint32_t entries = LGetLE32(&body[24]);
  for (uint32_t i = 0; i < entries && kDs64Size + (i + 1) * 12 <= size; ++i) {
    const uint8_t* entry = &body[kDs64Size + i * 12];
    ds64.table.emplace_back(std::string(reinterpret_cast<const char*>(entry), 4), LGetLE64(entry + 4));
  }
  at += 8 + int64_t(RoundedUpToEven(size));
  return true;
}

// Maps an extensible format's sub-format to its plain tag; the tag stays extensible (not read)
// when the sub-format is none of the plain ones or the chunk is too short to hold it.
void MapExtensible(const std::vector<uint8_t>& chunk, LWaveHeader& header) {
  if (chunk.size() < kExtensibleChunk) return;  // the GUID would lie past the chunk
  header.validBits = LGetLE16(&chunk[18]);
  header.channelMask = LGetLE32(&chunk[20]);
  const uint8_t* guid = chunk.data() + 24;
  if (std::memcmp(guid + 4, kSubFormatTail, sizeof kSubFormatTail) != 0) return;
  uint32_t tag = LGetLE32(guid);
  for (uint16_t known : kExtensibleSubFormats) {
    if (tag == known) {
      // The extension holds the extensible fields, not the codec's.
      header.formatTag = known;
      header.cbSize = 0;
      header.extension.clear();
    }
  }
}

void ParseFormat(const std::vector<uint8_t>& chunk, LWaveHeader& header) {
  std::memcpy(header.record, chunk.data(), std::min<size_t>(chunk.size(), sizeof header.record));
  header.formatTag = LGetLE16(&chunk[0]);
  header.channels = LGetLE16(&chunk[2]);
  header.sampleRate = LGetLE32(&chunk[4]);
  header.avgBytesPerSec = LGetLE32(&chunk[8]);
  header.blockAlign = LGetLE16(&chunk[12]);
  header.bitsPerSample = LGetLE16(&chunk[14]);
  header.cbSize = chunk.size() >= 18 ? LGetLE16(&chunk[16]) : 0;
  // The codec fields: what cbSize announces and the chunk holds.
  if (chunk.size() > 18) header.extension.assign(chunk.begin() + 18, chunk.begin() + 18 + std::min<size_t>(header.cbSize, chunk.size() - 18));
  if (header.formatTag == LWaveFile::kTagExtensible && header.cbSize >= 22) MapExtensible(chunk, header);
}

template <class F>
LSoundSink MakeSink(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
                    LRawHeaderCallback header) {
  return LSoundSink(new LRawFileDataSoundSink<F>(path, sampleRate, channels, resumeFrames, header));
}

bool ValidFormatValues(const LWaveHeader& header) {
  return header.channels >= 1 && header.channels <= 255 && header.sampleRate >= 1 &&
         header.sampleRate <= uint32_t(kMaxSampleRate);
}

// Whether the bits and the block alignment agree: every frame is channels samples of the
// container the bits need (whole bytes).
bool BitsMatchBlock(const LWaveHeader& header) {
  uint32_t container = (uint32_t(header.bitsPerSample) + 7) / 8;
  return header.bitsPerSample != 0 && header.blockAlign == container * header.channels;
}

std::vector<LWaveDecoder>& Decoders() {
  static std::vector<LWaveDecoder> decoders(65536);
  return decoders;
}

std::vector<LWaveSinkMaker>& SinkMakers() {
  static std::vector<LWaveSinkMaker> makers(65536);
  return makers;
}

template <class F>
LSoundSource MakeSource(int descriptor, const LWaveHeader& header, int32_t range, int64_t bytes) {
  return LSoundSource(new LSRCPCMFile<F>(descriptor, int32_t(header.sampleRate), uint8_t(header.channels), range, bytes));
}

// PCM of 1 to 32 bits in containers of 1 to 4 bytes; valid bits below the container read as zeros.
LSoundSource OpenPCM(int descriptor, const LWaveHeader& header, int64_t bytes, int& error) {
  uint32_t container = (header.bitsPerSample + 7u) / 8;
  uint32_t valid = header.validBits ? header.validBits : header.bitsPerSample;
  if (valid > header.bitsPerSample) return error = LSoundSourceBase::kBadFormat, LSoundSource();
  LSoundSource source;
  switch (container) {
    case 1: return MakeSource<LSFU8>(descriptor, header, kSoundFullScale, bytes);
    case 2: source = MakeSource<LSF16>(descriptor, header, kSoundFullScale, bytes); break;
    case 3: source = MakeSource<LSFS24>(descriptor, header, kRangeWide, bytes); break;
    case 4: source = MakeSource<LSF32>(descriptor, header, kRangeWide, bytes); break;
    default: return error = LSoundSourceBase::kUnsupported, LSoundSource();
  }
  if (valid < container * 8) static_cast<LRawFileDataSoundSourceBase*>(source.Get())->ClearLowBits(container * 8 - valid);
  return source;
}

// The decoder of the file's tag over the open descriptor (taken over when error stays 0).
LSoundSource OpenDecoder(int descriptor, const LWaveHeader& header, int& error) {
  int64_t bytes = LWaveFile::DataBytes(header.dataBytes, header.dataStart, LSoundFileSize(descriptor));
  LRawSettings settings{int32_t(header.sampleRate), uint8_t(header.channels), LRawFile::kS16LE};
  switch (header.formatTag) {
    case LWaveFile::kTagPCM:
      if (!BitsMatchBlock(header)) return error = LSoundSourceBase::kBadFormat, LSoundSource();
      return OpenPCM(descriptor, header, bytes, error);
    case LWaveFile::kTagFloat:
      if (!BitsMatchBlock(header)) return error = LSoundSourceBase::kBadFormat, LSoundSource();
      if (header.bitsPerSample == 32) return MakeSource<LSFF32>(descriptor, header, kRangeFloat, bytes);
      if (header.bitsPerSample == 64) return MakeSource<LSFF64>(descriptor, header, kRangeFloat, bytes);
      return error = LSoundSourceBase::kUnsupported, LSoundSource();
    case LWaveFile::kTagALaw:
    case LWaveFile::kTagULaw:
      if (header.bitsPerSample != 8 || !BitsMatchBlock(header)) return error = LSoundSourceBase::kBadFormat, LSoundSource();
      settings.format = header.formatTag == LWaveFile::kTagALaw ? LRawFile::kALaw : LRawFile::kULaw;
      return LRawFile::OpenDataSource(descriptor, settings, bytes);
    case LWaveFile::kTagIMA:
      if (header.bitsPerSample != 4) return error = LSoundSourceBase::kUnsupported, LSoundSource();
      return LIMAWaveOpenSource(descriptor, bytes, settings.sampleRate, settings.channels, header.blockAlign);
    case LWaveFile::kTagMSADPCM: {
      LMSADPCMLayout layout;
      if (header.bitsPerSample != 4 || !layout.Set(header.channels, header.blockAlign, header.extension))
        return error = LSoundSourceBase::kBadFormat, LSoundSource();
      return LSoundSource(new LMSADPCMSoundSource(descriptor, settings.sampleRate, layout, bytes));
    }
    default:
      if (LWaveDecoder decoder = Decoders()[header.formatTag]) return decoder(descriptor, header, bytes);
      // Known codecs this build has no decoder for (GSM 6.10 and MPEG audio until the codec
      // libraries register theirs).
      bool known = header.formatTag == LWaveFile::kTagGSM || header.formatTag == LWaveFile::kTagMP3 ||
                   header.formatTag == 34 || header.formatTag == 69 || header.formatTag == 80;
      return error = known ? LSoundSourceBase::kUndecodable : LSoundSourceBase::kUnsupported, LSoundSource();
  }
}

}  // namespace

int64_t LWaveFile::DataBytes(int64_t declaredBytes, int64_t dataStart, int64_t fileSize) {
  if (declaredBytes < 0) return -1;
  return std::clamp<int64_t>(fileSize - dataStart, 0, declaredBytes);
}

void LWaveFile::RegisterDecoder(uint16_t tag, LWaveDecoder decoder) { Decoders()[tag] = decoder; }
void LWaveFile::RegisterSink(uint16_t tag, LWaveSinkMaker maker) { SinkMakers()[tag] = maker; }

int LWaveFile::ReadHeader(int descriptor, LWaveHeader& header, bool findData) {
  // The RIFF WAVE form may follow other RIFF forms; RF64 and BW64 are the same form with 64-bit
  // sizes in a "ds64" chunk right after "WAVE".
  int64_t at = 0;
  for (;;) {
    uint8_t form[12];
    if (LReadFullyAt(descriptor, form, 12, at) != 12) return LSoundSourceBase::kBadFormat;
    bool riff = std::memcmp(form, "RIFF", 4) == 0;
    header.sixtyFourBit = std::memcmp(form, "RF64", 4) == 0 || std::memcmp(form, "BW64", 4) == 0;
    if ((riff || header.sixtyFourBit) && std::memcmp(form + 8, "WAVE", 4) == 0) break;
    uint64_t rounded = RoundedUpToEven(LGetLE32(form + 4));
    if (rounded < 5) return LSoundSourceBase::kBadFormat;
    at += 12 + int64_t(rounded) - 4;
  }
  at += 12;
  Ds64 ds64;
  if (header.sixtyFourBit && !ReadDs64(descriptor, at, ds64)) return LSoundSourceBase::kBadFormat;

  // The chunks in any order: "fmt " is needed, and the data after it unless only the format is
  // asked for; a "fact" chunk on the way gives the frame count. Skipped chunks take their pad byte
  // with them; a 32-bit size with the top bit set is not believed.
  bool haveFormat = false, haveData = false;
  for (;;) {
    char id[4];
    uint32_t size32;
    if (!ReadChunkHeader(descriptor, at, id, size32)) return LSoundSourceBase::kBadFormat;
    at += 8;
    uint64_t size = size32;
    bool sixtyFourSize = header.sixtyFourBit && size32 == 0xFFFFFFFFu && ds64.SizeOf(id, size);
    if (std::memcmp(id, "fmt ", 4) == 0 && !haveFormat) {
      if (size < kMinFormatChunk || size > kMaxFormatChunk) return LSoundSourceBase::kBadFormat;
      std::vector<uint8_t> chunk(size);
      if (LReadFullyAt(descriptor, chunk.data(), size, at) != size) return LSoundSourceBase::kBadFormat;
      ParseFormat(chunk, header);
      haveFormat = true;
      if (!findData || haveData) return 0;
    } else if (std::memcmp(id, "fact", 4) == 0 && size >= 4) {
      uint8_t count[4];
      if (LReadFullyAt(descriptor, count, 4, at) == 4) header.factFrames = LGetLE32(count);
      if (header.sixtyFourBit) header.factFrames = int64_t(std::min<uint64_t>(ds64.frames, INT64_MAX));
    } else if (std::memcmp(id, "data", 4) == 0 && !haveData) {
      header.dataSize = size32;
      header.dataStart = at;
      if (sixtyFourSize)
        header.dataBytes = size >= (uint64_t(1) << 62) ? -1 : int64_t(size);  // a writer that never finished
      else
        header.dataBytes = size32 >= kUnrecordedSize ? -1 : int64_t(size32);
      haveData = true;
      if (haveFormat) return 0;
      if (header.dataBytes < 0) return LSoundSourceBase::kBadFormat;  // the format would lie past data of no known end
      size = uint64_t(header.dataBytes);
      sixtyFourSize = true;
    }
    if (!sixtyFourSize && (size32 & 0x80000000u)) return LSoundSourceBase::kBadFormat;
    if (size > uint64_t(INT64_MAX / 2)) return LSoundSourceBase::kBadFormat;
    at += int64_t(RoundedUpToEven(size));
  }
}

LSoundSource LWaveFile::OpenSource(const char* path) {
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return LSoundSource(new LSoundSourceError(11025, 1, LSoundSourceBase::kNoFile));
  auto refuse = [descriptor](int error) {
    ::close(descriptor);
    return LSoundSource(new LSoundSourceError(11025, 1, uint16_t(error)));
  };
  LWaveHeader header;
  if (int error = ReadHeader(descriptor, header, true)) return refuse(error);
  if (!ValidFormatValues(header)) return refuse(LSoundSourceBase::kBadFormat);
  if (::lseek(descriptor, off_t(header.dataStart), SEEK_SET) < 0) return refuse(LSoundSourceBase::kBadFormat);
  int error = 0;
  LSoundSource source = OpenDecoder(descriptor, header, error);
  if (error) return refuse(error);
  return source;
}

LSoundSource LWaveFile::OpenSourceDeletingFileWhenClosed(const char* path) {
  return LSoundSource(new LWavSourceDeleteWhenClosed(OpenSource(path), path));
}

bool LWaveFile::TestPCM(const char* path) {
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  LWaveHeader header;
  bool pcm = ReadHeader(descriptor, header, true) == 0 && ValidFormatValues(header) &&
             header.formatTag == kTagPCM && header.bitsPerSample <= 16 && BitsMatchBlock(header);
  ::close(descriptor);
  return pcm;
}

LSoundSink LWaveFile::OpenSinkPCM(const char* path, int32_t sampleRate, uint8_t channels, int bitsPerSample,
                                  int64_t resumeFrames, bool sixtyFourBit) {
  LRawHeaderCallback header = sixtyFourBit ? WriteHeaderWave<kTagPCM, true> : WriteHeaderWave<kTagPCM, false>;
  if (bitsPerSample >= 1 && bitsPerSample <= 8) return MakeSink<LSFU8>(path, sampleRate, channels, resumeFrames, header);
  if (bitsPerSample >= 9 && bitsPerSample <= 16) return MakeSink<LSF16>(path, sampleRate, channels, resumeFrames, header);
  if (bitsPerSample >= 17 && bitsPerSample <= 24) return MakeSink<LSFS24>(path, sampleRate, channels, resumeFrames, header);
  if (bitsPerSample >= 25 && bitsPerSample <= 32) return MakeSink<LSF32>(path, sampleRate, channels, resumeFrames, header);
  return LSoundSink(new LSoundSinkError(sampleRate, channels));
}

LSoundSink LWaveFile::OpenSinkFloat(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
                                    bool sixtyFourBit) {
  return MakeSink<LSFF32>(path, sampleRate, channels, resumeFrames,
                          sixtyFourBit ? WriteHeaderWave<kTagFloat, true> : WriteHeaderWave<kTagFloat, false>);
}

LSoundSink LWaveFile::OpenSinkG711(const char* path, int32_t sampleRate, uint8_t channels, int tag,
                                   int64_t resumeFrames, bool sixtyFourBit) {
  if (tag == kTagALaw)
    return MakeSink<LSFALAW>(path, sampleRate, channels, resumeFrames,
                             sixtyFourBit ? WriteHeaderWave<kTagALaw, true> : WriteHeaderWave<kTagALaw, false>);
  if (tag == kTagULaw)
    return MakeSink<LSFULAW>(path, sampleRate, channels, resumeFrames,
                             sixtyFourBit ? WriteHeaderWave<kTagULaw, true> : WriteHeaderWave<kTagULaw, false>);
  return LSoundSink(new LSoundSinkError(sampleRate, channels));
}

LSoundSink LWaveFile::OpenSink(const char* path, const LWaveFileFormat& format, bool sixtyFourBit) {
  int32_t rate = int32_t(format.sampleRate);
  switch (format.formatTag) {
    case kTagALaw:
    case kTagULaw: return OpenSinkG711(path, rate, format.channels, format.formatTag, 0, sixtyFourBit);
    case kTagPCM: return OpenSinkPCM(path, rate, format.channels, format.bitsPerSample, 0, sixtyFourBit);
    case kTagFloat:
      if (format.bitsPerSample == 32) return OpenSinkFloat(path, rate, format.channels, 0, sixtyFourBit);
      break;
    default:
      if (LWaveSinkMaker maker = SinkMakers()[format.formatTag]; maker && !sixtyFourBit) return maker(path, format);
  }
  return LSoundSink(new LSoundSinkError(rate, format.channels));
}

uint64_t LWaveFile::HeaderSize(const LWaveFileFormat& format, bool sixtyFourBit) {
  LWaveHeader fields;
  fields.sixtyFourBit = sixtyFourBit;
  if (format.formatTag == kTagGSM) fields.extension.resize(2);
  return HeaderBytes(fields, format.formatTag != kTagPCM, 0, 0, false).size();
}

std::vector<uint8_t> LWaveFile::HeaderBytes(const LWaveHeader& fields, bool fact, uint64_t dataBytes,
                                            uint64_t frames, bool isFinal) {
  uint64_t formatBytes = 8 + 18 + fields.extension.size() + fields.extension.size() % 2;
  uint64_t overhead = 4 + formatBytes + (fact ? 12 : 0) + 8;  // what the RIFF size counts besides the data
  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  bool fits = isFinal && overhead + dataBytes <= kPlainLimit;
  if (fields.sixtyFourBit) {
    out.PutText("RF64");
    out.PutLE32(0xFFFFFFFFu);
    out.PutText("WAVE");
    size_t ds64 = out.BeginChunk("ds64");
    // Provisional: sizes no file has, which readers take as "to the end of the file".
    out.PutLE64(isFinal ? overhead + kDs64Size + 8 + dataBytes : ~uint64_t(0));
    out.PutLE64(isFinal ? dataBytes : ~uint64_t(0));
    out.PutLE64(isFinal ? frames : 0);
    out.PutLE32(0);
    out.EndChunk(ds64);
  } else {
    out.PutText("RIFF");
    out.PutLE32(fits ? uint32_t(overhead + dataBytes) : 0xFFFFFFFFu);
    out.PutText("WAVE");
  }
  size_t format = out.BeginChunk("fmt ");
  out.PutLE16(fields.formatTag);
  out.PutLE16(fields.channels);
  out.PutLE32(fields.sampleRate);
  out.PutLE32(fields.avgBytesPerSec);
  out.PutLE16(fields.blockAlign);
  out.PutLE16(fields.bitsPerSample);
  out.PutLE16(uint32_t(fields.extension.size()));
  out.PutBytes(fields.extension.data(), fields.extension.size());
  out.EndChunk(format);
  if (fields.extension.size() % 2) out.Put8(0);
  if (fact) {
    size_t factChunk = out.BeginChunk("fact");
    // A frame count not known yet reads as none, which readers take as "count the data".
    bool counted = fields.sixtyFourBit ? isFinal && frames <= 0xFFFFFFFFu : fits;
    out.PutLE32(counted ? uint32_t(frames) : fields.sixtyFourBit && isFinal ? 0xFFFFFFFFu : 0);
    out.EndChunk(factChunk);
  }
  out.PutText("data");
  if (fields.sixtyFourBit)
    out.PutLE32(0xFFFFFFFFu);
  else
    out.PutLE32(fits ? uint32_t(dataBytes) : uint32_t(kPlainLimit - overhead));
  return bytes;
}

template <uint16_t Tag, bool SixtyFourBit>
uint64_t WriteHeaderWave(LRawFileDataSoundSinkBase* sink, bool isFinal) {
  LWaveHeader fields;
  fields.formatTag = Tag;
  fields.channels = sink->channels;
  fields.sampleRate = uint32_t(sink->sampleRate);
  uint32_t bytesPerSample = sink->FrameBytes() / sink->channels;
  fields.bitsPerSample = uint16_t(bytesPerSample * 8);
  fields.blockAlign = uint16_t(sink->FrameBytes());
  fields.avgBytesPerSec = uint32_t(uint64_t(fields.bitsPerSample & 0xFFF8) * sink->channels * fields.sampleRate / 8);
  fields.sixtyFourBit = SixtyFourBit;
  uint64_t frames = uint64_t(sink->framesWritten);
  std::vector<uint8_t> bytes =
      LWaveFile::HeaderBytes(fields, Tag != LWaveFile::kTagPCM, frames * sink->FrameBytes(), frames, isFinal);
  if (!LWriteFully(sink->FileHandle(), bytes.data(), bytes.size())) sink->error = LSoundSinkBase::kFailed;
  return bytes.size();
}

template uint64_t WriteHeaderWave<LWaveFile::kTagPCM, false>(LRawFileDataSoundSinkBase*, bool);
template uint64_t WriteHeaderWave<LWaveFile::kTagPCM, true>(LRawFileDataSoundSinkBase*, bool);

LWavSourceDeleteWhenClosed::LWavSourceDeleteWhenClosed(const LSoundSource& wrapped, std::string path)
    : LSoundProcessBase(wrapped), path(std::move(path)) {
  error = wrapped->error;
}

LWavSourceDeleteWhenClosed::~LWavSourceDeleteWhenClosed() { ::unlink(path.c_str()); }
