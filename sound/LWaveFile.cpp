/*
 * RIFF WAVE headers are read by walking forms and chunks at explicit offsets. A source is opened
 * by mapping the format tag to a raw sample format or to the IMA decoder, then handing on the
 * descriptor with the data's position and length. Any refusal closes the descriptor and yields a
 * silent error source carrying the code. Sinks are raw data sinks given a header writer whose size
 * fields are placeholders unless the call is final.
 */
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
#include "sound/LSoundFileIO.h"
#include "sound/LWaveFormat.h"

namespace {

constexpr uint32_t kMinFormatChunk = 16;
constexpr uint32_t kMaxFormatChunk = 8192;
constexpr uint32_t kExtensibleChunk = 40;  // 18 standard bytes, 22 extension bytes
// Rates above this, or below 1, are refused by ValidFormatValues.
constexpr int32_t kMaxSampleRate = 196000;
// The standard media sub-type GUID after its first field, which holds the format tag.
constexpr uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// These are the sub-format tags MapExtensible turns into plain tags; any other leaves the file
// unreadable.
constexpr uint16_t kExtensibleSubFormats[] = {1, 3, 6, 7, 2};

// This is done in 64 bits so that 0xFFFFFFFF rounds to 2^32 without wrapping; 7 becomes 8.
uint64_t RoundedUpToEven(uint32_t size) { return (uint64_t(size) + 1) & ~uint64_t(1); }

bool ReadChunkHeader(int descriptor, int64_t at, char id[4], uint32_t& size) {
  uint8_t bytes[8];
  if (LReadFullyAt(descriptor, bytes, 8, at) != 8) return false;
  std::memcpy(id, bytes, 4);
  size = LGetLE32(bytes + 4);
  return true;
}

// Walks on from `at` to the chunk named id; `at` is then its body. Skipped chunks take their
// pad byte with them; a size with the top bit set is not believed.
bool FindChunk(int descriptor, int64_t& at, const char* id, uint32_t& size) {
  for (;;) {
    char found[4];
    if (!ReadChunkHeader(descriptor, at, found, size)) return false;
    at += 8;
    if (std::memcmp(found, id, 4) == 0) return true;
    // This is checked only after the id comparison, so the wanted chunk is still found when its
    // size has the top bit set.
    if (size & 0x80000000u) return false;
    at += int64_t(RoundedUpToEven(size));
  }
}

// Maps an extensible format's sub-format to its plain tag; the tag stays extensible (not read)
// when the sub-format is none of the plain ones or the chunk is too short to hold it.
void MapExtensible(const std::vector<uint8_t>& chunk, LWaveHeader& header) {
  // The GUID takes bytes 24 to 39 of the chunk.
  if (chunk.size() < kExtensibleChunk) return;  // the GUID would lie past the chunk
  const uint8_t* guid = chunk.data() + 24;
  if (std::memcmp(guid + 4, kSubFormatTail, sizeof kSubFormatTail) != 0) return;
  uint32_t tag = LGetLE32(guid);
  for (uint16_t known : kExtensibleSubFormats) {
    if (tag == known) {
      header.formatTag = known;
      header.cbSize = 0;
    }
  }
}

template <class F>
LSoundSink MakeSink(const char* path, int32_t sampleRate, uint8_t channels, int64_t resumeFrames,
                    LRawHeaderCallback header) {
  return LSoundSink(new LRawFileDataSoundSink<F>(path, sampleRate, channels, resumeFrames, header));
}

// Writes a header assembled by LByteWriter at the file's position; a failed write fails the sink.
uint64_t WriteHeaderBytes(LRawFileDataSoundSinkBase* sink, const std::vector<uint8_t>& bytes) {
  // The byte count comes back even when the write failed; the sink's sticky error carries the
  // failure.
  if (!LWriteFully(sink->FileHandle(), bytes.data(), bytes.size())) sink->error = LSoundSinkBase::kFailed;
  return bytes.size();
}

// The size fields of a header: the data bytes and the RIFF size, which counts them and
// `overhead` header bytes. Provisional at open and wherever the real ones do not fit.
struct HeaderSizes {
  uint32_t riff;
  uint32_t data;
  bool provisional;
};
HeaderSizes SizesOf(LRawFileDataSoundSinkBase* sink, bool isFinal, uint32_t overhead) {
  // Example: 1000 frames of 16-bit stereo give data 4000 and, with the PCM overhead of 38, RIFF
  // 4038.
  uint64_t data = uint64_t(sink->framesWritten) * sink->FrameBytes();
  // The placeholders keep data + overhead at 0xFFFFFFFF, the largest value the RIFF field holds.
  if (!isFinal || data + overhead > 0xFFFFFFFFu) return {0xFFFFFFFFu, 0xFFFFFFFFu - overhead, true};
  return {uint32_t(data + overhead), uint32_t(data), false};
}

// "RIFF", its size, "WAVE" and the 18-byte format chunk.
void PutWaveStart(LByteWriter& out, uint32_t riffSize, uint16_t tag, uint16_t channels, uint32_t rate,
                  uint32_t bytesPerSecond, uint16_t blockAlign, uint16_t bits) {
  out.PutText("RIFF");
  out.PutLE32(riffSize);
  out.PutText("WAVE");
  size_t format = out.BeginChunk("fmt ");
  out.PutLE16(tag);
  out.PutLE16(channels);
  out.PutLE32(rate);
  out.PutLE32(bytesPerSecond);
  out.PutLE16(blockAlign);
  out.PutLE16(bits);
  out.PutLE16(0);
  out.EndChunk(format);
}

bool ValidFormatValues(const LWaveHeader& header) {
  // At most 255 channels, because OpenSource narrows the count to uint8_t.
  return header.channels >= 1 && header.channels <= 255 && header.sampleRate >= 1 &&
         header.sampleRate <= uint32_t(kMaxSampleRate);
}

}  // namespace

