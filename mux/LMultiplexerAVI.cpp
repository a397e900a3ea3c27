/*
 * Writes an AVI file as packets arrive: Init reserves a zeroed header area, and each packet
 * becomes one or more chunks appended at filePosition, which mirrors the bytes handed to the
 * output. Every chunk gets an entry in its stream's standard index, which is written out as an ix
 * chunk every kStdIndexEntries entries and recorded in the super index. While the first RIFF is
 * open, entries also go to the idx1 list. StartRiffIfDue closes the first RIFF with idx1 and opens
 * AVIX RIFFs after it. Finish writes what is held, builds the header over the reserved area and
 * patches every RIFF and movi size; all public calls hold the recursive lock.
 */
#include "mux/LMultiplexerAVI.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "foundation/LByteWriter.h"
#include "mux/LOutputStreamFileNotify.h"

namespace {

constexpr uint32_t kVideoFormatSize = 40;
constexpr uint32_t kHeaderVideoOnly = 16216;  // + the video format
constexpr uint32_t kHeaderWithSound = 32350;  // + the video format and the sound format's extra bytes
constexpr uint32_t kMPEGLayer3Fields = 12;
constexpr size_t kMPEGLayer3BlockSizeAt = 6;  // nBlockSize within the fields after cbSize
constexpr uint32_t kNotKeyFrame = 0x80000000;
constexpr uint32_t kLegacyKeyFrame = 0x10;
constexpr uint32_t kMaxChunkData = 0x7FFFFFFE;  // an index entry's size has 31 bits; pad byte included
constexpr uint32_t kMainHeaderFlags = 0x10810;  // has index, trust chunk types, was capture file
constexpr uint32_t kSuggestedBufferSize = 0x100000;

// Frame durations of the NTSC rates, exactly.
constexpr int32_t kNTSCRates[] = {24000, 30000, 48000, 60000, 120000};
constexpr double kNTSCTolerance = 0.0005;

LRational FrameDurationFor(double framesPerSecond) {
  for (int32_t rate : kNTSCRates)
    if (std::fabs(framesPerSecond - rate / 1001.0) < kNTSCTolerance) return {1001, rate};
  // The header stores the duration as dwScale/dwRate; readers expect 16-bit terms.
  return LDoubleToRational(1.0 / framesPerSecond, 0xFFFF);
}

// Saturates rather than wrapping, for header and index fields that have only 32 bits.
uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }

}  // namespace

LMultiplexerAVI::LMultiplexerAVI(LOutputStreamFileNotify& output) : output(output) {}

// Finish returns at once when the file was already finished or abandoned, so this only completes a
// file the caller left open.
LMultiplexerAVI::~LMultiplexerAVI() { Finish(); }

bool LMultiplexerAVI::WriteFailed() {
  return Fail(std::string("writing the file failed: ") + std::strerror(output.Error()));
}

int LMultiplexerAVI::AddVideoStream(const BITMAPINFOHEADER& format, double fps) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (hasVideo || isInitialised) return Fail("a second video stream, or one after the file was started"), -1;
  if (format.biSize != kVideoFormatSize) return Fail("the video format is not the 40-byte record"), -1;
  if (!std::isfinite(fps) || fps < 0.01) return Fail("a frame rate below 0.01 frames/s"), -1;
  // The average frame duration in 100 ns units, rounded to nearest: 25 frames/s gives 400000 and
  // 29.97 gives 333667. The avih header later stores a tenth of it as microseconds.
  int64_t duration100ns = int64_t(std::trunc(10000000.0 / fps + 0.5));
  // An extreme rate such as 3e7 frames/s gives 0.33 + 0.5, which truncates to 0 and is refused.
  if (duration100ns <= 0) return Fail("a frame rate too high for the header"), -1;
  LRational duration = FrameDurationFor(fps);
  if (duration.num <= 0 || duration.den <= 0) return Fail("a frame rate the header cannot hold"), -1;
  frameDuration = duration;
  frameDuration100ns = duration100ns;
  videoFormat = format;
  framesPerSecond = fps;
  hasVideo = true;
  return kStreamVideo;
}

