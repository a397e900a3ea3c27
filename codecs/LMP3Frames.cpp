#include "codecs/LMP3Frames.h"

#include <algorithm>
#include <cstring>

#include "foundation/LByteOrder.h"
#include "platform/files/LAtomicFile.h"
#include "sound/LSoundFileIO.h"

namespace {

constexpr int kBitRates[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                  {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
constexpr int kSampleRates[3] = {44100, 48000, 32000};
constexpr int kMaxReservoir = 511;  // how far back a frame's main data may begin
constexpr uint32_t kXingFrames = 1, kXingBytes = 2, kXingTable = 4, kXingQuality = 8;
constexpr size_t kWindow = 1 << 16;

// Reads the region through a window, so that finding frame headers costs no call per frame.
class RegionReader {
 public:
  RegionReader(int descriptor, int64_t end) : descriptor(descriptor), end(end) {}
  // The bytes at `at`, count of them (at most kWindow / 2); fewer at the end of the region.
  const uint8_t* At(int64_t at, size_t count, size_t& got) {
    if (at < windowStart || at + int64_t(count) > windowStart + int64_t(window.size())) {
      window.resize(kWindow);
      int64_t wanted = std::clamp<int64_t>(end - at, 0, int64_t(kWindow));
      window.resize(LReadFullyAt(descriptor, window.data(), size_t(wanted), at));
      windowStart = at;
    }
    got = size_t(std::clamp<int64_t>(windowStart + int64_t(window.size()) - at, 0, int64_t(count)));
    return window.data() + (at - windowStart);
  }
  int64_t End() const { return end; }

 private:
  int descriptor;
  int64_t end;
  int64_t windowStart = 0;
  std::vector<uint8_t> window;
};

bool HeaderAt(RegionReader& reader, int64_t at, LMP3FrameHeader& header) {
  size_t got;
  const uint8_t* bytes = reader.At(at, 4, got);
  return got == 4 && header.Parse(bytes);
}

// A frame of the stream at `at` that ends within the region, followed by another of the stream or
// by the region's end.
bool ConfirmedFrame(RegionReader& reader, int64_t at, const LMP3FrameHeader* stream, LMP3FrameHeader& header) {
  if (!HeaderAt(reader, at, header) || (stream && !header.SameStream(*stream))) return false;
  int64_t next = at + header.bytes;
  if (next > reader.End()) return false;
  LMP3FrameHeader following;
  return next == reader.End() || (HeaderAt(reader, next, following) && following.SameStream(header));
}

// The bytes of ID3v2 tags at `at` (10-byte header with a size of 7-bit bytes, and a footer when
// flagged).
int64_t TagBytes(RegionReader& reader, int64_t at) {
  int64_t skipped = 0;
  for (;;) {
    size_t got;
    const uint8_t* tag = reader.At(at + skipped, 10, got);
    if (got < 10 || std::memcmp(tag, "ID3", 3) != 0 || ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80)) return skipped;
    int64_t size = int64_t(tag[6]) << 21 | int64_t(tag[7]) << 14 | int64_t(tag[8]) << 7 | tag[9];
    skipped += 10 + size + (tag[5] & 0x10 ? 10 : 0);
  }
}

}  // namespace

bool LMP3FrameHeader::Parse(const uint8_t h[4]) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  int versionBits = h[1] >> 3 & 3, layerBits = h[1] >> 1 & 3;
  int bitRateIndex = h[2] >> 4, rateIndex = h[2] >> 2 & 3;
  if (versionBits == 1 || layerBits != 1 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) return false;
  version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  bool mpeg1 = version == 1;
  sampleRate = kSampleRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  channels = (h[3] >> 6) == 3 ? 1 : 2;
  bitRate = kBitRates[mpeg1 ? 0 : 1][bitRateIndex];
  samples = mpeg1 ? 1152 : 576;
  bytes = uint32_t((mpeg1 ? 144000 : 72000) * bitRate / sampleRate + (h[2] >> 1 & 1));
  sideInfoBytes = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
  crc = (h[1] & 1) == 0;
  return true;
}