int64_t LWaveFile::DataBytes(uint32_t recordedSize, int64_t dataStart, int64_t fileSize) {
  if (recordedSize >= kUnrecordedSize) return -1;
  // An unrecorded size gives −1. Otherwise the result is what the file really holds, capped: data
  // at 44, a 1044-byte file and a recorded 4000 give 1000, and a start past the end gives 0.
  return std::clamp<int64_t>(fileSize - dataStart, 0, recordedSize);
}

int LWaveFile::ReadHeader(int descriptor, LWaveHeader& header, bool findData) {
  // The RIFF WAVE form may follow other RIFF forms.
  int64_t at = 0;
  for (;;) {
    uint8_t form[12];
    if (LReadFullyAt(descriptor, form, 12, at) != 12) return LSoundSourceBase::kBadFormat;
    if (std::memcmp(form, "RIFF", 4) == 0 && std::memcmp(form + 8, "WAVE", 4) == 0) break;
    uint64_t rounded = RoundedUpToEven(LGetLE32(form + 4));
    // A form must hold more than its 4-byte type. Rounded sizes of 0 to 4 are refused, so every
    // skipped form moves at on by at least 14 bytes.
    if (rounded < 5) return LSoundSourceBase::kBadFormat;
    // The 8-byte header plus the rounded body lands on the next form.
    at += 12 + int64_t(rounded) - 4;
  }
  at += 12;

  uint32_t size = 0;
  if (!FindChunk(descriptor, at, "fmt ", size) || size < kMinFormatChunk || size > kMaxFormatChunk)
    return LSoundSourceBase::kBadFormat;
  std::vector<uint8_t> chunk(size);
  if (LReadFullyAt(descriptor, chunk.data(), size, at) != size) return LSoundSourceBase::kBadFormat;
  // The data chunk is searched for from just after the format chunk and its pad byte.
  at += int64_t(RoundedUpToEven(size));

  std::memcpy(header.record, chunk.data(), std::min<size_t>(size, sizeof header.record));
  header.formatTag = LGetLE16(&chunk[0]);
  header.channels = LGetLE16(&chunk[2]);
  header.sampleRate = LGetLE32(&chunk[4]);
  header.avgBytesPerSec = LGetLE32(&chunk[8]);
  header.blockAlign = LGetLE16(&chunk[12]);
  header.bitsPerSample = LGetLE16(&chunk[14]);
  // A 16-byte chunk has no cbSize field, so it counts as 0.
  header.cbSize = size >= 18 ? LGetLE16(&chunk[16]) : 0;
  if (header.formatTag == kTagExtensible && header.cbSize >= 22 && size >= 24) header.channelMask = LGetLE32(&chunk[20]);
  if (header.formatTag == kTagExtensible && header.cbSize >= 22) MapExtensible(chunk, header);
  if (!findData) return 0;

  if (!FindChunk(descriptor, at, "data", header.dataSize)) return LSoundSourceBase::kBadFormat;
  // This is the body of the data chunk; dataSize stays as recorded, even if that reaches past the
  // file's end.
  header.dataStart = at;
  return 0;
}