int LMultiplexerAVI::AddSoundStream(const WAVEFORMATEX& format, const uint8_t* extra, size_t extraSize) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (hasSound || isInitialised) return Fail("a second sound stream, or one after the file was started"), -1;
  if (extraSize != format.cbSize || (extraSize && !extra)) return Fail("the sound format's extra bytes are not cbSize"), -1;
  if (format.wFormatTag == kWaveFormatMPEGLayer3) {
    if (extraSize < kMPEGLayer3Fields) return Fail("an MPEG layer-3 format without its fields"), -1;
    // nBlockSize is read little-endian from bytes 6 and 7 of the fields, which follow the 2-byte
    // wID and the 4-byte fdwFlags.
    blockSize = uint16_t(extra[kMPEGLayer3BlockSizeAt] | extra[kMPEGLayer3BlockSizeAt + 1] << 8);
    // For MP3 the rate used to express video time in sound units is bytes per second; for other
    // formats it is samples per second.
    soundRate = format.nAvgBytesPerSec;
    // A block plus its 8-byte chunk header, so the suggested buffer size holds a full chunk even
    // before any is written.
    if (blockSize) maxSoundChunk = std::max<uint32_t>(maxSoundChunk, blockSize + 8u);
    // Holds the start of a block split across packets; WriteSound fills it until a whole block can
    // be written.
    blockBuffer.assign(blockSize, 0);
  } else {
    soundRate = format.nSamplesPerSec;
  }
  soundFormat = format;
  soundFormatExtra.assign(extra, extra + extraSize);
  hasSound = true;
  return kStreamSound;
}

uint32_t LMultiplexerAVI::HeaderSize() const {
  return hasSound ? kVideoFormatSize + soundFormat.cbSize + kHeaderWithSound : kVideoFormatSize + kHeaderVideoOnly;
}

bool LMultiplexerAVI::Init() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (!hasVideo) return Fail("no video stream");
  if (isInitialised) return Fail("the file was already started");
  // filePosition starts at 0 and the header is later written at offset 0, so the output must start
  // empty.
  if (output.BytesWritten() != 0) return Fail("the file is not empty");
  video.entries.reserve(kStdIndexEntries);
  video.super.reserve(kSuperIndexEntries);
  if (hasSound) {
    sound.entries.reserve(kStdIndexEntries);
    sound.super.reserve(kSuperIndexEntries);
  }
  std::vector<uint8_t> zeros(HeaderSize(), 0);
  output.Write(zeros.data(), zeros.size());
  // Written through at once: every later position counts on the whole area being there.
  if (!output.Flush()) return WriteFailed();
  // From here on, filePosition must advance with every byte written, because index offsets and
  // RIFF sizes are taken from it.
  filePosition = zeros.size();
  isInitialised = true;
  return true;
}

bool LMultiplexerAVI::WritePacket(const LMediaPacket& packet, int stream) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (!isInitialised) return Fail("a packet came before the file was started");
  if (finished) return Fail("a packet came after the file was finished");
  if (output.HasError()) return WriteFailed();
  if (isStopped) return Fail("the file's indices are full");
  if (stream != kStreamVideo && stream != kStreamSound) return Fail("no such stream");
  if (stream == kStreamSound && !hasSound) return Fail("a sound packet without a sound stream");
  // An empty packet is accepted without writing anything. An empty video packet therefore does not
  // advance framesWritten.
  if (packet.size <= 0 || !packet.data.array) return true;
  if (uint32_t(packet.size) > kMaxChunkData) return Fail("a packet too large for an AVI chunk");
  // The RIFF change happens before the chunk, so the chunk and its index entry belong to the new
  // RIFF.
  if (!StartRiffIfDue()) return false;
  return stream == kStreamVideo ? WriteVideo(packet) : WriteSound(packet);
}

bool LMultiplexerAVI::StartRiffIfDue() {
  if (legacyIndexActive) {
    // The test is whether the idx1 still to be written (16 bytes per entry plus an 8-byte header)
    // would carry the first RIFF past kFirstRiffLimit. For example, 500 entries at position
    // 999,990,000 give 999,998,008, so no new RIFF is started. The test is made before each
    // packet's chunks.
    if (filePosition + 16 * uint64_t(legacyIndex.size()) + 8 > kFirstRiffLimit) {
      WriteLegacyIndex();
      legacyIndexActive = false;
      StartRiff();
    }
  } else if (filePosition - riffStart > kRiffLimit) {
    StartRiff();
  }
  return output.HasError() ? WriteFailed() : true;
}

