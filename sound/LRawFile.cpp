/*
 * Opens raw sound files by format number and implements the plain-sample file source and sink that
 * the header's templates wrap. OpenSource and OpenSink dispatch on LRawSettings::format to one
 * template instantiation per stored format, and VOX goes to its own classes. The format table
 * gives each format its name and the range its sources report. The source reads from a fixed data
 * start in pieces that fit its raw buffer and pads with silence. The sink clips, converts and
 * writes in the same pieces, counts framesWritten in whole frames, and calls the header callback
 * at open and again before closing.
 */
#include "sound/LRawFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundBuffer.h"
#include "sound/LSoundFileIO.h"
#include "sound/LVox.h"

namespace {

constexpr int32_t kRangeG711 = 0x7E000;
constexpr int32_t kRangeFloat = 0x1000A8;

struct FormatInfo {
  const char* name;
  int32_t range;
};
// Indexed by the Format enum value, so the order must match it: FormatFromName returns the index
// found here, and MakeSource reads the range at settings.format.
constexpr FormatInfo kFormats[LRawFile::kFormatCount] = {
    {"vox", kSoundRangeDefault}, {"ulaw", kRangeG711},      {"alaw", kRangeG711},
    {"s16le", kSoundFullScale},  {"u8", kSoundFullScale},   {"s8", kSoundFullScale},
    {"s16be", kSoundFullScale},  {"f32le", kRangeFloat},    {"f32be", kRangeFloat}};

// The range comes from the table entry at settings.format; the switch in OpenDataSource calls this
// only for listed formats, so the index is in bounds.
template <class F>
LSoundSource MakeSource(int descriptor, const LRawSettings& settings, int64_t size) {
  return LSoundSource(new LRawFileDataSoundSource<F>(descriptor, settings.sampleRate, settings.channels,
                                                     kFormats[settings.format].range, size));
}

template <class F>
LSoundSink MakeSink(const char* path, const LRawSettings& settings) {
  // resumeFrames 0 starts a fresh file, and WriteHeaderRAW returns 0, so headerSize stays 0 and
  // the data begin at byte 0.
  return LSoundSink(new LRawFileDataSoundSink<F>(path, settings.sampleRate, settings.channels, 0, WriteHeaderRAW));
}

}  // namespace

// A null name matches nothing and gives -1, the same as an unknown name.
int32_t LRawFile::FormatFromName(const char* name) {
  for (int32_t format = 0; format < kFormatCount; ++format)
    if (name && std::strcmp(name, kFormats[format].name) == 0) return format;
  return -1;
}

const char* LRawFile::FormatName(int32_t format) {
  return format >= 0 && format < kFormatCount ? kFormats[format].name : "unknown";
}

// The channel count is not passed on, and the descriptor goes to LSRCVOX as it is, -1 included.
LSoundSource LRawFile::OpenSourceADPCM(const char* path, int32_t sampleRate, uint8_t) {
  return LSoundSource(new LSRCVOX(::open(path, O_RDONLY | O_CLOEXEC), sampleRate));
}

LSoundSink LRawFile::OpenSinkADPCM(const char* path, int32_t sampleRate, uint8_t) {
  return LSoundSink(new LSNKVOX(path, sampleRate));
}

LSoundSource LRawFile::OpenSource(const char* path, const LRawSettings& settings) {
  // VOX is checked before the range test because it has its own reader that takes a path. An
  // out-of-range format returns an error source without opening the file.
  if (settings.format == kVOX) return OpenSourceADPCM(path, settings.sampleRate, settings.channels);
  if (settings.format < 0 || settings.format >= kFormatCount) return LSoundSource(new LSoundSourceError());
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  // A negative size is clamped to 0, so this path never passes the 'unknown length' value
  // (dataSize < 0) that makes the source follow the file as it grows.
  return OpenDataSource(descriptor, settings, std::max<int64_t>(LSoundFileSize(descriptor), 0));
}

LSoundSource LRawFile::OpenDataSource(int descriptor, const LRawSettings& settings, int64_t size) {
  switch (settings.format) {
    case kULaw: return MakeSource<LSFULAW>(descriptor, settings, size);
    case kALaw: return MakeSource<LSFALAW>(descriptor, settings, size);
    case kS16LE: return MakeSource<LSF16>(descriptor, settings, size);
    case kU8: return MakeSource<LSFU8>(descriptor, settings, size);
    case kS8: return MakeSource<LSFS8>(descriptor, settings, size);
    case kS16BE: return MakeSource<LSFBE16>(descriptor, settings, size);
    case kF32: return MakeSource<LSFF32>(descriptor, settings, size);
    case kF32BE: return MakeSource<LSFFRE32>(descriptor, settings, size);
    default:
      // kVOX also lands here. The descriptor is closed because the source takes it over in every
      // case.
      if (descriptor >= 0) ::close(descriptor);
      return LSoundSource(new LSoundSourceError());
  }
}