LSoundSource LWaveFile::OpenSource(const char* path) {
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return LSoundSource(new LSoundSourceError(11025, 1, LSoundSourceBase::kNoFile));
  // Every refusal closes the descriptor and returns an 11025 Hz mono error source with the code.
  auto refuse = [descriptor](int error) {
    ::close(descriptor);
    return LSoundSource(new LSoundSourceError(11025, 1, uint16_t(error)));
  };
  LWaveHeader header;
  if (int error = ReadHeader(descriptor, header, true)) return refuse(error);
  if (!ValidFormatValues(header)) return refuse(LSoundSourceBase::kBadFormat);
  // The descriptor is left at the first data byte before it is handed on.
  if (::lseek(descriptor, off_t(header.dataStart), SEEK_SET) < 0) return refuse(LSoundSourceBase::kBadFormat);

  LRawSettings settings{int32_t(header.sampleRate), uint8_t(header.channels), LRawFile::kS16LE};
  switch (header.formatTag) {
    case kTagPCM:
      if (header.bitsPerSample > 16) return refuse(LSoundSourceBase::kUnsupported);
      // 0 to 8 bits read as unsigned bytes, and 9 to 16 as 16-bit samples.
      settings.format = header.bitsPerSample <= 8 ? LRawFile::kU8 : LRawFile::kS16LE;
      break;
    case kTagALaw: settings.format = LRawFile::kALaw; break;
    case kTagULaw: settings.format = LRawFile::kULaw; break;
    case kTagIMA:
      if (header.bitsPerSample != 4) return refuse(LSoundSourceBase::kUnsupported);
      // The IMA source gets the descriptor and the recorded size, or 0xFFFFFFFF when the size is
      // unrecorded.
      return LIMAWaveOpenSource(descriptor, header.dataSize >= kUnrecordedSize ? 0xFFFFFFFFu : header.dataSize,
                                settings.sampleRate, settings.channels, header.blockAlign);
    // Known codecs this build has no decoder for.
    case kTagGSM:
    case kTagMP3:
    case 34:
    case 69: return refuse(LSoundSourceBase::kUndecodable);
    // Any tag not handled, including an extensible one MapExtensible left alone, gives
    // kUnsupported.
    default: return refuse(LSoundSourceBase::kUnsupported);
  }
  // The byte count is −1 for an unrecorded size, otherwise the data the file really has.
  return LRawFile::OpenDataSource(descriptor, settings,
                                  DataBytes(header.dataSize, header.dataStart, LSoundFileSize(descriptor)));
}

LSoundSource LWaveFile::OpenSourceDeletingFileWhenClosed(const char* path) {
  // The wrapper is made even when the open failed, so either way the path is unlinked once the
  // last handle goes.
  return LSoundSource(new LWavSourceDeleteWhenClosed(OpenSource(path), path));
}

bool LWaveFile::TestPCM(const char* path) {
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  LWaveHeader header;
  // These are the same checks OpenSource makes before it opens a PCM file as 8- or 16-bit data.
  bool pcm = ReadHeader(descriptor, header, true) == 0 && ValidFormatValues(header) &&
             header.formatTag == kTagPCM && header.bitsPerSample <= 16;
  ::close(descriptor);
  return pcm;
}

LSoundSink LWaveFile::OpenSinkPCM(const char* path, int32_t sampleRate, uint8_t channels, int bitsPerSample,
                                  int64_t resumeFrames) {
  // Widths of 1 to 8 bits write unsigned bytes and 9 to 16 write 16-bit samples; any other width
  // gives an error sink.
  if (bitsPerSample >= 1 && bitsPerSample <= 8)
    return LSoundSink(new LSNKPCMFile<LSFU8>(path, sampleRate, channels, resumeFrames));
  if (bitsPerSample >= 9 && bitsPerSample <= 16)
    return LSoundSink(new LSNKPCMFile<LSF16>(path, sampleRate, channels, resumeFrames));
  return LSoundSink(new LSoundSinkError(sampleRate, channels));
}