void LMultiplexerAVI::StartRiff() {
  // Records the RIFF being closed: its size field sits 4 bytes after riffStart, and the size
  // excludes the 8-byte RIFF header. The first call records the first RIFF, which BuildHeader
  // reads as riffSizes[0].
  riffSizes.push_back({riffStart + 4, Clamp32(filePosition - riffStart - 8)});
  riffStart = filePosition;
  uint8_t bytes[24];
  LByteWriter out(bytes, sizeof bytes);
  out.PutText("RIFF");
  out.PutLE32(0);  // sizes filled in when the file is finished
  out.PutText("AVIX");
  out.PutText("LIST");
  out.PutLE32(0);
  out.PutText("movi");
  output.Write(bytes, sizeof bytes);
  filePosition += sizeof bytes;
}

// The size field holds the unpadded size, but filePosition counts the pad byte that keeps chunks
// at even offsets. A 5-byte chunk advances it by 8 + 5 + 1 = 14.
bool LMultiplexerAVI::WriteChunk(const char* id, const uint8_t* data, uint32_t size) {
  uint8_t header[8];
  LByteWriter out(header, sizeof header);
  out.PutText(id);
  out.PutLE32(size);
  output.Write(header, sizeof header);
  if (size) output.Write(data, size);
  static const uint8_t kPad = 0;
  if (size & 1) output.Write(&kPad, 1);
  filePosition += 8 + uint64_t(size) + (size & 1);
  return output.HasError() ? WriteFailed() : true;
}

// Recorded before its chunk is written, so filePosition is the chunk header's position.
bool LMultiplexerAVI::AddIndexEntry(StreamIndex& index, uint32_t size, bool keyFrame) {
  // A full index flushes the standard indices of both streams. Their ix chunks are written at the
  // current position, ahead of this chunk.
  if (index.entries.size() >= kStdIndexEntries && !CompleteCurrentIndices()) return false;
  if (index.entries.empty()) index.base = filePosition;
  // Offsets are relative to the first chunk of the index and point past the 8-byte chunk header.
  // With base 1000 and a chunk at 5000, the offset is 4008.
  uint64_t offset = filePosition - index.base + 8;
  // An offset that does not fit 32 bits starts a new index. Flushing moves filePosition past the
  // ix chunks, so the new base is taken after that.
  if (offset > 0xFFFFFFFFu) {
    if (!CompleteCurrentIndices()) return false;
    index.base = filePosition;
    offset = 8;
  }
  index.entries.push_back({uint32_t(offset), size | (keyFrame ? 0 : kNotKeyFrame)});
  if (legacyIndexActive) {
    // idx1 offsets are absolute chunk header positions. They fit 32 bits because entries are added
    // only while the first RIFF stays below kFirstRiffLimit.
    LegacyEntry entry{{}, keyFrame ? kLegacyKeyFrame : 0, uint32_t(filePosition), size};
    std::memcpy(entry.id, index.chunkId, 4);
    legacyIndex.push_back(entry);
  }
  // Video entries count frames, including empty filler chunks. Sound entries add bytes, from which
  // the index's duration in blocks is derived.
  if (&index == &video)
    ++framesWritten;
  else
    soundBytesInIndex += size;
  return true;
}

bool LMultiplexerAVI::CompleteCurrentIndices() {
  if (isStopped) return Fail("the file's indices are full");
  WriteIndexChunk(video, uint32_t(video.entries.size()));
  if (hasSound) {
    // Without nBlockAlign, the duration is the sample position last derived from a sound packet's
    // time, which is then reset to 0.
    uint32_t duration = soundFormat.nBlockAlign ? Clamp32(soundBytesInIndex / soundFormat.nBlockAlign)
                                                : Clamp32(uint64_t(std::max<int64_t>(soundSamplePosition, 0)));
    soundBytesIndexed += soundBytesInIndex;
    soundBytesInIndex = 0;
    WriteIndexChunk(sound, duration);
    soundSamplePosition = 0;
  }
  // Once either super index has kSuperIndexEntries entries, the file stops: every later packet and
  // flush fails. Finish still writes the header.
  if (video.super.size() >= kSuperIndexEntries || sound.super.size() >= kSuperIndexEntries) {
    isStopped = true;
    return Fail("the file's indices are full");
  }
  return output.HasError() ? WriteFailed() : true;
}