LSoundSink LRawFile::OpenSink(const char* path, const LRawSettings& settings) {
  switch (settings.format) {
    case kVOX: return OpenSinkADPCM(path, settings.sampleRate, settings.channels);
    case kULaw: return MakeSink<LSFULAW>(path, settings);
    case kALaw: return MakeSink<LSFALAW>(path, settings);
    case kS16LE: return MakeSink<LSF16>(path, settings);
    case kU8: return MakeSink<LSFU8>(path, settings);
    case kS8: return MakeSink<LSFS8>(path, settings);
    case kS16BE: return MakeSink<LSFBE16>(path, settings);
    case kF32: return MakeSink<LSFF32>(path, settings);
    case kF32BE: return MakeSink<LSFFRE32>(path, settings);
    default: return LSoundSink(new LSoundSinkError());
  }
}

LRawFileDataSoundSourceBase::LRawFileDataSoundSourceBase(int descriptor, int32_t sampleRate, uint8_t channels,
                                                         int32_t range, uint32_t bytesPerSample, int64_t dataSize)
    : LSoundSourceBase(sampleRate, channels, range), fileHandle(descriptor), bytesPerSample(bytesPerSample) {
  // dataStart is the descriptor's current offset, or 0 if there is no file or lseek fails. A zero
  // frame size (0 channels) sets kBadFormat and falls back to 2 bytes, so the divisions here and
  // in GetEndSample never divide by zero. Example: stereo s16le with dataSize 1001 gives
  // frameBytes 4 and length 250; the trailing partial frame is dropped.
  if (fileHandle < 0) error = kNoFile;
  off_t offset = fileHandle >= 0 ? ::lseek(fileHandle, 0, SEEK_CUR) : 0;
  dataStart = offset > 0 ? int64_t(offset) : 0;
  frameBytes = uint32_t(this->channels) * bytesPerSample;
  if (frameBytes == 0) {
    error = kBadFormat;
    frameBytes = 2;
  }
  length = dataSize >= 0 ? dataSize / frameBytes : -1;
}

LRawFileDataSoundSourceBase::~LRawFileDataSoundSourceBase() {
  if (fileHandle >= 0) ::close(fileHandle);
}

int64_t LRawFileDataSoundSourceBase::GetEndSample() const {
  if (length >= 0) return length;
  // With an unknown length, the file size is asked for on every call, so a growing file reads
  // further; a size at or below dataStart gives 0 frames.
  int64_t size = LSoundFileSize(fileHandle);
  return size > dataStart ? (size - dataStart) / frameBytes : 0;
}

// Clears the low bits of count little-endian integers of bytesPerSample bytes.
void ClearLowBitsOf(unsigned char* raw, size_t count, uint32_t bytesPerSample, uint32_t bits) {
  // For each value, whole bytes are cleared while 8 or more bits remain, then the rest are masked
  // in the next byte. Example: bits 12 on 3-byte values clears byte 0 (4 left), ANDs byte 1 with
  // 0xF0 (0 left), and leaves byte 2.
  for (size_t i = 0; i < count; ++i, raw += bytesPerSample)
    for (uint32_t byte = 0, left = bits; byte < bytesPerSample && left > 0; ++byte, left -= std::min(left, 8u))
      raw[byte] &= uint8_t(left >= 8 ? 0 : 0xFF << left);
}

template <class Sample>
void LRawFileDataSoundSourceBase::ReadPieces(Sample* buffer, int frames) {
  // frames < 1 leaves both the buffer and position untouched.
  if (frames < 1) return;
  // The end is taken once per call, so the file growing during the call is not seen until the next
  // one.
  int64_t end = GetEndSample();
  while (frames > 0) {
    int piece = std::min(frames, kRawBufferFrames);
    size_t values = size_t(piece) * channels;
    int64_t first = position;
    // position advances by the whole piece even when some or all of it is silence, so reading past
    // the end still moves on.
    position += piece;
    // Frames before the start are silence; so is everything past the end or not read.
    int64_t lead = std::clamp<int64_t>(-first, 0, piece);
    // Example: position -100, piece 8192, end 5000 gives lead 100 and wanted min(5000, 8092) =
    // 5000, read from dataStart; the last 3092 frames are zeros.
    int64_t wanted = std::clamp<int64_t>(end - std::max<int64_t>(first, 0), 0, piece - lead);
    size_t got = 0;
    // The byte count read is divided into whole stored values, so a read that stops inside a frame
    // still converts its complete values, and the rest of the piece is zero-filled.
    if (wanted > 0)
      got = LReadFullyAt(fileHandle, RawBuffer(), size_t(wanted) * frameBytes,
                         dataStart + std::max<int64_t>(first, 0) * frameBytes) / bytesPerSample;
    // Clearing works on the raw bytes before conversion, so integer and fine reads both see the
    // zeros.
    if (clearedLowBits) ClearLowBitsOf(RawBuffer(), got, bytesPerSample, clearedLowBits);
    std::fill(buffer, buffer + size_t(lead) * channels, Sample(0));
    Convert(buffer + size_t(lead) * channels, got);
    std::fill(buffer + size_t(lead) * channels + got, buffer + values, Sample(0));
    buffer += values;
    frames -= piece;
  }
}