LSoundSink LWaveFile::OpenSinkG711(const char* path, int32_t sampleRate, uint8_t channels, int tag,
                                   int64_t resumeFrames) {
  if (tag == kTagALaw)
    return MakeSink<LSFALAW>(path, sampleRate, channels, resumeFrames, WriteHeaderG711Wave<kTagALaw>);
  if (tag == kTagULaw)
    return MakeSink<LSFULAW>(path, sampleRate, channels, resumeFrames, WriteHeaderG711Wave<kTagULaw>);
  return LSoundSink(new LSoundSinkError(sampleRate, channels));
}

LSoundSink LWaveFile::OpenSink(const char* path, const LWaveFileFormat& format) {
  switch (format.formatTag) {
    case kTagALaw:
    case kTagULaw: return OpenSinkG711(path, int32_t(format.sampleRate), format.channels, format.formatTag, 0);
    case kTagPCM: return OpenSinkPCM(path, int32_t(format.sampleRate), format.channels, format.bitsPerSample, 0);
    default: return LSoundSink(new LSoundSinkError(int32_t(format.sampleRate), format.channels));
  }
}

uint64_t WriteHeaderPCMWave(LRawFileDataSoundSinkBase* sink, bool isFinal) {
  // The bits come from the sink's frame size: 16-bit stereo has FrameBytes 4, so 2 bytes and 16
  // bits per sample.
  uint16_t bytesPerSample = uint16_t(sink->FrameBytes() / sink->channels);
  uint16_t bits = uint16_t(bytesPerSample * 8);
  // The 38 header bytes after the RIFF size are "WAVE", the format chunk with its 8-byte header
  // and 18-byte body, and the data chunk's 8-byte header.
  HeaderSizes sizes = SizesOf(sink, isFinal, 38);
  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  // Example: 16-bit stereo at 44100 Hz declares 176400 bytes per second and a block of 4.
  PutWaveStart(out, sizes.riff, LWaveFile::kTagPCM, sink->channels, uint32_t(sink->sampleRate),
                 uint32_t(uint64_t(bits & 0xFFF8) * sink->channels * uint32_t(sink->sampleRate) / 8),
                 uint16_t(bytesPerSample * sink->channels), bits);
  out.PutText("data");
  out.PutLE32(sizes.data);
  return WriteHeaderBytes(sink, bytes);
}

template <uint16_t Tag>
uint64_t WriteHeaderG711Wave(LRawFileDataSoundSinkBase* sink, bool isFinal) {
  // 50 is the PCM header's 38 plus the 12-byte fact chunk.
  HeaderSizes sizes = SizesOf(sink, isFinal, 50);
  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  PutWaveStart(out, sizes.riff, Tag, sink->channels, uint32_t(sink->sampleRate),
                 uint32_t(sink->sampleRate) * sink->channels, sink->channels, 8);
  size_t fact = out.BeginChunk("fact");
  // A frame count not known yet reads as none, which readers take as "count the data".
  out.PutLE32(sizes.provisional ? 0 : uint32_t(sink->framesWritten));
  out.EndChunk(fact);
  out.PutText("data");
  out.PutLE32(sizes.data);
  return WriteHeaderBytes(sink, bytes);
}

template uint64_t WriteHeaderG711Wave<LWaveFile::kTagALaw>(LRawFileDataSoundSinkBase*, bool);
template uint64_t WriteHeaderG711Wave<LWaveFile::kTagULaw>(LRawFileDataSoundSinkBase*, bool);

LWavSourceDeleteWhenClosed::LWavSourceDeleteWhenClosed(const LSoundSource& wrapped, std::string path)
    : LSoundProcessBase(wrapped), path(std::move(path)) {
  // The wrapped source's own code replaces the kSourceError the base set, so kNoFile or kBadFormat
  // show through.
  error = wrapped->error;
}

// This body runs before the base releases its handle to the wrapped source, so the file may still
// be open when it is unlinked.
LWavSourceDeleteWhenClosed::~LWavSourceDeleteWhenClosed() { ::unlink(path.c_str()); }