// The ix chunk holds 2 longs per entry, index type 1, the entry count, the chunk id, the 64-bit
// base and a reserved word, then offset/size pairs. The super entry records the chunk's position,
// its full size including the 8-byte header, and the duration.
bool LMultiplexerAVI::WriteIndexChunk(StreamIndex& index, uint32_t duration) {
  uint32_t count = uint32_t(index.entries.size());
  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  size_t chunk = out.BeginChunk(index.indexId);
  out.PutLE16(2);  // longs per entry
  out.Put8(0);     // sub type
  out.Put8(1);     // an index of chunks
  out.PutLE32(count);
  out.PutText(index.chunkId);
  out.PutLE64(index.base);
  out.PutLE32(0);
  for (const StdEntry& entry : index.entries) {
    out.PutLE32(entry.offset);
    out.PutLE32(entry.size);
  }
  out.EndChunk(chunk);
  index.super.push_back({filePosition, uint32_t(bytes.size()), duration});
  // Kept so that Finish can turn these chunks into JUNK when the file ends within its first RIFF.
  indexChunkPositions.push_back(filePosition);
  output.Write(bytes.data(), bytes.size());
  filePosition += bytes.size();
  index.entries.clear();
  return !output.HasError();
}

void LMultiplexerAVI::WriteLegacyIndex() {
  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  size_t chunk = out.BeginChunk("idx1");
  for (const LegacyEntry& entry : legacyIndex) {
    out.PutBytes(entry.id, 4);
    out.PutLE32(entry.flags);
    out.PutLE32(entry.offset);
    out.PutLE32(entry.size);
  }
  out.EndChunk(chunk);
  output.Write(bytes.data(), bytes.size());
  filePosition += bytes.size();
  // Finish subtracts this from the first RIFF's size to get the movi LIST size, because idx1
  // follows movi.
  legacyIndexChunkSize = bytes.size();
  // Swapping with an empty vector releases the memory, which clear alone would keep.
  std::vector<LegacyEntry>().swap(legacyIndex);
}

// A file that stayed within its first RIFF is indexed by idx1: the standard indices written on
// the way become JUNK chunks of the same size.
bool LMultiplexerAVI::JUNKExtendedIndex() {
  // Only the 4-byte id is replaced; the size field stays, so readers skip the old ix chunk whole.
  for (uint64_t position : indexChunkPositions)
    if (!output.WriteAt(position, reinterpret_cast<const unsigned char*>("JUNK"), 4)) return false;
  return true;
}

bool LMultiplexerAVI::WriteVideo(const LMediaPacket& packet) {
  int64_t frame = int64_t(framesWritten);
  // The frame number comes from the packet time in frame durations. With time base 1/90000 and
  // duration 1001/30000, pts 6006 gives frame 2. A packet without a time is the next frame.
  if (packet.pts != LMediaPacket::kNoTime)
    frame = packet.timeBase == frameDuration ? packet.pts
                                             : LRescaleRational(packet.pts, packet.timeBase, frameDuration, kLRoundNearest);
  if (frame == INT64_MIN) return Fail("a video time that cannot be converted to frames");
  // At 25 frames/s this allows at most 90000 frames of gap.
  if (frame > int64_t(framesWritten) && double(uint64_t(frame) - framesWritten) > kMaxGapSeconds * framesPerSecond)
    return Fail("a video packet more than an hour ahead of the frames written");
  // Each missing frame gets an empty, non-key chunk with its own index entry, so chunk n stays
  // frame n. A packet at or behind framesWritten is written as the next frame without filling.
  while (int64_t(framesWritten) < frame)
    if (!AddIndexEntry(video, 0, false) || !WriteChunk(video.chunkId, nullptr, 0)) return false;
  uint32_t size = uint32_t(packet.size);
  if (!AddIndexEntry(video, size, packet.IsKeyFrame()) || !WriteChunk(video.chunkId, packet.data.array, size))
    return false;
  // Includes the chunk header and pad byte; it becomes the stream header's suggested buffer size.
  maxVideoChunk = std::max(maxVideoChunk, size + 8 + (size & 1));
  return true;
}