// Read and ReadFine are inline in the header and rely on these two instantiations.
template void LRawFileDataSoundSourceBase::ReadPieces(int32_t*, int);
template void LRawFileDataSoundSourceBase::ReadPieces(double*, int);

uint64_t WriteHeaderRAW(LRawFileDataSoundSinkBase*, bool) { return 0; }

LRawFileDataSoundSinkBase::LRawFileDataSoundSinkBase(const char* path, int32_t sampleRate, uint8_t channels,
                                                     int64_t resumeFrames, uint32_t bytesPerSample,
                                                     LRawHeaderCallback headerCallback)
    : LSoundSinkBase(sampleRate, channels), headerCallback(headerCallback) {
  frameBytes = uint32_t(this->channels) * bytesPerSample;
  bool resuming = resumeFrames > 0;
  fileHandle = LSoundOpenSinkFile(path, !resuming);
  if (fileHandle < 0) {
    error = kFailed;
    return;
  }
  int64_t existing = resuming ? LSoundFileSize(fileHandle) : 0;
  // The callback runs here with isFinal false to write the first header and report its size, which
  // the resume arithmetic below needs.
  headerSize = headerCallback ? headerCallback(this, false) : 0;
  if (resuming) {
    // Only whole frames that are there count; what lay beyond them is cut off.
    int64_t present = existing > int64_t(headerSize) ? (existing - int64_t(headerSize)) / frameBytes : 0;
    // Example: header 44, a 1001-byte file, mono s16 (frameBytes 2), resumeFrames 1000: present is
    // 478, framesWritten is 478, and the file is cut to 1000 bytes, dropping the odd byte.
    framesWritten = std::min(resumeFrames, present);
    int64_t offset = int64_t(headerSize) + framesWritten * frameBytes;
    // Truncation removes a partial frame and any frames beyond resumeFrames; if either call fails,
    // error becomes kFailed.
    if (::ftruncate(fileHandle, off_t(offset)) != 0 || ::lseek(fileHandle, off_t(offset), SEEK_SET) < 0) error = kFailed;
  }
}

LRawFileDataSoundSinkBase::~LRawFileDataSoundSinkBase() {
  if (fileHandle < 0) return;
  // The final header is written only if rewinding to byte 0 succeeds.
  if (headerCallback && ::lseek(fileHandle, 0, SEEK_SET) == 0) headerCallback(this, true);
  ::close(fileHandle);
}

template <class Sample>
void LRawFileDataSoundSinkBase::WritePieces(const Sample* buffer, int frames) {
  // The sticky error stops every later write, so nothing is appended after a failed or short
  // write.
  if (frames < 1 || error || fileHandle < 0) return;
  while (frames > 0) {
    int piece = std::min(frames, kRawBufferFrames);
    size_t values = size_t(piece) * channels;
    // Integer samples are copied into clipped and limited to the nominal range before conversion,
    // because narrower formats wrap out-of-range values; the caller's buffer stays unchanged. Fine
    // samples go straight to the format's Convert, which handles their range itself.
    if constexpr (std::is_same_v<Sample, int32_t>) {
      clipped.assign(buffer, buffer + values);
      LSoundPeakLimit(clipped.data(), int64_t(values));
      Convert(clipped.data(), values);
    } else {
      Convert(buffer, values);
    }
    if (!LWriteFully(fileHandle, RawBuffer(), size_t(piece) * frameBytes)) {
      error = kFailed;
      // What reached the file, in whole frames, is what counts.
      off_t at = ::lseek(fileHandle, 0, SEEK_CUR);
      // framesWritten is recomputed from the file offset, rounded down to whole frames and never
      // below 0.
      if (at >= 0) framesWritten = std::max<int64_t>(0, (int64_t(at) - int64_t(headerSize)) / frameBytes);
      return;
    }
    framesWritten += piece;
    buffer += values;
    frames -= piece;
  }
}

template void LRawFileDataSoundSinkBase::WritePieces(const int32_t*, int);
template void LRawFileDataSoundSinkBase::WritePieces(const double*, int);

void LRawFileDataSoundSinkBase::Seek(int64_t frame) {
  // Only moves back, or to the current end, take effect; a later frame or a missing file is a
  // no-op, and a negative frame becomes 0. Example: frameBytes 4, header 0, Seek(10) moves to
  // offset 40 and cuts the file there.
  if (frame > framesWritten || fileHandle < 0) return;
  framesWritten = std::max<int64_t>(frame, 0);
  off_t offset = off_t(framesWritten * frameBytes + int64_t(headerSize));
  if (::lseek(fileHandle, offset, SEEK_SET) < 0 || ::ftruncate(fileHandle, offset) != 0) error = kFailed;
}