bool LMP3FrameHeader::SameStream(const LMP3FrameHeader& other) const {
  return version == other.version && sampleRate == other.sampleRate && channels == other.channels;
}

bool LMP3Frames::Scan(int descriptor, int64_t start, int64_t bytes, std::string& problem) {
  int64_t fileSize = std::max<int64_t>(LSoundFileSize(descriptor), 0);
  int64_t end = bytes < 0 ? fileSize : std::min(fileSize, start + bytes);
  RegionReader reader(descriptor, end);
  starts.clear();
  sizes.clear();
  int64_t at = start + TagBytes(reader, start);
  // The first frame: the first header confirmed by the next frame.
  while (at + 4 <= end && !ConfirmedFrame(reader, at, nullptr, first)) ++at;
  if (at + 4 > end) {
    problem = "no MPEG audio layer III frame found";
    return false;
  }

  // A Xing/Info (after the side information) or VBRI (at 36) header makes the first frame a
  // description of the stream rather than sound.
  int64_t statedFrames = -1, delay = 0, padding = 0;
  size_t got;
  const uint8_t* frame = reader.At(at, first.bytes, got);
  size_t xing = 4 + first.sideInfoBytes;
  if (got >= xing + 8 && (std::memcmp(frame + xing, "Xing", 4) == 0 || std::memcmp(frame + xing, "Info", 4) == 0)) {
    uint32_t flags = LGetBE32(frame + xing + 4);
    size_t field = xing + 8;
    if (flags & kXingFrames && got >= field + 4) statedFrames = LGetBE32(frame + field);
    field += (flags & kXingFrames ? 4 : 0) + (flags & kXingBytes ? 4 : 0) + (flags & kXingTable ? 100 : 0) +
             (flags & kXingQuality ? 4 : 0);
    // The LAME tag: the encoder's name (9 bytes), 12 bytes of settings, then delay and padding
    // (12 bits each).
    if (got >= field + 24 && (std::memcmp(frame + field, "LAME", 4) == 0 || std::memcmp(frame + field, "Lavf", 4) == 0 ||
                              std::memcmp(frame + field, "Lavc", 4) == 0)) {
      uint32_t both = uint32_t(frame[field + 21]) << 16 | uint32_t(frame[field + 22]) << 8 | frame[field + 23];
      delay = both >> 12;
      padding = both & 0xFFF;
      hasEncoderDelay = true;
    }
    at += first.bytes;
  } else if (got >= 40 && std::memcmp(frame + 36, "VBRI", 4) == 0) {
    at += first.bytes;
  }

  // The sound frames; where the next header is not there, the stream goes on at the next
  // confirmed frame (junk or a damaged frame in between), and ends where none follows.
  LMP3FrameHeader header;
  while (at + 4 <= end) {
    if (!(HeaderAt(reader, at, header) && header.SameStream(first) && at + header.bytes <= end)) {
      int64_t next = at + 1;
      while (next + 4 <= end && !ConfirmedFrame(reader, next, &first, header)) ++next;
      if (next + 4 > end) break;
      at = next;
    }
    starts.push_back(at);
    sizes.push_back(uint16_t(header.bytes));
    at += header.bytes;
  }
  if (starts.empty()) {
    problem = "no MPEG audio layer III frame found";
    return false;
  }

  int64_t decoded = int64_t(starts.size()) * first.samples;
  int64_t stop = decoded;
  if (hasEncoderDelay) {
    skip = delay + kDecoderDelay;
    if (statedFrames > 0) stop = std::min(decoded, statedFrames * first.samples - padding + kDecoderDelay);
  }
  length = std::max<int64_t>(stop - skip, 0);
  return true;
}

int64_t LMP3Frames::PrerollStart(int64_t index) const {
  // Frames index − 2 and index − 1 leave the decoder's overlap and filter state as a straight
  // decode does, given the main data they reach back for.
  int64_t begin = std::max<int64_t>(index - 2, 0);
  int64_t reservoir = 0;
  while (begin > 0 && reservoir < kMaxReservoir) {
    --begin;
    reservoir += int64_t(sizes[size_t(begin)]) - 4 - first.sideInfoBytes - (first.crc ? 2 : 0);
  }
  return begin;
}