bool LMultiplexerAVI::WriteSoundBlock(const uint8_t* data, uint32_t size) {
  // Every sound chunk is indexed as a key frame.
  if (!AddIndexEntry(sound, size, true) || !WriteChunk(sound.chunkId, data, size)) return false;
  maxSoundChunk = std::max(maxSoundChunk, size + 8 + (size & 1));
  return true;
}

bool LMultiplexerAVI::WriteSound(const LMediaPacket& packet) {
  if (packet.pts != LMediaPacket::kNoTime && soundFormat.nSamplesPerSec) {
    // The time in samples, truncated toward zero. It feeds the sound index duration when
    // nBlockAlign is 0.
    int64_t position = LRescaleRational(packet.pts, packet.timeBase, {1, int32_t(std::min<uint32_t>(soundFormat.nSamplesPerSec, INT32_MAX))},
                                        kLRoundTowardZero);
    if (position != INT64_MIN) soundSamplePosition = position;  // otherwise unknown: kept
  }
  const uint8_t* data = packet.data.array;
  uint32_t remaining = uint32_t(packet.size);
  // Without a block size (non-MP3, or MP3 with nBlockSize 0), each packet is one chunk.
  if (blockSize == 0) return WriteSoundBlock(data, remaining);
  // MP3 is re-blocked so that every chunk holds exactly one block of the format.
  if (blockFill > 0) {
    // With blockSize 417, blockFill 300 and a 600-byte packet: 117 bytes complete the buffered
    // block, one more 417-byte block is written from the packet, and 66 bytes stay buffered.
    uint32_t moved = std::min<uint32_t>(blockSize - blockFill, remaining);
    std::memcpy(blockBuffer.data() + blockFill, data, moved);
    blockFill += moved;
    data += moved;
    remaining -= moved;
    if (blockFill == blockSize) {
      blockFill = 0;
      if (!WriteSoundBlock(blockBuffer.data(), blockSize)) return false;
    }
  }
  for (; remaining >= blockSize; data += blockSize, remaining -= blockSize)
    if (!WriteSoundBlock(data, blockSize)) return false;
  // Fewer than blockSize bytes are left here. When a partial block was being filled and not
  // completed, remaining is 0.
  std::memcpy(blockBuffer.data() + blockFill, data, remaining);
  blockFill += remaining;
  return true;
}

void LMultiplexerAVI::PutSuperIndex(LByteWriter& out, const StreamIndex& index, bool valid) const {
  // When the file stays within one RIFF, the super index is written as JUNK of the same size, so
  // idx1 alone indexes the file.
  size_t chunk = out.BeginChunk(valid ? "indx" : "JUNK");
  out.PutLE16(4);  // longs per entry
  out.Put8(0);
  out.Put8(0);  // an index of indexes
  out.PutLE32(uint32_t(index.super.size()));
  out.PutText(index.chunkId);
  out.PutFill(0, 12);
  for (const SuperEntry& entry : index.super) {
    out.PutLE64(entry.offset);
    out.PutLE32(entry.size);
    out.PutLE32(entry.duration);
  }
  // Unused entries are zero-filled, so the chunk is always 8 + 24 + 16 × kSuperIndexEntries bytes
  // and the header has a fixed size whatever the entry count.
  out.PutFill(0, 16 * (kSuperIndexEntries - index.super.size()));
  out.EndChunk(chunk);
}

std::vector<uint8_t> LMultiplexerAVI::BuildHeader() const {
  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  bool valid = !legacyIndexActive;
  out.PutText("RIFF");
  out.PutLE32(riffSizes[0].size);
  out.PutText("AVI ");
  size_t hdrl = out.BeginList("LIST", "hdrl");
  size_t avih = out.BeginChunk("avih");
  // Microseconds per frame: 400000 (in 100 ns) becomes 40000 at 25 frames/s.
  out.PutLE32(uint32_t(frameDuration100ns / 10));
  out.PutLE32(0);  // max bytes per second
  out.PutLE32(2);  // padding granularity
  out.PutLE32(kMainHeaderFlags);
  out.PutLE32(0);  // total frames
  out.PutLE32(0);  // initial frames
  out.PutLE32(hasSound ? 2 : 1);
  out.PutLE32(kSuggestedBufferSize);
  // A negative width is written as 0, and a negative height as its magnitude.
  out.PutLE32(uint32_t(std::max(videoFormat.biWidth, 0)));
  out.PutLE32(uint32_t(std::abs(videoFormat.biHeight)));
  out.PutFill(0, 16);
  out.EndChunk(avih);

  size_t videoList = out.BeginList("LIST", "strl");
  size_t strh = out.BeginChunk("strh");
  out.PutText("vids");
  out.PutLE32(videoFormat.biCompression);
  out.PutLE32(0);  // flags
  out.PutLE16(0);  // priority
  out.PutLE16(0);  // language
  out.PutLE32(0);  // initial frames
  // The rate is dwRate / dwScale frames per second, so NTSC video stores scale 1001 and rate
  // 30000.
  out.PutLE32(uint32_t(frameDuration.num));
  out.PutLE32(uint32_t(frameDuration.den));
  out.PutLE32(0);  // start
  out.PutLE32(Clamp32(framesWritten));
  out.PutLE32(maxVideoChunk);
  out.PutLE32(0);     // quality
  out.PutLE32(0);     // sample size
  out.PutFill(0, 8);  // frame rectangle
  out.EndChunk(strh);
  size_t strf = out.BeginChunk("strf");
  out.PutLE32(videoFormat.biSize);
  out.PutLE32(uint32_t(videoFormat.biWidth));
  out.PutLE32(uint32_t(videoFormat.biHeight));
  out.PutLE16(videoFormat.biPlanes);
  out.PutLE16(videoFormat.biBitCount);
  out.PutLE32(videoFormat.biCompression);
  out.PutLE32(videoFormat.biSizeImage);
  out.PutLE32(uint32_t(videoFormat.biXPelsPerMeter));
  out.PutLE32(uint32_t(videoFormat.biYPelsPerMeter));
  out.PutLE32(videoFormat.biClrUsed);
  out.PutLE32(videoFormat.biClrImportant);
  out.EndChunk(strf);
  PutSuperIndex(out, video, valid);
  out.EndChunk(videoList);

  if (hasSound) {
    const WAVEFORMATEX& format = soundFormat;
    bool rated = format.nBlockAlign && format.nAvgBytesPerSec;
    // Measured in blocks when nBlockAlign is set; otherwise it is the video's duration in units of
    // 1/soundRate. For example, 250 frames of 1001/30000 s at 48000 give 400400.
    uint64_t length = format.nBlockAlign
                          ? soundBytesIndexed / format.nBlockAlign
                          : uint64_t(std::max<int64_t>(
                                LRescaleRational(int64_t(framesWritten), frameDuration,
                                                 {1, int32_t(std::min<uint32_t>(soundRate, INT32_MAX))}, kLRoundNearest),
                                0));
    size_t soundList = out.BeginList("LIST", "strl");
    strh = out.BeginChunk("strh");
    out.PutText("auds");
    out.PutLE32(0);  // handler
    out.PutLE32(0);  // flags
    out.PutLE16(0);
    out.PutLE16(0);
    out.PutLE32(0);  // initial frames
    out.PutLE32(rated ? format.nBlockAlign : 1);
    out.PutLE32(rated ? format.nAvgBytesPerSec : 15);
    out.PutLE32(0);  // start
    out.PutLE32(Clamp32(length));
    out.PutLE32(maxSoundChunk);
    out.PutLE32(0);  // quality
    out.PutLE32(format.nBlockAlign);
    out.PutFill(0, 8);
    out.EndChunk(strh);
    strf = out.BeginChunk("strf");
    out.PutLE16(format.wFormatTag);
    out.PutLE16(format.nChannels);
    out.PutLE32(format.nSamplesPerSec);
    out.PutLE32(format.nAvgBytesPerSec);
    out.PutLE16(format.nBlockAlign);
    out.PutLE16(format.wBitsPerSample);
    out.PutLE16(format.cbSize);
    out.PutBytes(soundFormatExtra.data(), soundFormatExtra.size());
    out.EndChunk(strf);
    PutSuperIndex(out, sound, valid);
    out.EndChunk(soundList);
  }
  out.EndChunk(hdrl);
  out.PutText("LIST");
  // The movi LIST size is worked out from the first RIFF's size. This holds only if the built
  // header is exactly HeaderSize() bytes, so that the movi LIST header fills the last 12 bytes of
  // the reserved area and idx1 follows movi.
  out.PutLE32(uint32_t(uint64_t(riffSizes[0].size) + 12 - HeaderSize() - legacyIndexChunkSize));
  out.PutText("movi");
  return bytes;
}

// The reserved header area stays zeroed. Later Finish calls return false.
void LMultiplexerAVI::Abandon() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (finished) return;
  finished = true;
  finishResult = false;
  output.Close();
}

bool LMultiplexerAVI::Finish() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (finished) return finishResult;
  finished = true;
  if (!isInitialised) {
    output.Close();
    return finishResult = Fail("the file was never started");
  }
  bool complete = !isStopped;
  // A partial MP3 block is written as a short last chunk, but only while the file is not stopped
  // and no write has failed.
  if (blockFill > 0 && complete && !output.HasError()) {
    complete = WriteSoundBlock(blockBuffer.data(), blockFill);
    blockFill = 0;
  }
  if (!isStopped) complete = CompleteCurrentIndices() && complete;
  if (legacyIndexActive) WriteLegacyIndex();
  // Recorded after idx1, so the last RIFF's size includes it.
  riffSizes.push_back({riffStart + 4, Clamp32(filePosition - riffStart - 8)});
  if (legacyIndexActive) JUNKExtendedIndex();
  std::vector<uint8_t> header = BuildHeader();
  output.WriteAt(0, header.data(), header.size());
  for (size_t i = 1; i < riffSizes.size(); ++i) {
    uint8_t sizes[8];
    LByteWriter(sizes, 4).PutLE32(riffSizes[i].size);
    // An AVIX RIFF holds only "AVIX" and the movi LIST, so the LIST size is the RIFF size minus
    // 12. Its field sits 12 bytes after the RIFF's size field.
    LByteWriter(sizes + 4, 4).PutLE32(riffSizes[i].size - 12);
    output.WriteAt(riffSizes[i].sizeFieldPosition, sizes, 4);
    output.WriteAt(riffSizes[i].sizeFieldPosition + 12, sizes + 4, 4);
  }
  if (!output.Close()) return finishResult = WriteFailed();
  return finishResult = complete;
}

WAVEFORMATEX LMPEGLayer3Format(int sampleRate, int channels, int bitRateKbps, std::vector<uint8_t>& fields) {
  WAVEFORMATEX wave;
  wave.wFormatTag = kWaveFormatMPEGLayer3;
  wave.nChannels = uint16_t(channels);
  wave.nSamplesPerSec = uint32_t(sampleRate);
  // 128 kbps gives 16000 bytes per second.
  wave.nAvgBytesPerSec = uint32_t(bitRateKbps * 1000 / 8);
  wave.nBlockAlign = 1;
  wave.wBitsPerSample = 0;
  fields.clear();
  LByteWriter out(fields);
  out.PutLE16(1);                                                             // wID: MPEG
  out.PutLE32(4);                                                             // fdwFlags
  // 128 kbps at 44100 gives 18,432,000 / 44100 = 417, truncated. A rate of 0 or below gives 0,
  // which AddSoundStream takes as unblocked.
  out.PutLE16(uint32_t(sampleRate > 0 ? int64_t(bitRateKbps) * 144000 / sampleRate : 0));  // nBlockSize
  out.PutLE16(1);                                                             // nFramesPerBlock
  out.PutLE16(0);                                                             // nCodecDelay
  wave.cbSize = uint16_t(fields.size());
  return wave;
}
